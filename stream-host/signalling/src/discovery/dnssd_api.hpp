#pragma once
// The DNS-SD seam: the few calls of the system's DNS-SD service that the announcement uses. The
// Windows back end calls dnsapi.dll; the simulated PC's registrar records what was announced and
// withdrawn and answers as a test scripts it.
//
// Completions come on a thread of the back end's own, never inside the starting call.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stream_host/signalling/mdns.hpp"

namespace quorblend::host::dnssd {

struct ConstructArgs {
  std::string instance_name;  // "{name}._nvstream._tcp.local"
  std::string host_name;      // "{label}.local"
  std::optional<std::array<std::uint8_t, 4>> ipv4;   // network order
  std::optional<std::array<std::uint8_t, 16>> ipv6;
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
};

// A new instance (priority 0, weight 0), or nullptr when the system cannot build one.
Instance* construct_instance(const ConstructArgs& args);

void free_instance(Instance* instance);

// The instance's name, when it has one that converts to UTF-8.
std::optional<std::string> instance_name(const Instance* instance);

// Called once per started call with the status, the caller's context and the completed instance (owned
// by the callee from then on; may be null).
using Completion = void (*)(std::uint32_t status, void* context, Instance* completed);

// Starts registering (or deregistering) the instance on every interface. kDnsRequestPending means the
// completion will come; anything else is a refusal, and then no completion comes.
std::uint32_t start_registration(bool register_service, Instance* instance, Completion completion, void* context);

}  // namespace quorblend::host::dnssd
