// The simulated PC's session services: the host record as the session sees it, and the simulated PC's
// displays, audio endpoints, input sinks, apps and media threads.

#include "host_service/session_services.hpp"
#include "stream_host/host_record_session.hpp"
#include "stream_host/session_displays.hpp"
#include "stream_host_sim/sim_pc.hpp"

namespace quorblend::zq {
namespace {

struct SimServices final : SessionServicesHolder {
  explicit SimServices(std::shared_ptr<host::HostShared> shared)
      : record(shared, {}, platform::system_steady_clock()),
        pc(platform::system_steady_clock()),
        host(shared),
        displays(host->config) {
    {
      std::lock_guard lock(pc.mutex);
      pc.cfg = shared->config;
    }
    services = pc.services();
    services.host = &record;
    services.displays = &displays;
  }

  // No runner for PC commands yet: the record answers that nobody runs them on this PC.
  host::HostRecordSession record;
  host::sim::SimPc pc;
  std::shared_ptr<host::HostShared> host;
  // The simulated PC's displays through the same preparation and restore as on Windows.
  host::SessionDisplays displays;
};

}  // namespace

std::shared_ptr<SessionServicesHolder> session_services_for(std::shared_ptr<host::HostShared> shared) {
  return std::make_shared<SimServices>(std::move(shared));
}

}  // namespace quorblend::zq
