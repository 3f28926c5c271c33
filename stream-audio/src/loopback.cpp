/*
 * Captures what a render endpoint plays and appends it to a queue as interleaved 16-bit samples.
 * Opening reads the mix format, plans whether Windows or the matrix here does the downmix, starts
 * the stream and sets the gain that makes up for the endpoint volume. Each drain then empties the
 * waiting packets: silence becomes zeros, other data is mixed if there is a matrix, multiplied by
 * the gain, soft-clipped and converted. The gain holds until refresh_capture_gain or
 * force_full_endpoint_volume changes it. Closing may be repeated, and the destructor does it too.
 */
#include <algorithm>
#include <bit>
#include <cmath>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define QB_MIX_SSE 1
#endif

#include "audio_os.hpp"
#include "stream_audio/loopback.hpp"

namespace quorblend::audio {

namespace {

// The values are bit numbers in a Windows channel mask, not masks: SideLeft is 9, so its mask bit
// is 0x200. The order must not change, since build_downmix_matrix passes the bit number as the
// speaker.
enum Speaker : std::uint32_t {
  FrontLeft = 0, FrontRight, FrontCenter, LowFrequency, BackLeft, BackRight, FrontLeftOfCenter,
  FrontRightOfCenter, BackCenter, SideLeft, SideRight, TopCenter, TopFrontLeft, TopFrontCenter, TopFrontRight,
  TopBackLeft, TopBackCenter, TopBackRight,
};

// (output, coefficient) pairs of one input speaker, for the stereo and the 5.1 downmix.
struct Feed {
  // A negative out marks an unused feed, which build_downmix_matrix skips.
  int out = -1;
  float k = 0.0f;
};
struct Feeds {
  Feed a, b;
};

Feeds stereo_feeds(std::uint32_t speaker) {
  switch (speaker) {
    case FrontLeft: case FrontLeftOfCenter: return {{0, 1.0f}, {}};
    case FrontRight: case FrontRightOfCenter: return {{1, 1.0f}, {}};
    case FrontCenter: return {{0, kInvSqrt2}, {1, kInvSqrt2}};
    case BackLeft: case SideLeft: case TopFrontLeft: case TopBackLeft: return {{0, kInvSqrt2}, {}};
    case BackRight: case SideRight: case TopFrontRight: case TopBackRight: return {{1, kInvSqrt2}, {}};
    case BackCenter: case TopCenter: case TopFrontCenter: case TopBackCenter: return {{0, 0.5f}, {1, 0.5f}};
    default: return {};  // the LFE and unknown speakers are dropped
  }
}

Feeds surround_feeds(std::uint32_t speaker) {
  switch (speaker) {
    case FrontLeft: case FrontLeftOfCenter: return {{0, 1.0f}, {}};
    case FrontRight: case FrontRightOfCenter: return {{1, 1.0f}, {}};
    case FrontCenter: return {{2, 1.0f}, {}};
    case LowFrequency: return {{3, 1.0f}, {}};
    case BackLeft: case SideLeft: case TopBackLeft: return {{4, kInvSqrt2}, {}};
    case BackRight: case SideRight: case TopBackRight: return {{5, kInvSqrt2}, {}};
    case BackCenter: case TopBackCenter: return {{4, 0.5f}, {5, 0.5f}};
    case TopCenter: case TopFrontCenter: return {{2, kInvSqrt2}, {}};
    case TopFrontLeft: return {{0, kInvSqrt2}, {}};
    case TopFrontRight: return {{1, kInvSqrt2}, {}};
    default: return {};
  }
}

constexpr float kClipKnee = 0.89f;
constexpr float kClipRange = 1.0f - 0.89f;  // 0.110000014 in single precision

}  // namespace

// 0x63F is bits 0 to 5 plus 9 and 10, the side pair, so eight bits for eight channels. Counts
// without a case get the stereo mask, whose two bits don't match them; plan_capture detects such a
// count by that mismatch.
std::uint32_t standard_channel_mask(std::uint32_t channels) {
  switch (channels) {
    case 8: return 0x63F;
    case 6: return 0x3F;
    case 1: return 0x4;
    default: return 0x3;
  }
}

std::string channel_layout_text(std::uint32_t channels) {
  switch (channels) {
    case 2: return "estéreo";
    case 6: return "5.1";
    case 8: return "7.1";
    default: return std::to_string(channels) + " canales";
  }
}

// Stored row by row, one row per output and one column per set mask bit in ascending order, which
// is how interleaved channels are ordered. Mask 0x3F to stereo gives 2 × 6 coefficients; BackLeft
// (bit 4) sits at index 4 of row 0, and the LFE column stays zero.
std::vector<float> build_downmix_matrix(std::uint32_t mask, std::uint32_t output_channels) {
  const std::uint32_t columns = static_cast<std::uint32_t>(std::popcount(mask));
  std::vector<float> m(static_cast<std::size_t>(output_channels) * columns, 0.0f);
  std::uint32_t column = 0;
  for (std::uint32_t bit = 0; bit < 32; ++bit) {
    if (!(mask & (1u << bit))) continue;
    // Bits above 17 name no speaker here, but they still take a column of zeros so that later
    // columns stay lined up with their channels.
    const Feeds f = bit > TopBackRight ? Feeds{} : output_channels == 6 ? surround_feeds(bit) : stereo_feeds(bit);
    for (const Feed& feed : {f.a, f.b}) {
      if (feed.out >= 0 && static_cast<std::uint32_t>(feed.out) < output_channels) {
        m[static_cast<std::size_t>(feed.out) * columns + column] = feed.k;
      }
    }
    ++column;
  }
  return m;
}

// Leaves values up to 0.89 alone and bends the rest smoothly towards 1.0, with no jump or change
// of slope at the knee. An input of 1.0 gives 0.89 + 0.11 × tanh(1), about 0.974. NaN fails the
// first test and comes out as NaN.
float soft_clip(float y) {
  const float a = std::fabs(y);
  if (a <= kClipKnee) return y;
  const float bent = kClipKnee + kClipRange * std::tanh((a - kClipKnee) / kClipRange);
  return y < 0 ? -bent : bent;
}

std::int16_t convert_captured_value(float x, float gain, std::uint64_t& clipped) {
  const float y = x * gain;
  // Counts values beyond full scale after the gain. Those between 0.89 and 1.0 are bent but not
  // counted.
  if (std::fabs(y) > 1.0f) ++clipped;
  const float s = soft_clip(y) * 32767.0f;
  // The negated test also catches NaN, which must not reach the cast: converting NaN or an
  // out-of-range float to an integer is undefined. The cast truncates, so 0.5 gives 16383.
  if (!(s > -32768.0f)) return -32768;  // NaN included
  if (s > 32767.0f) return 32767;
  return static_cast<std::int16_t>(s);
}

void convert_captured_values(std::span<const float> values, float gain, std::span<std::int16_t> out,
                             std::uint64_t& clipped) {
  // Captured sound lies below the clipper's knee nearly always. A block whose every value does needs
  // neither the clipper nor the clamps: it is converted in one loop without branches that the compiler
  // turns into a few wide instructions, with the same arithmetic as convert_captured_value (so the same
  // codes). Any other block (NaN included) goes value by value.
  constexpr std::size_t kBlock = 32;
  const std::size_t n = std::min(values.size(), out.size());
  const float* x = values.data();
  std::int16_t* dst = out.data();
  std::size_t at = 0;
  for (; at + kBlock <= n; at += kBlock) {
    std::int32_t past_knee = 0;
    // The <= has to stay in this form: NaN fails it and marks the block, while a test for "greater
    // than" would let NaN into the fast loop and its unchecked cast.
    for (std::size_t i = 0; i < kBlock; ++i) past_knee |= std::fabs(x[at + i] * gain) <= kClipKnee ? 0 : 1;
    if (past_knee == 0) {
      // Nothing in this block exceeds 0.89, so the clipped count needs no update.
      for (std::size_t i = 0; i < kBlock; ++i) dst[at + i] = static_cast<std::int16_t>(x[at + i] * gain * 32767.0f);
    } else {
      for (std::size_t i = 0; i < kBlock; ++i) dst[at + i] = convert_captured_value(x[at + i], gain, clipped);
    }
  }
  // The last n % 32 values. A full slice of 64 stereo frames is 128 values, four blocks, and
  // leaves none.
  for (; at < n; ++at) dst[at] = convert_captured_value(x[at], gain, clipped);
}

namespace {

// Frames of `in_ch` interleaved values mixed by the matrix (`out_ch` rows of `in_ch` coefficients) into
// `out_ch` interleaved values each, every sum taken in column order from zero as the plain loop does.
// The usual shapes are instantiated with their counts fixed. Each sum is a chain of dependent adds, so
// one frame at a time waits on them: with SSE (every x86-64 processor has it) four frames go at once,
// one to a lane, each lane adding in the same order, which gives the same sums bit for bit.
template <std::size_t InCh, std::size_t OutCh>
void mix_frames_fixed(const float* in, std::size_t frames, const float* m, float* out) {
  float k[OutCh][InCh];
  for (std::size_t o = 0; o < OutCh; ++o) {
    for (std::size_t i = 0; i < InCh; ++i) k[o][i] = m[o * InCh + i];
  }
  std::size_t f = 0;
#if defined(QB_MIX_SSE)
  __m128 kv[OutCh][InCh];
  for (std::size_t o = 0; o < OutCh; ++o) {
    for (std::size_t i = 0; i < InCh; ++i) kv[o][i] = _mm_set1_ps(k[o][i]);
  }
  for (; f + 4 <= frames; f += 4) {
    const float* x = in + f * InCh;
    __m128 c[InCh];  // c[i]: channel i of the four frames
    if constexpr (InCh % 4 == 0) {
#pragma GCC unroll 2
      for (std::size_t i = 0; i < InCh; i += 4) {
        __m128 r0 = _mm_loadu_ps(x + i), r1 = _mm_loadu_ps(x + InCh + i);
        __m128 r2 = _mm_loadu_ps(x + 2 * InCh + i), r3 = _mm_loadu_ps(x + 3 * InCh + i);
        // Before the transpose each register holds channels i to i+3 of one frame; after it, each
        // holds one channel of all four frames. Eight channels take two such passes. Six are not a
        // multiple of four, so they are gathered one value at a time below.
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        c[i] = r0;
        c[i + 1] = r1;
        c[i + 2] = r2;
        c[i + 3] = r3;
      }
    } else {
#pragma GCC unroll 8
      for (std::size_t i = 0; i < InCh; ++i) c[i] = _mm_setr_ps(x[i], x[InCh + i], x[2 * InCh + i], x[3 * InCh + i]);
    }
    __m128 sum[OutCh];
#pragma GCC unroll 8
    for (std::size_t o = 0; o < OutCh; ++o) {
      sum[o] = _mm_setzero_ps();
#pragma GCC unroll 8
      for (std::size_t i = 0; i < InCh; ++i) sum[o] = _mm_add_ps(sum[o], _mm_mul_ps(c[i], kv[o][i]));
    }
    float* y = out + f * OutCh;
    if constexpr (OutCh == 2) {
      // Interleaves the two outputs: the low halves give L0 R0 L1 R1, the high halves L2 R2 L3 R3.
      _mm_storeu_ps(y, _mm_unpacklo_ps(sum[0], sum[1]));
      _mm_storeu_ps(y + 4, _mm_unpackhi_ps(sum[0], sum[1]));
    } else {
      alignas(16) float lanes[OutCh][4];
      for (std::size_t o = 0; o < OutCh; ++o) _mm_store_ps(lanes[o], sum[o]);
      for (std::size_t l = 0; l < 4; ++l) {
        for (std::size_t o = 0; o < OutCh; ++o) y[l * OutCh + o] = lanes[o][l];
      }
    }
  }
#endif
  // With SSE this handles the last zero to three frames; without it, all of them.
  for (; f < frames; ++f) {
    const float* x = in + f * InCh;
    for (std::size_t o = 0; o < OutCh; ++o) {
      float sum = 0.0f;
      for (std::size_t i = 0; i < InCh; ++i) sum += x[i] * k[o][i];
      out[f * OutCh + o] = sum;
    }
  }
}

// row is the matrix's coefficient count per output. The fixed versions assume it equals in_ch; the
// general loop uses the smaller of the two, so it reads past neither the frame nor the matrix row.
void mix_frames(const float* in, std::size_t frames, std::size_t in_ch, std::size_t out_ch, const float* m,
                std::size_t row, float* out) {
  if (row == in_ch) {
    if (in_ch == 8 && out_ch == 2) return mix_frames_fixed<8, 2>(in, frames, m, out);
    if (in_ch == 6 && out_ch == 2) return mix_frames_fixed<6, 2>(in, frames, m, out);
    if (in_ch == 8 && out_ch == 6) return mix_frames_fixed<8, 6>(in, frames, m, out);
  }
  const std::size_t used = std::min(in_ch, row);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* x = in + f * in_ch;
    for (std::size_t o = 0; o < out_ch; ++o) {
      const float* k = m + o * row;
      float sum = 0.0f;
      for (std::size_t i = 0; i < used; ++i) sum += x[i] * k[i];
      out[f * out_ch + o] = sum;
    }
  }
}

}  // namespace

// Undoes the endpoint's attenuation: -20 dB gives a gain of 10, and the cap of 100 is reached at
// -40 dB. A muted endpoint, or one at 0 dB or above, gets 1.
float compensation_gain(float level_db, bool muted) {
  if (level_db < 0.0f && !muted) return std::min(std::pow(10.0f, -level_db / 20.0f), 100.0f);
  return 1.0f;
}

// Starts from the plan in which Windows delivers the requested layout, and replaces it only for a
// downmix to stereo or 5.1 from more channels. Stereo from a 5.1 mix with mask 0x3F opens a
// 6-channel stream and gets a 2 × 6 matrix. Without a matrix, stream_channels equals the request.
CapturePlan plan_capture(std::uint32_t requested, std::optional<MixFormatInfo> mix) {
  CapturePlan plan;
  plan.stream_channels = requested;
  plan.stream_mask = standard_channel_mask(requested);
  if (!mix) return plan;
  plan.mix_channels = mix->channels;
  std::uint32_t mask = mix->has_mask ? mix->mask : standard_channel_mask(mix->channels);
  if ((requested != 2 && requested != 6) || requested >= mix->channels) return plan;
  // A mask that doesn't name one speaker per channel can't label the columns: 8 channels with mask
  // 0x3F have only six bits and get 0x63F instead.
  if (static_cast<std::uint32_t>(std::popcount(mask)) != mix->channels) mask = standard_channel_mask(mix->channels);
  // A mix format whose count has no standard mask (4 channels, say) is left to Windows.
  if (static_cast<std::uint32_t>(std::popcount(mask)) != mix->channels) return plan;
  plan.stream_channels = mix->channels;
  plan.stream_mask = mask;
  plan.matrix = build_downmix_matrix(mask, requested);
  return plan;
}

LoopbackCapture::LoopbackCapture() = default;
LoopbackCapture::LoopbackCapture(LoopbackCapture&&) noexcept = default;
LoopbackCapture& LoopbackCapture::operator=(LoopbackCapture&&) noexcept = default;
// A moved-from object has no stream, so closing it does nothing.
LoopbackCapture::~LoopbackCapture() { close_loopback_capture(*this); }

bool LoopbackCapture::has_endpoint_volume() const { return stream_ && stream_->volume() != nullptr; }

std::expected<LoopbackCapture, AudioError> open_loopback_capture(std::optional<std::string_view> id,
                                                                 std::uint32_t requested) {
  if (requested != 1 && requested != 2 && requested != 6 && requested != 8) {
    return std::unexpected(AudioError{AudioErrorKind::UnsupportedFormat, 0});
  }
  auto stream = os::open_loopback(id.value_or(""));
  if (!stream) return std::unexpected(stream.error());
  std::optional<MixFormatInfo> mix;
  // The mix format has to be read before start, because the plan made from it decides the channels
  // and mask the stream starts with. If it can't be read, the plan is the requested layout.
  if (const auto f = (*stream)->mix_format()) mix = MixFormatInfo{f->channels, f->mask, f->has_mask};
  CapturePlan plan = plan_capture(requested, mix);
  if (auto started = (*stream)->start(plan.stream_channels, plan.stream_mask); !started) {
    return std::unexpected(started.error());
  }
  LoopbackCapture c;
  c.stream_ = std::move(*stream);
  c.requested_channels_ = requested;
  c.stream_channels_ = plan.stream_channels;
  c.mix_channels_ = plan.mix_channels;
  c.channel_mask_ = plan.stream_mask;
  if (plan.matrix) {
    c.matrix_ = std::move(plan.matrix);
    c.output_channels_ = requested;
    c.mix_description_ = channel_layout_text(plan.mix_channels) + " → " + channel_layout_text(requested) +
                         " (mezcla propia)";
  }
  refresh_capture_gain(c);
  return c;
}

// Takes packets until none is ready and returns how many frames it added, not samples. On an
// HRESULT error it stops at once; samples queued earlier in the call stay in the queue. A closed
// capture returns 0.
std::expected<std::uint64_t, std::int32_t> drain_loopback_capture(LoopbackCapture& c, std::vector<std::int16_t>& queue) {
  std::uint64_t total = 0;
  if (!c.stream_) return total;
  for (;;) {
    const auto size = c.stream_->next_packet_size();
    if (!size) return std::unexpected(size.error());
    if (*size == 0) return total;
    const auto packet = c.stream_->get_buffer();
    if (!packet) return std::unexpected(packet.error());
    const std::uint32_t frames = packet->frames;
    if (packet->silent || !packet->data) {
      // Silent packets still add their full length in zeros, so the queue keeps pace with the
      // endpoint's time.
      queue.insert(queue.end(), static_cast<std::size_t>(frames) * c.requested_channels_, 0);
      ++c.silent_packets_;
    } else if (c.matrix_) {
      const std::size_t in_ch = c.stream_channels_;
      // The limit of 8 matches the room in mixed, 64 frames of 8 values.
      const std::size_t out_ch = std::min<std::size_t>(c.output_channels_, 8);
      const std::size_t row = c.matrix_->size() / c.output_channels_;
      const float* m = c.matrix_->data();
      const std::size_t base = queue.size();
      queue.resize(base + static_cast<std::size_t>(frames) * out_ch);
      // Taken after the resize, which may move the queue's storage.
      std::int16_t* dst = queue.data() + base;
      // Mixed a slice at a time into a buffer that stays in the first-level cache, then converted.
      constexpr std::size_t kSliceFrames = 64;
      float mixed[kSliceFrames * 8];
      for (std::size_t f = 0; f < frames; f += kSliceFrames) {
        const std::size_t n = std::min<std::size_t>(kSliceFrames, frames - f);
        mix_frames(packet->data + f * in_ch, n, in_ch, out_ch, m, row, mixed);
        convert_captured_values(std::span<const float>(mixed, n * out_ch), c.gain_,
                                std::span(dst + f * out_ch, n * out_ch), c.clipped_samples_);
      }
    } else {
      // Without a matrix the stream already has the requested channel count, so values map one to
      // one.
      const std::size_t n = static_cast<std::size_t>(frames) * c.stream_channels_;
      const std::size_t base = queue.size();
      queue.resize(base + n);
      convert_captured_values(std::span<const float>(packet->data, n), c.gain_, std::span(queue.data() + base, n),
                              c.clipped_samples_);
    }
    // The packet's data belongs to the stream and is given back here, so it must be converted
    // before this call.
    if (auto released = c.stream_->release_buffer(frames); !released) return std::unexpected(released.error());
    c.frames_captured_ += frames;
    total += frames;
  }
}

// Once the volume has been forced to full there is nothing to make up for, so the gain stays 1
// until restore_endpoint_volume clears the flag. A level that can't be read counts as 0 dB, which
// also gives 1.
void refresh_capture_gain(LoopbackCapture& c) {
  c.gain_refresh_time_ = std::chrono::steady_clock::now();
  os::EndpointVolume* v = c.stream_ ? c.stream_->volume() : nullptr;
  if (c.volume_forced_ || !v) {
    c.gain_ = 1.0f;
    return;
  }
  c.gain_ = compensation_gain(v->level_db().value_or(0.0f), v->muted().value_or(false));
}

// Returns the earlier scalar for the caller to hand to restore_endpoint_volume later. It is read
// first, so if it can't be read the endpoint is left untouched.
std::optional<float> force_full_endpoint_volume(LoopbackCapture& c) {
  os::EndpointVolume* v = c.stream_ ? c.stream_->volume() : nullptr;
  if (!v) return std::nullopt;
  const auto previous = v->scalar();
  if (!previous) return std::nullopt;
  if (!v->set_scalar(1.0f)) return std::nullopt;
  v->set_mute(false);
  c.gain_ = 1.0f;
  c.volume_forced_ = true;
  return previous;
}

void restore_endpoint_volume(LoopbackCapture& c, float scalar) {
  if (os::EndpointVolume* v = c.stream_ ? c.stream_->volume() : nullptr) v->set_scalar(std::clamp(scalar, 0.0f, 1.0f));
  // Cleared even when no stream is open; from here refresh_capture_gain follows the endpoint's
  // level again.
  c.volume_forced_ = false;
}

// Stops the stream before releasing it. The counters are kept and can still be read afterwards.
void close_loopback_capture(LoopbackCapture& c) {
  if (!c.stream_) return;
  c.stream_->stop();
  c.stream_.reset();
  c.matrix_.reset();
  c.mix_description_.clear();
}

}  // namespace quorblend::audio
