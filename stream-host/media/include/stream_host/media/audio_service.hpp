#pragma once
// The PC's audio endpoints as the session and the page reach them: the listing, the default-output
// switch and the device format.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorblend::host {

// Audio endpoints (render side) and the default-output switch.
struct AudioEndpoint {
  std::string id;
  std::string name;
  std::uint32_t channels = 0;
  bool is_default = false;
};
class AudioService {
 public:
  virtual ~AudioService() = default;
  // Nothing when the listing failed.
  virtual std::optional<std::vector<AudioEndpoint>> list_render_endpoints() = 0;
  // An error text ("audio.error.system (0x80070005)") on failure; the key first.
  virtual std::optional<std::pair<std::string_view, std::string>> set_default_endpoint(const std::string& id) = 0;
  // Sets the endpoint's device format (48 kHz PCM); the error text on failure.
  virtual std::optional<std::string> set_device_format(const std::string& id, std::uint32_t channels,
                                                       std::uint32_t bits) = 0;
};

}  // namespace quorblend::host
