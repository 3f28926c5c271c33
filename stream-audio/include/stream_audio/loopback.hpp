#pragma once
// Loopback capture of one render endpoint, converted to interleaved 16-bit samples at 48 kHz with the
// channel count the client asked for (1, 2, 6 or 8). When the client wants stereo or 5.1 from an
// endpoint mounted with more channels, the host mixes down itself (matrices below); otherwise Windows
// converts. The capture compensates the endpoint's software volume so the client hears the game at its
// own level, and can hold a virtual sink at full volume. Opened, read and closed on the audio thread.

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

namespace quorblend::audio {

namespace os {
class LoopbackStream;
}

inline constexpr float kInvSqrt2 = 0.70710677f;  // 1/√2 in single precision
inline constexpr std::int32_t kDeviceInvalidatedHr = static_cast<std::int32_t>(0x88890004u);

// 8: 0x63F (FL FR FC LFE BL BR SL SR), 6: 0x3F (FL FR FC LFE BL BR), 1: 0x4 (FC), others 0x3 (FL FR).
std::uint32_t standard_channel_mask(std::uint32_t channels);

// "estéreo", "5.1", "7.1", else "{n} canales".
std::string channel_layout_text(std::uint32_t channels);

// output_channels (2 or 6) rows × one column per set bit of mask (lowest first), row by row. Speakers
// above bit 17 contribute nothing. Not normalised: the soft clipper takes the excess.
std::vector<float> build_downmix_matrix(std::uint32_t mask, std::uint32_t output_channels);

// Above 0.89 of full scale |y| bends smoothly towards 1.0; transparent below.
float soft_clip(float y);

// One captured value to a 16-bit sample: × gain, counted in `clipped` when past full scale, soft-clipped,
// × 32767, clamped and truncated toward zero.
std::int16_t convert_captured_value(float x, float gain, std::uint64_t& clipped);
// The same for a run of values (`out` as long as `values`), with the same codes and count.
void convert_captured_values(std::span<const float> values, float gain, std::span<std::int16_t> out,
                             std::uint64_t& clipped);

// The level compensation for a software volume: 10^(−dB/20) up to 100 below 0 dB when not muted, else 1.
float compensation_gain(float level_db, bool muted);

// How a capture stream is opened for a request, given the endpoint's mix format (none: unreadable).
struct CapturePlan {
  std::uint32_t stream_channels = 0;
  std::uint32_t stream_mask = 0;
  std::uint32_t mix_channels = 0;
  std::optional<std::vector<float>> matrix;  // present: the host mixes down itself
};
struct MixFormatInfo {
  std::uint32_t channels = 0;
  std::uint32_t mask = 0;
  bool has_mask = false;  // the format is extensible and carries its speaker mask
};
CapturePlan plan_capture(std::uint32_t requested_channels, std::optional<MixFormatInfo> mix);

class LoopbackCapture {
 public:
  LoopbackCapture(LoopbackCapture&&) noexcept;
  LoopbackCapture& operator=(LoopbackCapture&&) noexcept;
  ~LoopbackCapture();

  bool has_downmix() const { return matrix_.has_value(); }
  const std::string& mix_description() const { return mix_description_; }  // "7.1 → estéreo (mezcla propia)"
  std::uint32_t mix_channels() const { return mix_channels_; }
  std::uint32_t requested_channels() const { return requested_channels_; }
  std::uint32_t stream_channels() const { return stream_channels_; }
  std::uint32_t channel_mask() const { return channel_mask_; }
  std::uint64_t frames_captured() const { return frames_captured_; }
  std::uint64_t silent_packets() const { return silent_packets_; }
  std::uint64_t clipped_samples() const { return clipped_samples_; }
  float gain() const { return gain_; }
  bool volume_forced() const { return volume_forced_; }
  bool has_endpoint_volume() const;
  std::chrono::steady_clock::time_point gain_refresh_time() const { return gain_refresh_time_; }

 private:
  friend std::expected<LoopbackCapture, AudioError> open_loopback_capture(std::optional<std::string_view>,
                                                                          std::uint32_t);
  friend std::expected<std::uint64_t, std::int32_t> drain_loopback_capture(LoopbackCapture&,
                                                                          std::vector<std::int16_t>&);
  friend void refresh_capture_gain(LoopbackCapture&);
  friend std::optional<float> force_full_endpoint_volume(LoopbackCapture&);
  friend void restore_endpoint_volume(LoopbackCapture&, float);
  friend void close_loopback_capture(LoopbackCapture&);
  LoopbackCapture();

  std::optional<std::vector<float>> matrix_;
  std::string mix_description_;
  std::uint32_t mix_channels_ = 0;
  std::uint32_t output_channels_ = 0;
  std::uint32_t channel_mask_ = 0;
  std::chrono::steady_clock::time_point gain_refresh_time_{};
  std::unique_ptr<os::LoopbackStream> stream_;
  std::uint32_t requested_channels_ = 0;
  std::uint32_t stream_channels_ = 0;
  std::uint64_t frames_captured_ = 0;
  std::uint64_t silent_packets_ = 0;
  std::uint64_t clipped_samples_ = 0;
  float gain_ = 1.0f;
  bool volume_forced_ = false;
};

// id absent or empty: the default console output. requested_channels must be 1, 2, 6 or 8
// (UnsupportedFormat otherwise, before anything is opened).
std::expected<LoopbackCapture, AudioError> open_loopback_capture(std::optional<std::string_view> id,
                                                                 std::uint32_t requested_channels);

// Appends every ready packet to queue (requested-channels samples per frame) and gives the frames read,
// or the failing HRESULT (what was appended before stays).
std::expected<std::uint64_t, std::int32_t> drain_loopback_capture(LoopbackCapture& capture,
                                                                 std::vector<std::int16_t>& queue);

void refresh_capture_gain(LoopbackCapture& capture);

// Full volume for a virtual sink: the previous master volume scalar, or none when it cannot be done.
std::optional<float> force_full_endpoint_volume(LoopbackCapture& capture);
void restore_endpoint_volume(LoopbackCapture& capture, float scalar);

void close_loopback_capture(LoopbackCapture& capture);

}  // namespace quorblend::audio
