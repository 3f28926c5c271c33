#pragma once
// The page's speaker test: an output stage that plays music, a sub-bass sweep or pink noise through one
// output, placed at a listening position (or spread evenly) with smoothed per-channel gains published as
// meters; the short noise burst that checks one speaker; and the tags of the chosen music file.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stream_audio/audio_error.hpp"

namespace quorblend::audio {

// ---- signal building blocks ----

struct PinkNoise {
  std::uint32_t state = 0x12345678;
  float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f;
};
float next_pink_sample(PinkNoise& noise);

using Gains = std::array<float, 8>;
// Speakers as the mix format orders them; channel 3 (LFE) only gets the lfe share.
Gains layout_gains(std::uint32_t channels, bool lfe);
Gains position_gains(float x, float y, std::uint32_t channels, bool lfe);
void smooth_gains(Gains& current, const Gains& target);

// ---- the output stage ----

// Written and read from both sides without a lock.
struct StageShared {
  std::array<std::atomic<std::uint32_t>, 8> meters{};  // current gain per channel in thousandths
  std::atomic<std::uint32_t> x{500};                  // listening position, thousandths (0 left)
  std::atomic<std::uint32_t> y{500};                  // thousandths (0 front)
  std::atomic<std::uint32_t> level{1000};             // thousandths of full level
  std::atomic<bool> stop{false};
  std::atomic<bool> pause{false};
  std::atomic<bool> restart{false};
  std::atomic<bool> fixed_layout{false};
  std::atomic<bool> ended{false};
};

struct StageRequest {
  std::optional<std::string> device_id;  // absent or empty: the default output
  std::optional<std::vector<float>> music;  // mono; present (even empty) means music is played
  float music_rate = 48000.0f;
  std::shared_ptr<StageShared> shared;
  bool lfe = false;
  bool sweep = false;  // without music: the sub-bass sweep instead of pink noise
};

// The thread body of "quorblend-escenario"; its end shows only as shared->ended.
void speaker_test_output(StageRequest request);

// The music file for the stage, as mono float samples at its own rate: at most about ten minutes, reading
// stopping once kMusicSampleCap samples are held (the last buffer read kept whole). Only an existing
// local file with an absolute path is opened: URLs and network (\\server) paths are refused with
// UnsupportedFormat, a missing file with Unavailable; a file that decodes to no sound is EmptyMusic.
inline constexpr std::size_t kMusicSampleCap = 28'800'000;  // 600 s at 48 kHz, about 115 MB
struct MusicSamples {
  std::vector<float> samples;
  float rate = 48000.0f;
};
std::expected<MusicSamples, AudioError> load_music_file(std::string_view path);

// ---- the speaker check burst ----

struct ToneRequest {
  std::string device_id;       // empty: the default output
  std::uint32_t channel = 0;   // zero-based, in the mix format's order
  std::uint32_t duration_ms = 0;
};

// The burst's length is held to 120..4000 ms, and one burst plays at a time: a request while one plays is
// refused (Busy) and nothing is started. The burst runs on its own thread.
enum class ToneStart { Started, Busy, NoThread };
ToneStart start_test_tone(ToneRequest request);
// The thread body (blocking; also for tests): clamps the duration, plays, drains, releases.
void play_test_tone(ToneRequest request);
bool test_tone_playing();

// Band-limited pink noise for channel `channel` at rate R: sample i of a burst of `frames` frames.
class ToneGenerator {
 public:
  ToneGenerator(std::uint32_t channel, std::uint32_t rate, std::uint32_t frames);
  float next();  // the channel's sample of the next frame, with its envelope
  std::uint32_t frames() const { return frames_; }

 private:
  PinkNoise noise_{0x9e3779b9, 0, 0, 0};
  float h_ = 0, q_ = 0, l_ = 0, a_hp_ = 0, a_lp_ = 0, gain_ = 1;
  std::uint32_t frames_ = 0, ramp_ = 1, i_ = 0;
};

// ---- tags of the music file ----

struct TrackPicture {
  std::string mime;
  std::vector<std::uint8_t> bytes;
  bool operator==(const TrackPicture&) const = default;
};
struct TrackTags {
  std::string title;
  std::string artist;
  std::optional<TrackPicture> picture;
};

inline constexpr std::size_t kId3TagCapBytes = 16 * 1024 * 1024;

// The ID3v2 tag at the start of the file: none when there is none or it is damaged before anything was
// read. Reads at most 10 + 16 MiB.
std::optional<TrackTags> read_id3_tags(const std::filesystem::path& path);
std::string decode_id3_text(std::span<const std::uint8_t> body);

}  // namespace quorblend::audio
