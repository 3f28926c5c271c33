/*
 * Works out which addresses the host has and who is really behind a relayed connection. The
 * adapter list from the system feeds the MAC lookup and the IPv6 choice, which is filtered, ranked
 * and cached in `HostShared`. The same shared record holds the public address and a table from
 * local relay ports to clients, which turns a loopback peer back into the client it stands for.
 * Each shared value has its own lock, and a poisoned lock is treated as having no usable value.
 */
#include "stream_host/state/host_addresses.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "adapter_call.hpp"
#include "stream_host/state/host_shared.hpp"

namespace quorblend::host {
namespace {

// Size-and-fill rounds before the list is reported as still growing, so at most eight system
// calls.
constexpr int kAdapterRounds = 4;
constexpr std::size_t kAdapterSlack = 1024;
constexpr auto kIpv6RescanInterval = std::chrono::seconds(60);

// The adapter must be up and be neither loopback nor tunnel; otherwise none of its IPv6 addresses
// can be chosen.
bool adapter_usable(const NetworkAdapter& a) {
  return a.oper_status == kIfOperStatusUp && a.if_type != kIfTypeSoftwareLoopback && a.if_type != kIfTypeTunnel;
}

// Lower is better and the first match wins: a manual prefix with a DHCP suffix ranks 0, not 1.
// Rank 3 takes whatever is left, such as random suffixes.
std::uint8_t origin_rank(const UnicastAddress& u) {
  if (u.prefix_origin == kPrefixOriginDhcp || u.suffix_origin == kSuffixOriginDhcp) return 0;
  if (u.prefix_origin == kPrefixOriginManual || u.suffix_origin == kSuffixOriginManual) return 1;
  if (u.suffix_origin == kSuffixOriginLinkLayerAddress) return 2;
  return 3;
}

// DHCPv6 and manual addresses count as equally good.
int rank_class(std::uint8_t rank) { return rank <= 1 ? 0 : rank; }

// True when `a` should be chosen over `b`.
bool better(const Ipv6Choice& a, const Ipv6Choice& b) {
  // Ranks 0 and 1 tie here and go on to the lifetime; rank 2 loses to both however long it is
  // valid.
  if (rank_class(a.origin_rank) != rank_class(b.origin_rank)) return rank_class(a.origin_rank) < rank_class(b.origin_rank);
  if (a.valid_lifetime != b.valid_lifetime) return a.valid_lifetime > b.valid_lifetime;
  return a.address < b.address;  // byte order is the order of the big-endian groups
}

// Compares IPv6 by bytes because the library's own equality also compares the scope id, which may
// differ for the same address. An IPv4 address never matches its IPv4-mapped IPv6 form.
bool bytes_equal(const IpAddress& ip, const UnicastAddress& u) {
  if (ip.is_v4() != u.address.is_v4()) return false;
  return ip.is_v4() ? ip.to_v4() == u.address.to_v4() : ip.to_v6().to_bytes() == u.address.to_v6().to_bytes();
}

bool is_loopback_peer(const IpAddress& ip) {
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  // Only ::1 itself: an IPv4-mapped 127.x address is not how the relay connects.
  return ip.to_v6().is_loopback();
}

}  // namespace

// Asks for the size, then fills a buffer. The list can grow between the two calls, so an overflow
// on the fill starts a new round with a fresh size; any other error ends at once with the system's
// code.
std::expected<AdapterList, AdapterListFailure> get_adapter_addresses(AddressFamily family) {
  for (int round = 0; round < kAdapterRounds; ++round) {
    const auto sized = detail::call_adapter_list(family, 0, 0);
    // Overflow is the usual answer to a size query, as no buffer is passed; success is accepted
    // too.
    if (sized.code != kAdapterListSuccess && sized.code != kAdapterListBufferOverflow) {
      return std::unexpected(AdapterListFailure{AdapterListError::Failed, sized.code});
    }
    // The buffer is larger than the size argument says: for a reported 3000 bytes it has 4024,
    // while 3000 is passed.
    const auto filled = detail::call_adapter_list(family, std::size_t{sized.reported_size} + kAdapterSlack,
                                                  sized.reported_size);
    if (filled.code == kAdapterListSuccess) return filled.adapters.value_or(AdapterList{});
    if (filled.code != kAdapterListBufferOverflow) {
      return std::unexpected(AdapterListFailure{AdapterListError::Failed, filled.code});
    }
  }
  return std::unexpected(AdapterListFailure{AdapterListError::KeptGrowing, kAdapterListBufferOverflow});
}

std::optional<std::string> mac_for_local_ip(const AdapterList& adapters, const IpAddress& local_ip) {
  for (const NetworkAdapter& a : adapters) {
    const bool holds = std::any_of(a.unicast.begin(), a.unicast.end(),
                                   [&](const UnicastAddress& u) { return bytes_equal(local_ip, u); });
    if (!holds) continue;
    const auto& mac = a.physical_address;
    // The first adapter holding the address decides. If its hardware address is not six bytes or
    // is all zeros there is no answer, and later adapters are not tried.
    if (mac.size() != 6 || std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; })) {
      return std::nullopt;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < mac.size(); ++i) {
      if (i) text.push_back(':');
      // High half first, so the byte 10 becomes "0a"; each byte always gives two digits.
      text.push_back(kDigits[mac[i] >> 4]);
      text.push_back(kDigits[mac[i] & 0xF]);
    }
    return text;
  }
  return std::nullopt;
}

// Lets the system's routing pick the IPv4 address used for outgoing traffic. Each step runs only
// if the ones before it succeeded, and any failure ends in the loopback address.
IpAddress probe_local_ip() {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(ip::udp::v4(), ec);
  if (!ec) socket.bind(ip::udp::endpoint(ip::address_v4::any(), 0), ec);
  // Connecting a datagram socket only picks the route and the local address; nothing is sent.
  if (!ec) socket.connect(ip::udp::endpoint(ip::make_address_v4("1.1.1.1"), 53), ec);
  ip::udp::endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  if (ec || local.address().is_unspecified()) return ip::address_v4::loopback();
  return local.address();
}

// Lists every IPv6 address, usable or not, with the facts needed to judge it; `is_eligible_ipv6`
// does the filtering.
std::vector<Ipv6Choice> ipv6_candidates(const AdapterList& adapters) {
  std::vector<Ipv6Choice> out;
  for (const NetworkAdapter& a : adapters) {
    for (const UnicastAddress& u : a.unicast) {
      if (!u.address.is_v6()) continue;
      Ipv6Choice c;
      const auto bytes = u.address.to_v6().to_bytes();
      std::copy(bytes.begin(), bytes.end(), c.address.begin());
      c.valid_lifetime = u.valid_lifetime;
      c.origin_rank = origin_rank(u);
      // Duplicate address detection must have finished well, and a preferred lifetime of 0 marks a
      // deprecated address.
      c.preferred = u.dad_state == kDadStatePreferred && u.preferred_lifetime != 0;
      c.adapter_usable = adapter_usable(a);
      out.push_back(c);
    }
  }
  return out;
}

bool is_eligible_ipv6(const Ipv6Choice& c) {
  const auto& b = c.address;
  if (!c.adapter_usable || !c.preferred) return false;
  // Tests the top three bits: a first byte of 0x2a gives 0x20 and passes, while link-local 0xfe
  // and unique local 0xfd give 0xe0 and fail.
  if ((b[0] & 0xE0) != 0x20) return false;                           // 2000::/3
  if (b[0] == 0x20 && b[1] == 0x02) return false;                    // 6to4
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return false;  // Teredo
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  return true;
}

std::optional<Ipv6Choice> choose_ipv6(const std::vector<Ipv6Choice>& candidates,
                                      const std::optional<Ipv6Choice>& previous) {
  if (previous) {
    for (const Ipv6Choice& c : candidates) {
      // Stays with the previous address while it is eligible, even if a better one has appeared.
      // The returned record is the fresh one, with current lifetimes.
      if (is_eligible_ipv6(c) && c.address == previous->address) return c;
    }
  }
  std::optional<Ipv6Choice> best;
  for (const Ipv6Choice& c : candidates) {
    if (!is_eligible_ipv6(c)) continue;
    // Only a strictly better candidate replaces the best, so the first of two equals stays.
    if (!best || better(c, *best)) best = c;
  }
  return best;
}

std::optional<Ipv6Choice> host_ipv6_address(HostShared& shared) {
  return host_ipv6_address(shared, platform::system_steady_clock());
}

// The lock is released during the scan so that other callers do not wait on the system. Two
// callers may therefore scan at once, and the last to finish sets the cache.
std::optional<Ipv6Choice> host_ipv6_address(HostShared& shared, const platform::SteadyClock& clock) {
  if (!shared.config.ipv6) return std::nullopt;
  std::optional<Ipv6Choice> previous;
  {
    auto cache = shared.ipv6_choice.lock();
    if (!cache.poisoned()) {
      previous = cache->choice;
      if (cache->last_scan) {
        const auto now = clock.now();
        // A cached "no address" is reused as well. After a scan at 100 s, a call at 159 s gets the
        // cached answer and one at 160 s scans again.
        if (now < *cache->last_scan || now - *cache->last_scan < kIpv6RescanInterval) return previous;
      }
    }
  }
  std::optional<Ipv6Choice> answer;
  // When the adapter list fails, the answer is empty and replaces the cached choice below.
  if (auto adapters = get_adapter_addresses(AddressFamily::IPv6)) answer = choose_ipv6(ipv6_candidates(*adapters), previous);
  auto cache = shared.ipv6_choice.lock();
  if (!cache.poisoned()) {
    cache->last_scan = clock.now();
    cache->choice = answer;
  }
  return answer;
}

// True only when the stored value changed, so a caller can react to real changes alone.
bool update_public_address(HostShared& shared, std::string_view address) {
  auto current = shared.current_public_address.lock();
  if (current.poisoned() || *current == address) return false;
  *current = std::string(address);
  return true;
}

std::string public_address(HostShared& shared) {
  auto current = shared.current_public_address.lock();
  if (current.poisoned()) return {};
  return *current;
}

void add_relayed_port(HostShared& shared, std::uint16_t local_port, const IpAddress& client, std::string call) {
  auto table = shared.relay_ports.lock();
  if (table.poisoned()) return;
  // Replaces an entry left under the same port, since the system can reuse local ports.
  table->insert_or_assign(local_port, RelayedPeer{client, std::move(call)});
}

void remove_relayed_port(HostShared& shared, std::uint16_t local_port) {
  auto table = shared.relay_ports.lock();
  if (table.poisoned()) return;
  table->erase(local_port);
}

// Swaps a loopback peer for the client registered under its port and keeps the port number. Peers
// that are not loopback or not in the table come back unchanged.
std::optional<SocketAddress> resolve_relayed_peer(HostShared& shared, const std::optional<SocketAddress>& peer) {
  if (!peer) return std::nullopt;
  if (!is_loopback_peer(peer->ip)) return peer;
  auto table = shared.relay_ports.lock();
  if (table.poisoned()) return peer;
  const auto it = table->find(peer->port);
  if (it == table->end()) return peer;
  IpAddress client = it->second.client;
  if (client.is_v6()) {
    auto v6 = client.to_v6();
    // Clears the scope id, which has meaning only on the machine that assigned it and would make
    // equal addresses compare as different.
    v6.scope_id(0);
    client = v6;
  }
  return SocketAddress{client, peer->port};
}

// Uses the same port lookup as `resolve_relayed_peer`, so it needs the original loopback peer;
// given an already resolved client address it normally finds nothing.
std::optional<std::string> relayed_call(HostShared& shared, const SocketAddress& peer) {
  if (!is_loopback_peer(peer.ip)) return std::nullopt;
  auto table = shared.relay_ports.lock();
  if (table.poisoned()) return std::nullopt;
  const auto it = table->find(peer.port);
  if (it == table->end()) return std::nullopt;
  return it->second.call;
}

}  // namespace quorblend::host
