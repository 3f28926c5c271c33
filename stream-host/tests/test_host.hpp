#pragma once
// A shared host record over a folder of its own, with the receiving ends of its channels kept for the
// test to read.

#include <filesystem>
#include <functional>
#include <memory>

#include "stream_host/state/host_shared.hpp"

namespace qbtest {

struct TestHost {
  std::shared_ptr<quorblend::host::HostShared> shared;
  quorblend::host::Receiver<quorblend::host::PinRequest> pin_requests;
  quorblend::host::Receiver<quorblend::host::HostCommand> host_commands;
  quorblend::host::Receiver<quorblend::host::HostEvent> host_events;
};

inline quorblend::host::HostConfig config_in(const std::filesystem::path& dir) {
  quorblend::host::HostConfig config;
  config.hostname = "Prueba";
  config.desktop_title = "Escritorio";
  config.paired_path = dir / "paired.json";
  config.apps_path = dir / "apps.json";
  config.ipv6 = true;
  return config;
}

// Builds the record like the host start does, and attaches the event sender right after.
inline TestHost make_test_host(const std::filesystem::path& dir,
                               const std::function<void(quorblend::host::HostConfig&)>& adjust = {}) {
  using namespace quorblend::host;
  HostConfig config = config_in(dir);
  if (adjust) adjust(config);
  auto [pin_tx, pin_rx] = make_channel<PinRequest>();
  auto [cmd_tx, cmd_rx] = make_channel<HostCommand>();
  auto [event_tx, event_rx] = make_channel<HostEvent>();
  auto shared = host_shared_new(HostIdentity{}, std::move(config), std::move(pin_tx), std::move(cmd_tx));
  shared->host_events.lock()->emplace(std::move(event_tx));
  return TestHost{std::move(shared), std::move(pin_rx), std::move(cmd_rx), std::move(event_rx)};
}

// Leaves the slot's lock with the failed-holder mark, as a holder that threw would.
template <class T>
void poison(quorblend::platform::Guarded<T>& slot) {
  try {
    auto guard = slot.lock();
    throw 1;
  } catch (int) {
  }
}

}  // namespace qbtest
