#pragma once
// How the host can be reached: the PC's network adapters, the host's own public IPv6 address chosen
// among them, the public address discovery learns, and the relay table that gives connections
// arriving through the meeting point's relay back their real client.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "core/net_address.hpp"

namespace quorblend::host {

struct HostShared;
struct Ipv6Choice;

enum class AddressFamily { Unspecified, IPv4, IPv6 };

// The values of the adapter list that the host reads, with the system's own numbering.
inline constexpr std::uint32_t kIfOperStatusUp = 1;
inline constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr std::uint32_t kIfTypeTunnel = 131;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kPrefixOriginManual = 1;
inline constexpr std::uint32_t kPrefixOriginDhcp = 3;
inline constexpr std::uint32_t kPrefixOriginRouterAdvertisement = 4;
inline constexpr std::uint32_t kSuffixOriginManual = 1;
inline constexpr std::uint32_t kSuffixOriginDhcp = 3;
inline constexpr std::uint32_t kSuffixOriginLinkLayerAddress = 4;
inline constexpr std::uint32_t kSuffixOriginRandom = 5;
inline constexpr std::uint32_t kDadStatePreferred = 4;
inline constexpr std::uint32_t kDadStateDeprecated = 3;

inline constexpr std::uint32_t kAdapterListSuccess = 0;
inline constexpr std::uint32_t kAdapterListBufferOverflow = 111;  // ERROR_BUFFER_OVERFLOW

struct UnicastAddress {
  IpAddress address;
  std::uint32_t prefix_origin = 0;
  std::uint32_t suffix_origin = 0;
  std::uint32_t dad_state = 0;
  std::uint32_t valid_lifetime = 0;      // seconds
  std::uint32_t preferred_lifetime = 0;  // seconds
  friend bool operator==(const UnicastAddress&, const UnicastAddress&) = default;
};

struct NetworkAdapter {
  std::uint32_t oper_status = 0;
  std::uint32_t if_type = 0;
  platform::Bytes physical_address;
  std::vector<UnicastAddress> unicast;  // in the system's order
  friend bool operator==(const NetworkAdapter&, const NetworkAdapter&) = default;
};

using AdapterList = std::vector<NetworkAdapter>;

enum class AdapterListError {
  Failed,      // the system call answered with an error; `code` says which
  KeptGrowing,  // four rounds without a buffer big enough
};
struct AdapterListFailure {
  AdapterListError kind = AdapterListError::Failed;
  std::uint32_t code = 0;
};

// The adapter list for one address family (GetAdaptersAddresses without DNS servers, multicast and
// anycast addresses), asked for up to four rounds while the list grows between the calls.
std::expected<AdapterList, AdapterListFailure> get_adapter_addresses(AddressFamily family);

// The MAC text ("aa:bb:cc:dd:ee:ff") of the first adapter that holds `local_ip`, when its physical
// address is six bytes and not all zero.
std::optional<std::string> mac_for_local_ip(const AdapterList& adapters, const IpAddress& local_ip);

// The address of the PC on its network: the local side of a UDP socket connected to a public DNS
// server (no datagram is sent); 127.0.0.1 when that fails.
IpAddress probe_local_ip();

// The candidates of an IPv6 adapter list and the choice among them (`previous` stays chosen while it
// is still eligible).
std::vector<Ipv6Choice> ipv6_candidates(const AdapterList& adapters);
bool is_eligible_ipv6(const Ipv6Choice& candidate);
std::optional<Ipv6Choice> choose_ipv6(const std::vector<Ipv6Choice>& candidates,
                                      const std::optional<Ipv6Choice>& previous);

// The host's public IPv6 address, rescanning the adapters at most once a minute.
std::optional<Ipv6Choice> host_ipv6_address(HostShared& shared);
std::optional<Ipv6Choice> host_ipv6_address(HostShared& shared, const platform::SteadyClock& clock);

bool update_public_address(HostShared& shared, std::string_view address);
std::string public_address(HostShared& shared);

void add_relayed_port(HostShared& shared, std::uint16_t local_port, const IpAddress& client, std::string call);
void remove_relayed_port(HostShared& shared, std::uint16_t local_port);
// A loopback peer whose port the relay opened becomes the outside client (with the peer's port).
std::optional<SocketAddress> resolve_relayed_peer(HostShared& shared, const std::optional<SocketAddress>& peer);
// The meeting point's call a loopback peer's relayed channel belongs to; none for a direct connection.
std::optional<std::string> relayed_call(HostShared& shared, const SocketAddress& peer);

}  // namespace quorblend::host
