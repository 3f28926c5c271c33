#pragma once
// The session's audio service on the PC's own endpoints (the audio module's listing, default switch and
// device format; WASAPI and the policy-configuration object on Windows, the simulated PC's sound table
// elsewhere), and the media-thread body that runs the real audio stream.

#include "stream_host/media/audio_service.hpp"
#include "stream_host/stream/media_control.hpp"

namespace quorblend::host {

class EndpointAudioService final : public AudioService {
 public:
  std::optional<std::vector<AudioEndpoint>> list_render_endpoints() override;
  std::optional<std::pair<std::string_view, std::string>> set_default_endpoint(const std::string& id) override;
  std::optional<std::string> set_device_format(const std::string& id, std::uint32_t channels,
                                               std::uint32_t bits) override;
};

// The audio half of MediaThreads: the real "quorblend-audio" body.
std::function<void(AudioJob)> endpoint_audio_thread();

}  // namespace quorblend::host
