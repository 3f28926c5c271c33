#pragma once
// The PC's own DNS host name, as the network knows it (the physical host name, not the cluster name).

#include <optional>
#include <string>

namespace quorblend::platform {

// Trimmed of nothing; nothing when the system cannot tell it.
std::optional<std::string> physical_dns_host_name();

}  // namespace quorblend::platform
