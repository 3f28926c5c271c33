#pragma once
// Shared-mode render streams for the sound the program plays itself (the phone's microphone into a
// virtual cable), and the phone microphone playback. A stream is driven only by its writes: no thread or
// event of its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stream_audio/audio_error.hpp"

struct OpusDecoder;

namespace quorblend::audio {

namespace os {
class RenderStreamOs;
}

// One float channel at 48 kHz with a 100 ms buffer, converted by Windows to the endpoint's format.
class RenderStream {
 public:
  RenderStream();  // not open: every write gives 0
  RenderStream(RenderStream&&) noexcept;
  RenderStream& operator=(RenderStream&&) noexcept;
  ~RenderStream();
  std::uint32_t channels() const { return channels_; }
  std::uint32_t buffer_frames() const { return buffer_frames_; }

 private:
  friend std::expected<RenderStream, AudioError> open_mono_render_stream(std::string_view id);
  friend std::expected<std::size_t, AudioError> write_render_frames(RenderStream&, std::span<const std::int16_t>);
  std::unique_ptr<os::RenderStreamOs> os_;
  std::uint32_t channels_ = 1;
  std::uint32_t buffer_frames_ = 0;
};

// Opened and started on the endpoint with that id (empty: the default output).
std::expected<RenderStream, AudioError> open_mono_render_stream(std::string_view id);

// Writes what fits now (samples / 32768 as floats) and gives the frames written; what does not fit is
// dropped. 0 when there are no samples, no room, or the fill level cannot be read.
std::expected<std::size_t, AudioError> write_render_frames(RenderStream& stream, std::span<const std::int16_t> samples);

// ---- the phone's microphone, played into a virtual cable ----

// The phone's 'R' record (little-endian): the 33-byte link record head, u32 sequence at 33, flags at 39
// (bit 0 start, bit 1 end), u16 Opus length at 41 (at most 1275), the Opus packet from 43.
inline constexpr std::size_t kMicRecordHeadBytes = 43;
inline constexpr std::size_t kMicMaxOpusBytes = 1275;

class PhoneMicState {
 public:
  PhoneMicState();
  PhoneMicState(PhoneMicState&&) noexcept;
  PhoneMicState& operator=(PhoneMicState&&) noexcept;
  ~PhoneMicState();

  bool is_open() const { return open_ != nullptr; }
  // Meaningful while open.
  std::uint64_t lost_frames() const;
  std::uint64_t late_frames() const;
  const std::string& device_name() const;
  std::optional<std::chrono::steady_clock::time_point> last_record_time() const;

 private:
  friend bool handle_phone_mic_packet(std::span<const std::uint8_t>, PhoneMicState&);
  friend void close_phone_mic(PhoneMicState&);
  struct Open;
  std::unique_ptr<Open> open_;
};

// False when the record is empty or not an 'R' record; true for every 'R' record, also a malformed one
// (ignored). Logs the opening, the closing and the lack of a cable.
bool handle_phone_mic_packet(std::span<const std::uint8_t> record, PhoneMicState& state);
void close_phone_mic(PhoneMicState& state);

// The hint logged when there is no cable to play into.
inline constexpr std::string_view kNoCableHint =
    "micrófono del móvil: este PC no tiene una tubería de audio virtual donde reproducirlo; hace falta una "
    "(VB-Cable, Voicemeeter, SteelSeries Sonar…)";

}  // namespace quorblend::audio
