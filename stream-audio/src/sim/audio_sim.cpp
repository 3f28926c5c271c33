// The simulated PC's side of the audio seam: endpoints from the table, loopback sources that synthesise
// their tones on the clock, render sinks that keep what is written.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

#include "audio_os.hpp"
#include "stream_audio/sim/audio_pc.hpp"

namespace quorblend::audio {

namespace sim {

// An inactive endpoint is passed over as if it were not there, so callers report both cases alike.
// The result points into endpoints, so use it only under the mutex and before the table changes.
SimEndpoint* SimAudioPc::find(std::string_view id) {
  for (auto& e : endpoints) {
    if (e.id == id && e.active) return &e;
  }
  return nullptr;
}

// A default that names an inactive, removed or wrong-direction endpoint gives null instead of
// falling back to another one.
SimEndpoint* SimAudioPc::default_of(Direction direction) {
  const auto it = defaults.find(direction);
  if (it == defaults.end()) return nullptr;
  SimEndpoint* e = find(it->second);
  return e && e->direction == direction ? e : nullptr;
}

// Streams still open across a reset stop finding their id, so their next read or write reports the
// device as invalidated.
void SimAudioPc::reset() {
  endpoints.clear();
  defaults.clear();
  listing_fails.clear();
  policy_config_present = true;
  policy_config_failure.reset();
  default_switches.clear();
  format_calls.clear();
  clock = &platform::system_steady_clock();
}

SimAudioPc& sim_audio_pc() {
  static SimAudioPc pc;
  return pc;
}

// Each channel gets its own pitch so a test can tell channels apart in a mix: six channels carry
// 300, 500, 700, 900, 1100 and 1300 Hz.
SimEndpoint tone_endpoint(std::string id, std::string name, std::uint32_t channels) {
  SimEndpoint e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.channels = channels;
  e.mask = channels == 8 ? 0x63F : channels == 6 ? 0x3F : channels == 1 ? 0x4 : 0x3;
  // Whole-number frequencies complete a whole number of cycles in one second, which lets
  // SimLoopback repeat a one-second table without a click.
  for (std::uint32_t c = 0; c < channels; ++c) e.tone_hz.push_back(300.0 + 200.0 * c);
  return e;
}

}  // namespace sim

namespace os {
namespace {

// These codes have the top bit set, so they are written unsigned and cast to the signed type the
// error results carry, where they come out negative.
constexpr std::int32_t kDeviceInvalidated = static_cast<std::int32_t>(0x88890004u);
constexpr std::int32_t kElementNotFound = static_cast<std::int32_t>(0x80070490u);
constexpr std::int32_t kClassNotRegistered = static_cast<std::int32_t>(0x80040154u);

sim::SimAudioPc& pc() { return sim::sim_audio_pc(); }

// The endpoint by id (empty: the default output); the caller holds the lock.
sim::SimEndpoint* render_endpoint(std::string_view id) {
  sim::SimEndpoint* e = id.empty() ? pc().default_of(Direction::Render) : pc().find(id);
  return e && e->direction == Direction::Render ? e : nullptr;
}

// Whole microseconds are taken first to keep the product small, and the result rounds down: 10 ms
// at 48000 gives 10000 * 48000 / 1000000 = 480 frames.
std::int64_t frames_at(std::chrono::nanoseconds t, std::uint32_t rate) {
  return static_cast<std::int64_t>(t.count() / 1000) * rate / 1'000'000;
}

// Holds only the id and looks the endpoint up again on each call, so a volume object that outlives
// its endpoint answers nullopt or false instead of touching a dead pointer.
class SimVolume final : public EndpointVolume {
 public:
  explicit SimVolume(std::string id) : id_(std::move(id)) {}
  std::optional<float> level_db() override { return with([](auto& e) { return e.level_db; }); }
  std::optional<bool> muted() override { return with([](auto& e) { return e.muted; }); }
  std::optional<float> scalar() override { return with([](auto& e) { return e.scalar; }); }
  bool set_scalar(float s) override {
    return with([s](auto& e) {
      e.scalar = s;
      // Keeps the decibel level in step with the scalar: 0.5 becomes about -6.02 dB, which
      // get_buffer turns back into a factor of 0.5. Zero has no logarithm, so zero and below take
      // a fixed floor of -96 dB.
      e.level_db = s <= 0.0f ? -96.0f : 20.0f * std::log10(s);
      return true;
    }).value_or(false);
  }
  bool set_mute(bool m) override {
    return with([m](auto& e) {
      e.muted = m;
      return true;
    }).value_or(false);
  }

 private:
  // Runs f while the lock is held, so f must not call anything that takes the same mutex. A
  // missing or lost endpoint skips f and yields nullopt.
  template <class F>
  auto with(F f) -> std::optional<decltype(f(std::declval<sim::SimEndpoint&>()))> {
    std::lock_guard lock(pc().mutex);
    sim::SimEndpoint* e = pc().find(id_);
    if (!e || e->lost) return std::nullopt;
    return f(*e);
  }
  std::string id_;
};

class SimLoopback final : public LoopbackStream {
 public:
  explicit SimLoopback(std::string id) : id_(std::move(id)) {}
  ~SimLoopback() override { stop(); }

  std::optional<MixFormat> mix_format() override {
    std::lock_guard lock(pc().mutex);
    sim::SimEndpoint* e = pc().find(id_);
    if (!e || e->mix_format_fails) return std::nullopt;
    return MixFormat{e->channels, e->mask, e->extensible};
  }

  // The packet clock and the stream counts begin here, not in open_loopback. A failed start leaves
  // started_ false, so the destructor's stop does not lower a count that was not raised.
  std::expected<void, AudioError> start(std::uint32_t channels, std::uint32_t mask) override {
    std::lock_guard lock(pc().mutex);
    sim::SimEndpoint* e = pc().find(id_);
    if (!e) return std::unexpected(AudioError{AudioErrorKind::System, kElementNotFound});
    if (e->lost) {
      e->refused_opens++;
      return std::unexpected(AudioError{AudioErrorKind::DeviceLost, 0});
    }
    channels_ = channels;
    mask_ = mask;
    start_ = pc().clock->now();
    e->loopback_started = start_;
    e->streams_opened++;
    e->streams_open++;
    started_ = true;
    // The capture gets a volume object only when the endpoint has a volume that is not in
    // hardware; otherwise volume() stays null.
    if (e->has_volume && !e->hardware_volume) volume_.emplace(id_);
    return {};
  }

  std::expected<std::uint32_t, std::int32_t> next_packet_size() override {
    std::lock_guard lock(pc().mutex);
    sim::SimEndpoint* e = pc().find(id_);
    if (invalidated(e)) return std::unexpected(kDeviceInvalidated);
    if (e->read_failure) return std::unexpected(*e->read_failure);
    const std::uint32_t size = packet_size(*e);
    // A packet is offered once the clock has covered all of it. With 480-frame packets, 9 ms has
    // produced 432 frames and gives 0, 10 ms gives 480, and after that one is released the next
    // comes at 20 ms.
    const std::int64_t produced = frames_at(pc().clock->now() - start_, 48000);
    return produced - delivered_ >= size ? size : 0u;
  }

  // Nothing advances here: until release_buffer is called, a second call describes the same
  // packet. The data pointer refers to table_ or buffer_, so it holds only until a later
  // get_buffer rebuilds or resizes them.
  std::expected<CapturedPacket, std::int32_t> get_buffer() override {
    std::lock_guard lock(pc().mutex);
    sim::SimEndpoint* e = pc().find(id_);
    if (invalidated(e)) return std::unexpected(kDeviceInvalidated);
    if (e->read_failure) return std::unexpected(*e->read_failure);
    const std::uint32_t frames = packet_size(*e);
    // The silence pattern repeats over its own length, separately from the packet size pattern,
    // though both are indexed by packet_index_.
    const bool silent = !e->silent_packets.empty() && e->silent_packets[packet_index_ % e->silent_packets.size()];
    const float attenuation = e->muted ? 0.0f : std::pow(10.0f, e->level_db / 20.0f);
    if (!silent) {
      const float level = e->tone_amplitude * attenuation;
      // The table is rebuilt only when the loudness or the tones differ from those it was made
      // with, so steady playback costs no sine calls.
      if (table_level_ != level || table_tones_ != e->tone_hz) synthesise(*e, level);
      // The second of tones read on from where the last packet ended. A real endpoint hands over its
      // own buffer without a copy: so does this one, unless the packet runs past the end of the second.
      const auto first = static_cast<std::uint32_t>(delivered_ % 48000);
      if (frames <= 48000 - first) {
        return CapturedPacket{table_.data() + static_cast<std::size_t>(first) * channels_, frames, false};
      }
      buffer_.resize(static_cast<std::size_t>(frames) * channels_);
      // A packet crossing the end of the table is joined from runs. With 47900 frames delivered
      // and 480 wanted, the first run copies 100 frames from position 47900 and the second copies
      // 380 from position 0.
      for (std::uint32_t i = 0; i < frames;) {
        const auto from = static_cast<std::uint32_t>((delivered_ + i) % 48000);
        const std::uint32_t run = std::min(frames - i, 48000 - from);
        std::copy_n(table_.data() + static_cast<std::size_t>(from) * channels_, static_cast<std::size_t>(run) * channels_,
                    buffer_.data() + static_cast<std::size_t>(i) * channels_);
        i += run;
      }
    }
    // A silent packet carries no data pointer, so the reader must check the silent flag before
    // using it.
    return CapturedPacket{silent ? nullptr : buffer_.data(), frames, silent};
  }

  // Moves on both the frame position and the pattern index, which together decide the size, time
  // and content of the next packet.
  std::expected<void, std::int32_t> release_buffer(std::uint32_t frames) override {
    std::lock_guard lock(pc().mutex);
    delivered_ += frames;
    packet_index_++;
    return {};
  }

  EndpointVolume* volume() override { return volume_ ? &*volume_ : nullptr; }

  // Clearing started_ first makes a repeated call harmless: stopping by hand and then destroying
  // the stream lowers the open count once. The endpoint is matched by id alone, so the count also
  // drops when it has become inactive.
  void stop() override {
    if (!started_) return;
    started_ = false;
    std::lock_guard lock(pc().mutex);
    for (auto& e : pc().endpoints) {
      if (e.id == id_ && e.streams_open > 0) e.streams_open--;
    }
  }

 private:
  // As on Windows, a stream that saw its endpoint go stays invalid when the endpoint comes back: the
  // capture must open a new one.
  bool invalidated(const sim::SimEndpoint* e) {
    if (!e || e->lost) invalidated_ = true;
    return invalidated_;
  }
  bool invalidated_ = false;
  // One second of every channel's tone.
  void synthesise(const sim::SimEndpoint& e, float level) {
    // Samples are interleaved, and starting from zeros leaves a channel silent when it has no tone
    // or a frequency of zero or less.
    table_.assign(48000 * static_cast<std::size_t>(channels_), 0.0f);
    for (std::uint32_t c = 0; c < channels_; ++c) {
      const double hz = c < e.tone_hz.size() ? e.tone_hz[c] : 0.0;
      if (hz <= 0.0) continue;
      for (std::size_t i = 0; i < 48000; ++i) {
        table_[i * channels_ + c] =
            static_cast<float>(level * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0));
      }
    }
    table_level_ = level;
    table_tones_ = e.tone_hz;
  }

  std::uint32_t packet_size(const sim::SimEndpoint& e) const {
    if (e.packet_frames.empty()) return 480;
    // A listed size of 0 becomes 1, because next_packet_size uses 0 to say that no packet is
    // ready.
    return std::max<std::uint32_t>(1, e.packet_frames[packet_index_ % e.packet_frames.size()]);
  }

  std::string id_;
  std::uint32_t channels_ = 0;
  std::uint32_t mask_ = 0;
  std::chrono::nanoseconds start_{};
  // Frames released so far, counted from the start of the stream; its remainder modulo 48000 is
  // the read position in the table.
  std::int64_t delivered_ = 0;
  std::size_t packet_index_ = 0;
  bool started_ = false;
  std::vector<float> buffer_;
  std::vector<float> table_;
  // No level computed from a non-negative amplitude equals -1, so the first packet with sound
  // builds the table.
  float table_level_ = -1.0f;
  std::vector<double> table_tones_;
  std::optional<SimVolume> volume_;
};

class SimRender final : public RenderStreamOs {
 public:
  SimRender(std::string id, RenderFormat format) : id_(std::move(id)), format_(format) {
    // A tenth of a second of frames, for example 4800 at 48000.
    buffer_frames_ = format_.rate / 10;
  }
  ~SimRender() override { stop(); }
  RenderFormat format() const override { return format_; }
  std::uint32_t buffer_frames() const override { return buffer_frames_; }

  std::expected<void, AudioError> start() override {
    std::lock_guard lock(pc().mutex);
    start_ = pc().clock->now();
    started_ = true;
    return {};
  }

  // Playback is brought up to the clock before counting what is queued: with 4800 frames written,
  // 10 ms after start 480 have been played and 4320 are reported.
  std::expected<std::uint32_t, std::int32_t> padding() override {
    std::lock_guard lock(pc().mutex);
    sim::SimEndpoint* e = pc().find(id_);
    if (!e || e->lost) return std::unexpected(kDeviceInvalidated);
    played_out(*e);
    return static_cast<std::uint32_t>(written_ - consumed_);
  }

  std::expected<std::uint8_t*, std::int32_t> get_buffer(std::uint32_t frames) override {
    std::lock_guard lock(pc().mutex);
    sim::SimEndpoint* e = pc().find(id_);
    if (!e || e->lost) return std::unexpected(kDeviceInvalidated);
    played_out(*e);
    // Refuses a request that would overfill the queue: with 4320 of 4800 frames queued, 480 fit
    // and 481 do not.
    if (written_ - consumed_ + frames > buffer_frames_) return std::unexpected(static_cast<std::int32_t>(0x88890006u));
    // The caller writes into this block until release_buffer. It starts as zeros, so bytes left
    // unwritten are kept as silence, and another get_buffer replaces it.
    pending_.assign(static_cast<std::size_t>(frames) * format_.block_align, 0);
    return pending_.data();
  }

  // The count must not exceed that of the preceding get_buffer, which sized pending_.
  std::expected<void, std::int32_t> release_buffer(std::uint32_t frames) override {
    std::lock_guard lock(pc().mutex);
    sim::SimEndpoint* e = pc().find(id_);
    if (!e || e->lost) return std::unexpected(kDeviceInvalidated);
    const std::size_t floats = static_cast<std::size_t>(frames) * format_.channels;
    const std::size_t old = e->rendered.size();
    e->rendered.resize(old + floats);
    // Only 32-bit float data is copied. Any other format still adds its frames as zeros, so the
    // length of rendered keeps matching what was written.
    if (format_.bits == 32 && (format_.tag == 3 || format_.tag == 0xFFFE)) {
      std::memcpy(e->rendered.data() + old, pending_.data(), floats * sizeof(float));
    }
    e->rendered_channels = format_.channels;
    written_ += frames;
    return {};
  }

  void stop() override {
    if (!open_) return;
    open_ = false;
    std::lock_guard lock(pc().mutex);
    for (auto& e : pc().endpoints) {
      if (e.id == id_ && e.streams_open > 0) e.streams_open--;
    }
  }

 private:
  void played_out(const sim::SimEndpoint& e) {
    if (!started_ || e.render_stalled) return;
    const std::int64_t by_clock = frames_at(pc().clock->now() - start_, format_.rate);
    // Played frames neither go backwards nor pass what was written, so written_ - consumed_ stays
    // at zero or above. A stalled or unstarted stream skips this and its queue just fills.
    consumed_ = std::clamp<std::int64_t>(by_clock, consumed_, written_);
  }

  std::string id_;
  RenderFormat format_;
  std::uint32_t buffer_frames_ = 4800;
  std::chrono::nanoseconds start_{};
  bool started_ = false;
  // Starts true because open_render has already counted the stream, so one that was opened but not
  // started still gives its count back.
  bool open_ = true;
  std::int64_t written_ = 0;
  std::int64_t consumed_ = 0;
  std::vector<std::uint8_t> pending_;
};

}  // namespace

std::expected<std::vector<AudioEndpoint>, AudioError> list_endpoints(Direction direction) {
  std::lock_guard lock(pc().mutex);
  if (pc().listing_fails[direction]) return std::unexpected(AudioError{AudioErrorKind::System, kElementNotFound});
  const sim::SimEndpoint* def = pc().default_of(direction);
  std::vector<AudioEndpoint> out;
  for (const auto& e : pc().endpoints) {
    // Endpoints without an id are left out, since an empty id means the default output to the open
    // calls.
    if (e.direction != direction || !e.active || e.id.empty()) continue;
    // Unreadable details do not drop the endpoint: the id stands in for the name, and the channel
    // count becomes 0.
    out.push_back(AudioEndpoint{e.id, e.name_unreadable ? e.id : e.name, e.mix_format_fails ? 0 : e.channels,
                                def && def->id == e.id});
  }
  return out;
}

// Zero covers an unknown endpoint, one that is not an output, and one whose mix format cannot be
// read.
std::uint32_t render_channel_count(std::string_view id) {
  std::lock_guard lock(pc().mutex);
  const sim::SimEndpoint* e = render_endpoint(id);
  return e && !e->mix_format_fails ? e->channels : 0;
}

std::expected<void, AudioError> set_default_endpoint(std::string_view id) {
  std::lock_guard lock(pc().mutex);
  if (!pc().policy_config_present) return std::unexpected(AudioError{AudioErrorKind::System, kClassNotRegistered});
  // The attempt is logged before the configured failure and the lookup, so tests also see the
  // switches that fail. With no policy config nothing is logged.
  pc().default_switches.emplace_back(id);
  if (pc().policy_config_failure) return std::unexpected(AudioError{AudioErrorKind::System, *pc().policy_config_failure});
  const sim::SimEndpoint* e = pc().find(id);
  if (!e) return std::unexpected(AudioError{AudioErrorKind::System, kElementNotFound});
  // The direction comes from the endpoint itself, so switching an output leaves the default input
  // alone.
  pc().defaults[e->direction] = e->id;
  return {};
}

std::expected<void, AudioError> set_device_format(std::string_view id, std::uint32_t channels, std::uint32_t bits) {
  std::lock_guard lock(pc().mutex);
  if (!pc().policy_config_present) return std::unexpected(AudioError{AudioErrorKind::System, kClassNotRegistered});
  pc().format_calls.emplace_back(channels, bits);
  if (pc().policy_config_failure) return std::unexpected(AudioError{AudioErrorKind::System, *pc().policy_config_failure});
  sim::SimEndpoint* e = pc().find(id);
  if (!e) return std::unexpected(AudioError{AudioErrorKind::System, kElementNotFound});
  // Streams already open keep the channel count they were given; only later format queries and
  // opens see this one.
  e->channels = channels;
  e->mask = channels == 8 ? 0x63F : channels == 6 ? 0x3F : channels == 1 ? 0x4 : 0x3;
  return {};
}

std::expected<std::unique_ptr<LoopbackStream>, AudioError> open_loopback(std::string_view id) {
  std::lock_guard lock(pc().mutex);
  sim::SimEndpoint* e = render_endpoint(id);
  if (!e) return std::unexpected(AudioError{AudioErrorKind::Unavailable, 0});
  if (e->lost) {
    e->refused_opens++;
    return std::unexpected(AudioError{AudioErrorKind::DeviceLost, 0});
  }
  // Passes on the endpoint's real id, so a stream opened with an empty id stays on that device
  // when the default changes later.
  return std::make_unique<SimLoopback>(e->id);
}

std::expected<std::unique_ptr<RenderStreamOs>, AudioError> open_render(std::string_view id, RenderMode mode) {
  std::lock_guard lock(pc().mutex);
  sim::SimEndpoint* e = render_endpoint(id);
  if (!e) return std::unexpected(AudioError{AudioErrorKind::Unavailable, 0});
  if (e->lost) return std::unexpected(AudioError{AudioErrorKind::DeviceLost, 0});
  RenderFormat f;
  if (mode == RenderMode::MonoFloat48k) {
    // The mono mode does not consult the endpoint's mix format, so it opens even where reading
    // that format fails.
    f = RenderFormat{3, 1, 48000, 32, 4};
  } else {
    if (e->mix_format_fails) return std::unexpected(AudioError{AudioErrorKind::System, kElementNotFound});
    // The last field is bytes per frame, with bits rounded up to whole bytes: six channels of 24
    // bits give 6 * 3 = 18.
    f = RenderFormat{e->tag, e->channels, e->rate, e->bits, e->channels * ((e->bits + 7) / 8)};
  }
  e->streams_opened++;
  e->streams_open++;
  return std::make_unique<SimRender>(e->id, f);
}

constexpr std::size_t kSimMusicBufferFrames = 4096;

// The simulated PC reads RIFF/WAVE files (16-bit PCM or 32-bit float), mixed down to mono.
std::expected<DecodedMusic, AudioError> decode_music_file(const std::filesystem::path& path, std::size_t max_samples) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(AudioError{AudioErrorKind::Unavailable, 0});
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Little-endian reads without bounds checks; each use below first makes sure the bytes are
  // there.
  auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  const AudioError bad{AudioErrorKind::UnsupportedFormat, 0};
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return std::unexpected(bad);
  }
  std::uint32_t tag = 0, channels = 0, rate = 0, bits = 0;
  // Walks the chunks until the data chunk is met. The format chunk must come before it, because a
  // channel count still at 0 there is refused; unknown chunks are stepped over.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = u32(at + 4);
    const std::size_t body = at + 8;
    // Compares with the bytes left rather than adding to the offset, so a huge size cannot
    // overflow. The loop condition keeps the subtraction from going below zero.
    if (size > bytes.size() - body) return std::unexpected(bad);
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
      tag = u16(body);
      channels = u16(body + 2);
      rate = u32(body + 4);
      bits = u16(body + 14);
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      if (channels == 0 || rate == 0 || !((tag == 1 && bits == 16) || (tag == 3 && bits == 32))) return std::unexpected(bad);
      DecodedMusic out;
      out.rate = static_cast<float>(rate);
      const std::size_t frame_bytes = channels * bits / 8;
      // Read in buffers of kSimMusicBufferFrames, as the system's reader hands them out, up to the cap.
      const std::size_t buffers = (max_samples + kSimMusicBufferFrames - 1) / kSimMusicBufferFrames;
      const std::size_t frames = std::min<std::size_t>(size / frame_bytes, buffers * kSimMusicBufferFrames);
      out.samples.resize(frames);
      for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (std::uint32_t c = 0; c < channels; ++c) {
          const std::size_t p = body + i * frame_bytes + c * bits / 8;
          if (tag == 1) {
            // Maps -32768 to exactly -1.0 and 32767 to just under 1.0.
            sum += static_cast<float>(static_cast<std::int16_t>(u16(p))) / 32768.0f;
          } else {
            float f;
            std::memcpy(&f, bytes.data() + p, 4);
            sum += f;
          }
        }
        out.samples[i] = sum / static_cast<float>(channels);
      }
      return out;
    }
    // Chunks start on even offsets, so an odd-sized one is followed by a padding byte: a size of 5
    // moves on by 6.
    at = body + size + (size & 1);
  }
  return std::unexpected(bad);
}

}  // namespace os
}  // namespace quorblend::audio
