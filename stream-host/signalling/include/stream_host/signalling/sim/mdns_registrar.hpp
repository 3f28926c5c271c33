#pragma once
// The simulated PC's DNS-SD registrar: it records what the host announced and withdrew, and answers each
// call as the test scripted it, on a thread of its own like the system's service. Not compiled into the
// Windows build.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorblend::host::sim {

// How the registrar answers one call.
struct MdnsAnswer {
  enum class Kind : std::uint8_t {
    Complete,      // answers after `delay` with `status`
    Never,         // keeps the call pending until complete_pending_mdns()
    RefuseAtOnce,  // the starting call returns `code`
  };
  Kind kind = Kind::Complete;
  std::uint32_t code = 87;
  std::uint32_t status = 0;
  std::chrono::milliseconds delay{0};
  // The completed instance's name: the registrar's own choice when unset ("X (2)..." for a taken name).
  std::optional<std::string> completed_name;
  // The completed instance carries no name at all.
  bool completed_without_name = false;
};

// The next calls answer like this, in order; calls beyond the script answer the default way.
void script_mdns_register(MdnsAnswer answer);
void script_mdns_deregister(MdnsAnswer answer);
// The system builds no instance for the next announcement.
void fail_next_mdns_construct();

struct AnnouncedService {
  std::string instance_name;  // as registered, with the service type
  std::string requested_name;
  std::string host_name;
  std::optional<std::array<std::uint8_t, 4>> ipv4;
  std::optional<std::array<std::uint8_t, 16>> ipv6;
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
};

// What is announced now, and every name withdrawn so far (in order).
std::vector<AnnouncedService> mdns_announced();
std::vector<std::string> mdns_withdrawn();
// Instances the registrar built or handed out that were not freed yet.
std::size_t mdns_live_instances();
// Register and deregister calls started so far.
std::size_t mdns_calls_started();

// Answers the calls kept pending by Kind::Never now, with this status, on the registrar's thread.
void complete_pending_mdns(std::uint32_t status = 0);

// Waits (up to `limit`) until no answer is on its way.
bool wait_mdns_idle(std::chrono::milliseconds limit = std::chrono::seconds(5));

// Forgets everything (answers on their way are waited for first).
void reset_mdns_registrar();

}  // namespace quorblend::host::sim
