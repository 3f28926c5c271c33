#pragma once
// The audio subsystem's OS seam: the few Core Audio operations the portable code above needs, with a
// win32/ implementation (MMDevice, WASAPI, endpoint volume, the policy-configuration object) and a sim/
// one (the simulated PC's endpoint table, loopback sources and render sinks). Nothing above this header
// sees a Windows type.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "stream_audio/audio_error.hpp"
#include "stream_audio/endpoints.hpp"

namespace quorblend::audio::os {

// ---- endpoints ----
std::expected<std::vector<AudioEndpoint>, AudioError> list_endpoints(Direction direction);
// Channel count of the mix format of the render endpoint with that id (empty: the default); 0 on failure.
std::uint32_t render_channel_count(std::string_view id);
// Through the policy-configuration object: every role, or the device format.
std::expected<void, AudioError> set_default_endpoint(std::string_view id);
std::expected<void, AudioError> set_device_format(std::string_view id, std::uint32_t channels, std::uint32_t bits);

// ---- loopback capture ----
struct MixFormat {
  std::uint32_t channels = 0;
  std::uint32_t mask = 0;
  bool has_mask = false;  // extensible format with cbSize >= 22
};

struct CapturedPacket {
  const float* data = nullptr;  // null, or frames × stream channels floats
  std::uint32_t frames = 0;
  bool silent = false;
};

// The endpoint's software volume (absent when it has hardware volume or none).
class EndpointVolume {
 public:
  virtual ~EndpointVolume() = default;
  virtual std::optional<float> level_db() = 0;
  virtual std::optional<bool> muted() = 0;
  virtual std::optional<float> scalar() = 0;
  virtual bool set_scalar(float scalar) = 0;
  virtual bool set_mute(bool mute) = 0;
};

// One render endpoint opened for loopback; used by one thread.
class LoopbackStream {
 public:
  virtual ~LoopbackStream() = default;
  virtual std::optional<MixFormat> mix_format() = 0;
  // Initialise the shared-mode loopback stream in 32-bit float at 48 kHz with this many channels and mask
  // (AUTOCONVERTPCM lets Windows convert), get its capture service and the endpoint volume, and start it.
  virtual std::expected<void, AudioError> start(std::uint32_t channels, std::uint32_t mask) = 0;
  // Frames in the next packet; 0 when nothing is ready. Errors are HRESULTs.
  virtual std::expected<std::uint32_t, std::int32_t> next_packet_size() = 0;
  virtual std::expected<CapturedPacket, std::int32_t> get_buffer() = 0;
  virtual std::expected<void, std::int32_t> release_buffer(std::uint32_t frames) = 0;
  virtual EndpointVolume* volume() = 0;
  virtual void stop() = 0;
};

// Empty id: the default console render endpoint. A missing endpoint is Unavailable.
std::expected<std::unique_ptr<LoopbackStream>, AudioError> open_loopback(std::string_view id);

// ---- render ----
struct RenderFormat {
  std::uint16_t tag = 3;  // 1 PCM, 3 IEEE float, 0xFFFE extensible
  std::uint32_t channels = 0;
  std::uint32_t rate = 48000;
  std::uint32_t bits = 32;
  std::uint32_t block_align = 0;
};

enum class RenderMode {
  MixFormat,      // the endpoint's own mix format, no stream flags
  MonoFloat48k,   // one float channel at 48 kHz, converted by Windows (AUTOCONVERTPCM | SRC_DEFAULT_QUALITY)
};

// A started-when-asked shared-mode render stream with a 100 ms buffer; used by one thread.
class RenderStreamOs {
 public:
  virtual ~RenderStreamOs() = default;
  virtual RenderFormat format() const = 0;
  virtual std::uint32_t buffer_frames() const = 0;
  virtual std::expected<void, AudioError> start() = 0;
  virtual std::expected<std::uint32_t, std::int32_t> padding() = 0;
  // Room for `frames` frames of format().block_align bytes each.
  virtual std::expected<std::uint8_t*, std::int32_t> get_buffer(std::uint32_t frames) = 0;
  virtual std::expected<void, std::int32_t> release_buffer(std::uint32_t frames) = 0;
  virtual void stop() = 0;
};

// Empty id: the default console render endpoint. The mix format is read in both modes (format() gives
// what the stream was initialised with); a failure to open the endpoint is Unavailable.
std::expected<std::unique_ptr<RenderStreamOs>, AudioError> open_render(std::string_view id, RenderMode mode);

// ---- media files ----
// The music file decoded to mono float samples at its own rate (the first audio stream, mixed down).
struct DecodedMusic {
  std::vector<float> samples;
  float rate = 48000.0f;
};
// Reading stops once `max_samples` samples are held, the last buffer read being kept whole.
std::expected<DecodedMusic, AudioError> decode_music_file(const std::filesystem::path& path, std::size_t max_samples);

}  // namespace quorblend::audio::os
