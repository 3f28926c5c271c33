#pragma once
// What the session runtime needs of the PC besides the host record: media threads, audio endpoints,
// input injection, displays and apps. The simulated PC has all of them; the Windows build has none of
// its own yet, so there the host runs without a session runtime.

#include <memory>

#include "stream_host/state/host_shared.hpp"
#include "stream_host/session/session.hpp"

namespace quorblend::zq {

// Keeps the services alive as long as the session runtime that uses them.
struct SessionServicesHolder {
  virtual ~SessionServicesHolder() = default;
  host::SessionServices services;
};

// The services of this PC over the host's shared record; nothing when this PC has none.
std::shared_ptr<SessionServicesHolder> session_services_for(std::shared_ptr<host::HostShared> shared);

}  // namespace quorblend::zq
