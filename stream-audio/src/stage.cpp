/*
 * Plays test sound through a render stream in two ways. speaker_test_output runs until told to
 * stop, turning music, a bass sweep or pink noise into one mono sample per frame and spreading it
 * over the channels by gains that follow the live settings in StageShared. play_test_tone sends
 * one band-limited noise burst of fixed length to a single channel, on a detached thread that
 * start_test_tone admits one at a time. Both ask for the padding, fill only the free part of the
 * buffer and release it before asking again. load_music_file prepares the samples for the first.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <thread>

#include "audio_os.hpp"
#include "stream_audio/stage.hpp"
#include "platform/folders.hpp"

namespace quorblend::audio {

using namespace std::chrono_literals;

namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

struct SpeakerPos {
  float x, y;
};
// Indexed by channel, with x running from left to right. Entry 3 is only a filler: speaker_set
// leaves that channel out, and it gets a fixed gain instead.
constexpr SpeakerPos kSpeakers[8] = {{0.20f, 0.15f}, {0.80f, 0.15f}, {0.50f, 0.11f}, {0.0f, 0.0f},
                                     {0.23f, 0.66f}, {0.77f, 0.66f}, {0.11f, 0.41f}, {0.89f, 0.41f}};

// Lists the channels that take part in placement, skipping 3: six channels give 0, 1, 2, 4, 5.
// Channels past the eighth are ignored.
std::vector<std::uint32_t> speaker_set(std::uint32_t n) {
  if (n == 3 || n == 4) return {0, 1, 2};
  std::vector<std::uint32_t> s{0, 1, 2};
  for (std::uint32_t k = 4; k < std::min<std::uint32_t>(n, 8); ++k) s.push_back(k);
  return s;
}

void write_floats(std::uint8_t* frame, std::uint32_t channel, float v) {
  std::memcpy(frame + channel * sizeof(float), &v, sizeof v);
}

}  // namespace

float next_pink_sample(PinkNoise& p) {
  p.state = p.state * 1664525u + 1013904223u;
  // The top 24 bits fit a float exactly and scale to the range from -1 up to but not including 1.
  const float w = static_cast<float>(p.state >> 8) * 0x1p-23f - 1.0f;
  p.b0 = 0.99765f * p.b0 + 0.0990460f * w;
  p.b1 = 0.963f * p.b1 + 0.2965164f * w;
  p.b2 = 0.57f * p.b2 + 1.0526913f * w;
  return (p.b0 + p.b1 + p.b2 + 0.1848f * w) * 0.22f;
}

Gains layout_gains(std::uint32_t n, bool lfe) {
  Gains g{};
  if (n == 0) return g;
  if (n <= 2) {
    g[0] = g[1] = 0.70710677f;
    return g;
  }
  const auto s = speaker_set(n);
  // Equal gains whose squares add up to 1, so total power does not depend on the speaker count:
  // five speakers get about 0.447 each.
  for (auto k : s) g[k] = 1.0f / std::sqrt(static_cast<float>(s.size()));
  if (lfe && n != 3) g[3] = 0.45f;
  return g;
}

Gains position_gains(float x, float y, std::uint32_t n, bool lfe) {
  Gains g{};
  if (n == 0) return g;
  if (n <= 2) {
    const float c = std::clamp(x, 0.0f, 1.0f);
    // Square roots keep the power constant while panning: x = 0.25 gives 0.866 and 0.5, whose
    // squares sum to 1.
    g[0] = std::sqrt(1.0f - c);
    g[1] = std::sqrt(c);
    return g;
  }
  std::vector<std::pair<float, std::uint32_t>> w;
  for (auto k : speaker_set(n)) {
    const float dx = x - kSpeakers[k].x, dy = y - kSpeakers[k].y;
    // Nearer speakers weigh more, and the added 0.02 limits the weight to 50 when the point lies
    // on a speaker. At (0.50, 0.11) channel 2 gets 50 and channels 0 and 1 about 8.96, which
    // normalise to 0.97, 0.17 and 0.17.
    w.emplace_back(1.0f / (dx * dx + dy * dy + 0.02f), k);
  }
  std::stable_sort(w.begin(), w.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  w.resize(std::min<std::size_t>(w.size(), 3));
  float sum = 0;
  for (const auto& [wk, k] : w) sum += wk * wk;
  const float norm = sum > 0 ? std::sqrt(sum) : 1.0f;
  for (const auto& [wk, k] : w) g[k] = wk / norm;
  if (lfe && n != 3) g[3] = 0.45f;
  return g;
}

// Called once per frame, it closes 5% of the remaining gap, so a jump from 0 to 1 runs 0.05,
// 0.0975 and so on, reaching 0.99 in about 90 frames without a click.
void smooth_gains(Gains& current, const Gains& target) {
  for (std::size_t k = 0; k < 8; ++k) current[k] += (target[k] - current[k]) * 0.05f;
}

void speaker_test_output(StageRequest req) {
  StageShared& sh = *req.shared;
  // Every way out goes through this, so whoever watches ended also learns of a stream that failed
  // to open.
  auto finish = [&] { sh.ended = true; };
  auto opened = os::open_render(req.device_id.value_or(""), os::RenderMode::MixFormat);
  if (!opened) return finish();
  auto& out = **opened;
  const os::RenderFormat f = out.format();
  // The stage writes 32-bit floats: only a float mix format can take them.
  if (f.bits != 32 || !(f.tag == 3 || f.tag == 0xFFFE) || f.channels == 0) return finish();
  if (!out.start()) return finish();
  const std::uint32_t n = f.channels, B = out.buffer_frames();
  // Source samples per output frame: 44100 Hz music on a 48000 Hz device advances 0.91875 each
  // time, and the fraction drives the interpolation.
  const double step = static_cast<double>(req.music_rate) / f.rate;
  Gains cur{}, target{};
  double p = 0;
  std::uint32_t sweep_counter = 0;
  float sweep_phase = 0;
  PinkNoise noise;
  auto next_source = [&]() -> float {
    if (req.music) {
      const auto& m = *req.music;
      const double L = static_cast<double>(m.size());
      if (p >= L) p = 0;
      const std::size_t i = static_cast<std::size_t>(p);
      // The last sample blends into the first, so the loop has no gap.
      const std::size_t j = i + 1 == m.size() ? 0 : i + 1;
      const float fr = static_cast<float>(p - static_cast<double>(i));
      p += step;
      return (1 - fr) * m[i] + fr * m[j];
    }
    if (req.sweep) {
      float t = static_cast<float>(sweep_counter) / static_cast<float>(f.rate) / 9.0f;
      if (t >= 1) {
        t = 0;
        sweep_counter = 1;
      } else {
        sweep_counter++;
      }
      // Rises evenly in pitch from 20 to 140 Hz over nine seconds, passing about 53 Hz halfway.
      // The phase is accumulated so that the changing frequency causes no jumps.
      const float hz = 20.0f * std::pow(7.0f, t);
      sweep_phase += hz * kTwoPi / static_cast<float>(f.rate);
      if (sweep_phase > kTwoPi) sweep_phase -= kTwoPi;
      const float env = std::min({t / 0.06f, (1 - t) / 0.08f, 1.0f});
      return std::sin(sweep_phase) * 0.85f * env;
    }
    return next_pink_sample(noise);
  };
  for (;;) {
    if (sh.stop) break;
    const auto pad = out.padding();
    if (!pad) break;
    const std::uint32_t free = B > *pad ? B - *pad : 0;
    if (free == 0) {
      std::this_thread::sleep_for(4ms);
      continue;
    }
    // Reading and clearing in one step uses up each request once. It comes before the pause check,
    // so a restart also works while paused.
    if (sh.restart.exchange(false)) {
      p = 0;
      sweep_counter = 0;
      sweep_phase = 0;
    }
    // The stream keeps running on silence and the source position stays put. Zeroing cur makes the
    // sound fade in on resume.
    if (sh.pause) {
      const auto buf = out.get_buffer(free);
      if (!buf) break;
      std::memset(*buf, 0, static_cast<std::size_t>(free) * f.block_align);
      if (!out.release_buffer(free)) break;
      cur.fill(0);
      for (auto& m : sh.meters) m = 0;
      std::this_thread::sleep_for(12ms);
      continue;
    }
    if (!req.music && req.sweep) {
      // With fewer than four channels there is no channel 3, so the sweep goes to the first two;
      // otherwise it plays on channel 3 alone.
      target = n < 4 ? Gains{0.7f, 0.7f} : Gains{0, 0, 0, 1.0f};
    } else if (sh.fixed_layout) {
      target = layout_gains(n, req.lfe);
    } else {
      target = position_gains(static_cast<float>(sh.x) / 1000.0f, static_cast<float>(sh.y) / 1000.0f, n, req.lfe);
    }
    const auto buf = out.get_buffer(free);
    if (!buf) break;
    std::memset(*buf, 0, static_cast<std::size_t>(free) * f.block_align);
    const float level = static_cast<float>(sh.level) / 1000.0f;
    for (std::uint32_t i = 0; i < free; ++i) {
      smooth_gains(cur, target);
      // Empty music must not reach next_source, which would index an empty vector. It yields one
      // buffer of silence and then ends the loop below.
      const float s = req.music && req.music->empty() ? 0.0f : next_source();
      for (std::uint32_t k = 0; k < std::min<std::uint32_t>(n, 8); ++k) {
        if (cur[k] > 0.0001f) write_floats(*buf + static_cast<std::size_t>(i) * f.block_align, k, cur[k] * s * level);
      }
    }
    if (!out.release_buffer(free)) break;
    for (std::size_t k = 0; k < 8; ++k) {
      // The meters show the smoothed gains in thousandths, not the loudness of the signal.
      sh.meters[k] = static_cast<std::uint32_t>(std::clamp(cur[k], 0.0f, 1.0f) * 1000.0f);
    }
    if (req.music && req.music->empty()) break;
  }
  std::this_thread::sleep_for(80ms);
  out.stop();
  for (auto& m : sh.meters) m = 0;
  // The stream is destroyed before ended is set, so whoever waits for the end finds the device
  // released.
  opened->reset();
  finish();
}

std::expected<MusicSamples, AudioError> load_music_file(std::string_view path) {
  // Only a local file: a URL would make the reader fetch from the network, a \\server path open a share.
  if (path.find("://") != std::string_view::npos || path.starts_with("\\\\") || path.starts_with("//")) {
    return std::unexpected(AudioError{AudioErrorKind::UnsupportedFormat, 0});
  }
  const std::filesystem::path p = platform::path_from_utf8(path);
  std::error_code ec;
  if (!p.is_absolute() || !std::filesystem::is_regular_file(p, ec)) {
    return std::unexpected(AudioError{AudioErrorKind::Unavailable, 0});
  }
  auto decoded = os::decode_music_file(p, kMusicSampleCap);
  if (!decoded) return std::unexpected(decoded.error());
  // A well-formed file without a single frame is reported separately from one that cannot be read.
  if (decoded->samples.empty()) return std::unexpected(AudioError{AudioErrorKind::EmptyMusic, 0});
  return MusicSamples{std::move(decoded->samples), decoded->rate};
}

// ---- the speaker check burst ----

namespace {

struct Band {
  float low, high, gain;
};
constexpr Band kBands[8] = {{130, 7500, 1.0f}, {130, 7500, 1.0f}, {180, 2800, 1.0f}, {26, 110, 2.6f},
                            {280, 8000, 1.0f}, {280, 8000, 1.0f}, {280, 8000, 1.0f}, {280, 8000, 1.0f}};

std::atomic<bool> g_tone_playing{false};

}  // namespace

ToneGenerator::ToneGenerator(std::uint32_t channel, std::uint32_t rate, std::uint32_t frames) : frames_(frames) {
  // Fade length is a sixth of the burst, at least one frame so that next does not divide by zero:
  // 48000 frames fade over 8000.
  ramp_ = frames / 6 < 2 ? 1 : frames / 6;
  const Band b = kBands[std::min<std::uint32_t>(channel, 7)];
  const float dt = 1.0f / static_cast<float>(rate);
  const float rc1 = 1.0f / (kTwoPi * std::max(b.low, 1.0f));
  const float rc2 = 1.0f / (kTwoPi * std::max(b.high, 2.0f));
  a_hp_ = rc1 / (rc1 + dt);
  a_lp_ = dt / (rc2 + dt);
  gain_ = b.gain;
}

// A high-pass step feeds a low-pass step, which leaves the channel's band. Call it no more than
// frames_ times, because the unsigned remainder would wrap after that.
float ToneGenerator::next() {
  const float v = next_pink_sample(noise_);
  h_ = (h_ + v - q_) * a_hp_;
  q_ = v;
  l_ = l_ + (h_ - l_) * a_lp_;
  const std::uint32_t r = frames_ - i_;
  const float env = std::min({static_cast<float>(i_) / static_cast<float>(ramp_),
                              static_cast<float>(r) / static_cast<float>(ramp_), 1.0f});
  ++i_;
  // Clamping before the envelope keeps the boosted band within 0.3 of full scale.
  return std::clamp(gain_ * l_, -1.0f, 1.0f) * env * 0.3f;
}

void play_test_tone(ToneRequest req) {
  const std::uint32_t ms = std::clamp<std::uint32_t>(req.duration_ms, 120, 4000);
  auto opened = os::open_render(req.device_id, os::RenderMode::MixFormat);
  if (!opened) return;
  auto& out = **opened;
  const os::RenderFormat f = out.format();
  const bool is_float = f.tag == 3 || (f.tag == 0xFFFE && f.bits == 32);
  // write_floats does no range check, so a channel the device lacks has to be turned away here.
  if (req.channel >= f.channels || !is_float) return;
  if (!out.start()) return;
  const std::uint32_t T = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms) * f.rate / 1000);
  ToneGenerator gen(req.channel, f.rate, T);
  const std::uint32_t B = out.buffer_frames();
  std::uint32_t played = 0;
  while (played < T) {
    const auto pad = out.padding();
    if (!pad) return;
    const std::uint32_t free = B > *pad ? B - *pad : 0;
    const std::uint32_t k = std::min(T - played, free);
    if (k == 0) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    const auto buf = out.get_buffer(k);
    if (!buf) return;
    std::memset(*buf, 0, static_cast<std::size_t>(k) * f.block_align);
    for (std::uint32_t i = 0; i < k; ++i) write_floats(*buf + static_cast<std::size_t>(i) * f.block_align, req.channel, gen.next());
    if (!out.release_buffer(k)) return;
    played += k;
  }
  std::this_thread::sleep_for(60ms);
  out.stop();
}

ToneStart start_test_tone(ToneRequest request) {
  // Testing and setting in one step means two simultaneous callers cannot both start a tone.
  if (g_tone_playing.exchange(true)) return ToneStart::Busy;
  try {
    std::thread([request = std::move(request)]() mutable {
      play_test_tone(std::move(request));
      g_tone_playing = false;
    }).detach();
  } catch (const std::system_error&) {
    // No thread exists to clear the flag, so without this each later request would be answered
    // Busy.
    g_tone_playing = false;
    return ToneStart::NoThread;
  }
  return ToneStart::Started;
}

bool test_tone_playing() { return g_tone_playing; }

}  // namespace quorblend::audio
