#include "zq/host_service/running_host.hpp"

#include <optional>
#include <string>
#include <utility>

#include "zq/host_service/host_service.hpp"

namespace quorblend::zq {
namespace {

bool answer_pairing_prompt(RunningHost& handle, host::PinAnswer answer) {
  std::optional<host::PinRequest> request;
  {
    auto slot = handle.pending_prompt.lock();
    if (slot.poisoned()) return false;
    request = std::exchange(*slot, std::nullopt);
  }
  if (!request || !request->reply) return false;
  return std::move(*request->reply).send(std::move(answer));
}

}  // namespace

bool submit_pairing_pin(RunningHost* handle, std::string_view code, bool replace) {
  if (code.size() != 4) return false;
  for (const char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return handle && answer_pairing_prompt(*handle, host::PinAnswer(std::string(code), replace));
}

bool refuse_pairing_prompt(RunningHost* handle) {
  // No PIN is the owner's no. With no prompt up, it cancels the exchange whose PIN was typed and whose
  // device went quiet, which would otherwise keep every other PIN pairing out.
  return handle && (answer_pairing_prompt(*handle, std::string()) || host::cancel_pin_exchange(*handle->shared));
}

bool end_streaming_session(RunningHost* handle) {
  return handle && handle->commands.send(host::HostCommand{host::host_command::Cancel{}});
}

bool forward_to_stream_host(std::shared_ptr<RunningHost> handle, std::uint32_t kbps, std::uint16_t fps,
                            std::uint8_t repair_percent) {
  // The command carries the three values as the phone sent them; the session applies its own limits.
  if (!handle) return false;
  return handle->commands.send(host::HostCommand{host::host_command::StreamTweak{kbps, fps, repair_percent}});
}

}  // namespace quorblend::zq
