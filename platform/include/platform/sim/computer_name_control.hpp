#pragma once
// Knob of the simulated PC: the DNS host name it reports. Not compiled into the Windows build.

#include <optional>
#include <string>

namespace quorblend::platform::sim {

// What physical_dns_host_name() gives from now on; nothing makes it fail. Until a test sets it, the
// simulated PC reports the Linux host's own name.
void set_physical_dns_host_name(std::optional<std::string> name);
// Back to the Linux host's own name.
void reset_physical_dns_host_name();

}  // namespace quorblend::platform::sim
