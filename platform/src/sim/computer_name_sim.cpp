/*
 * Answers with the host's own name until a test overrides it, and again after the reset; one mutex
 * guards the override.
 */
#include <unistd.h>

#include <mutex>

#include "platform/computer_name.hpp"
#include "platform/sim/computer_name_control.hpp"

namespace quorblend::platform {
namespace {

struct SimName {
  std::mutex mutex;
  // Kept apart from name, so a test can also simulate a failed lookup: overridden with an empty
  // name returns nullopt instead of asking the host.
  bool overridden = false;
  std::optional<std::string> name;
};

SimName& sim_name() {
  static SimName s;
  return s;
}

}  // namespace

std::optional<std::string> physical_dns_host_name() {
  auto& s = sim_name();
  {
    std::lock_guard lock(s.mutex);
    if (s.overridden) return s.name;
  }
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

namespace sim {

void set_physical_dns_host_name(std::optional<std::string> name) {
  auto& s = sim_name();
  std::lock_guard lock(s.mutex);
  s.overridden = true;
  s.name = std::move(name);
}

void reset_physical_dns_host_name() {
  auto& s = sim_name();
  std::lock_guard lock(s.mutex);
  s.overridden = false;
  s.name.reset();
}

}  // namespace sim
}  // namespace quorblend::platform
