/*
 * Adapts the audio library's endpoint calls to host types, so callers handle plain structs and
 * strings instead of the library's error values. The meaning of an empty optional differs between
 * them: from the listing it means failure, from the two setters it means success.
 */
#include "stream_host/media/endpoint_audio_service.hpp"

#include "stream_audio/endpoints.hpp"
#include "stream_host/media/audio_stream.hpp"

namespace quorblend::host {

std::optional<std::vector<AudioEndpoint>> EndpointAudioService::list_render_endpoints() {
  const auto list = audio::list_audio_endpoints(audio::Direction::Render);
  // A failed listing stays distinct from a machine with no endpoints, which gives an empty vector.
  if (!list) return std::nullopt;
  std::vector<AudioEndpoint> out;
  out.reserve(list->size());
  for (const auto& e : *list) out.push_back(AudioEndpoint{e.id, e.name, e.channels, e.is_default});
  return out;
}

std::optional<std::pair<std::string_view, std::string>> EndpointAudioService::set_default_endpoint(const std::string& id) {
  if (auto r = audio::set_default_audio_endpoint(id); !r) {
    // The error's key goes first and its readable text second.
    return std::pair<std::string_view, std::string>{audio::error_key(r.error()), audio::to_text(r.error())};
  }
  return std::nullopt;
}

std::optional<std::string> EndpointAudioService::set_device_format(const std::string& id, std::uint32_t channels,
                                                                  std::uint32_t bits) {
  if (auto r = audio::set_endpoint_device_format(id, channels, bits); !r) return audio::to_text(r.error());
  return std::nullopt;
}

std::function<void(AudioJob)> endpoint_audio_thread() { return [](AudioJob job) { run_audio_thread(std::move(job)); }; }

}  // namespace quorblend::host
