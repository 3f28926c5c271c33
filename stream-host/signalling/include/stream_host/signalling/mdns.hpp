#pragma once
// The host's announcement on the home network: one DNS-SD service instance of "_nvstream._tcp.local"
// with the host's name, port, TXT entries and (when it has both) its addresses, registered through the
// system's DNS-SD service and withdrawn when the host stops.
//
// Every call here blocks (up to 5 s for the system's answer) and runs on the blocking pool, never on an
// asynchronous worker. The system answers on a thread of its own; the only state shared with it is one
// request context, released by whichever side sees the call last.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorblend::host {

inline constexpr std::string_view kNvstreamServiceType = "_nvstream._tcp.local";
// What the system's register and deregister calls return when the answer will come later.
inline constexpr std::uint32_t kDnsRequestPending = 9506;
inline constexpr std::chrono::seconds kMdnsAnswerWait{5};

struct MdnsError {
  enum class Kind : std::uint8_t {
    Unsupported,  // the system built no service instance
    Rejected,     // the call was refused at once (its return code) or answered with a non-zero status
    NoAnswer,     // no answer within 5 s
  };
  Kind kind = Kind::NoAnswer;
  std::uint32_t code = 0;  // Rejected only
  friend bool operator==(const MdnsError&, const MdnsError&) = default;
};

// "host.mdns.error.unsupported", "host.mdns.error.rejected (87)", "host.mdns.error.noAnswer": keys of the
// page's message table, quoted as they stand in the log.
std::string mdns_error_text(const MdnsError& error);

namespace dnssd {
// The system's service instance (a DNS_SERVICE_INSTANCE on Windows).
struct Instance;
}  // namespace dnssd

struct DnsSdInstanceFree {
  void operator()(dnssd::Instance* instance) const;
};
using DnsSdInstancePtr = std::unique_ptr<dnssd::Instance, DnsSdInstanceFree>;

// The request and, once registered, its outcome. Dropping a registration that still holds its instance
// withdraws it (blocking, outcome ignored).
struct MdnsRegistration {
  std::string name;  // the requested instance name, without the service type
  std::string host;  // "{label}.local"
  std::vector<std::pair<std::string, std::string>> txt;  // in order
  std::string uid;   // the host's unique id, for the log
  std::uint16_t port = 0;
  bool has_addresses = false;  // both addresses below are announced, or neither
  std::array<std::uint8_t, 4> ipv4{};   // network order
  std::array<std::uint8_t, 16> ipv6{};
  std::string registered_name;  // the name the system registered; the requested one when it gave none
  DnsSdInstancePtr instance;    // the registered instance, needed to withdraw

  MdnsRegistration() = default;
  MdnsRegistration(MdnsRegistration&&) noexcept = default;
  MdnsRegistration& operator=(MdnsRegistration&& other) noexcept;
  ~MdnsRegistration();
};

// Builds the instance and registers it; the registration with its outcome.
std::expected<MdnsRegistration, MdnsError> announce_mdns(MdnsRegistration request);

// Deregisters the instance the registration holds (nothing to do without one).
std::expected<void, MdnsError> withdraw_mdns(MdnsRegistration& registration);

// Registers (or deregisters) one instance and waits for the system's answer: the completed instance
// (may be empty) or the error. With `free_when_done` the given instance is released once the call is
// over, whatever its outcome. A registration that the system completes after the wait is withdrawn at
// once, so none is ever left behind.
std::expected<DnsSdInstancePtr, MdnsError> register_mdns_service(dnssd::Instance* instance, bool free_when_done,
                                                                 bool register_service,
                                                                 std::chrono::milliseconds wait = kMdnsAnswerWait);

// The registered name from the completed instance's name: ".{service type}" is cut from a name longer
// than the type that ends with it; any other name stays whole; none gives the requested name.
std::string registered_instance_name(const std::optional<std::string>& completed_name, std::string_view requested);

}  // namespace quorblend::host
