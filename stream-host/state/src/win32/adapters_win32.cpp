// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <vector>

#include "../adapter_call.hpp"

namespace quorblend::host::detail {
namespace {

// GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER
constexpr ULONG kAdapterFlags = 0xE;

// The return after the switch covers a value outside the enumerators; it asks for both families.
ULONG family_code(AddressFamily family) {
  switch (family) {
    case AddressFamily::Unspecified: return AF_UNSPEC;
    case AddressFamily::IPv4: return AF_INET;
    case AddressFamily::IPv6: return AF_INET6;
  }
  return AF_UNSPEC;
}

// Gives nullopt for a null pointer, another family, or a length too short for the family's
// structure, so decode skips the entry instead of reading past its end. The bytes stay in network
// order, which the Asio types also take.
std::optional<IpAddress> ip_of(const SOCKET_ADDRESS& sa) {
  if (!sa.lpSockaddr) return std::nullopt;
  if (sa.lpSockaddr->sa_family == AF_INET && sa.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, sa.lpSockaddr, sizeof in);
    boost::asio::ip::address_v4::bytes_type b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    return boost::asio::ip::address_v4(b);
  }
  if (sa.lpSockaddr->sa_family == AF_INET6 && sa.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa.lpSockaddr, sizeof in6);
    boost::asio::ip::address_v6::bytes_type b{};
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    // The scope id is kept because a link-local address is ambiguous without its interface.
    return boost::asio::ip::address_v6(b, in6.sin6_scope_id);
  }
  return std::nullopt;
}

// Copies everything out, since the records and their lists live in the caller's buffer. System
// order is kept, an adapter with no decodable address still gets an entry, and a null head gives
// an empty list.
AdapterList decode(const IP_ADAPTER_ADDRESSES* first) {
  AdapterList out;
  for (const IP_ADAPTER_ADDRESSES* a = first; a; a = a->Next) {
    NetworkAdapter adapter;
    adapter.oper_status = static_cast<std::uint32_t>(a->OperStatus);
    adapter.if_type = a->IfType;
    // Caps the copy at the size of the fixed PhysicalAddress array.
    const ULONG mac_len = std::min<ULONG>(a->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
    adapter.physical_address.assign(a->PhysicalAddress, a->PhysicalAddress + mac_len);
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u; u = u->Next) {
      const auto ip = ip_of(u->Address);
      if (!ip) continue;
      UnicastAddress addr;
      addr.address = *ip;
      addr.prefix_origin = static_cast<std::uint32_t>(u->PrefixOrigin);
      addr.suffix_origin = static_cast<std::uint32_t>(u->SuffixOrigin);
      addr.dad_state = static_cast<std::uint32_t>(u->DadState);
      addr.valid_lifetime = u->ValidLifetime;
      addr.preferred_lifetime = u->PreferredLifetime;
      adapter.unicast.push_back(std::move(addr));
    }
    out.push_back(std::move(adapter));
  }
  return out;
}

}  // namespace

// Makes one system call and leaves retries to the caller. Zero buffer_bytes passes a null pointer,
// which makes it a size query. Otherwise size_passed must not exceed the storage, which is rounded
// up to whole units: 20 bytes become 3 units, or 24 bytes.
AdapterCallResult call_adapter_list(AddressFamily family, std::size_t buffer_bytes, std::uint32_t size_passed) {
  AdapterCallResult r;
  // 8-byte units keep the records the system writes aligned.
  std::vector<std::uint64_t> buffer((buffer_bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
  auto* records = buffer_bytes ? reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()) : nullptr;
  ULONG size = size_passed;
  r.code = GetAdaptersAddresses(family_code(family), kAdapterFlags, nullptr, records, &size);
  // Stored whatever the code is, because a call that found too little room reports the needed size
  // here.
  r.reported_size = size;
  // Must run while the buffer is alive. A size query that succeeds has no records to decode.
  if (r.code == NO_ERROR && records) r.adapters = decode(records);
  return r;
}

}  // namespace quorblend::host::detail
