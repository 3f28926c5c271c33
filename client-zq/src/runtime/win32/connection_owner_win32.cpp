// Which process owns the other end of a loopback connection to our USB/IP server: the TCP table with
// owning process ids (GetExtendedTcpTable), the row whose local end is the peer's and whose remote end
// is ours. The table is read twice at most: a first call sizes the buffer, and a table that grew in
// between gets one more try.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "../runtime_internal.hpp"

namespace quorblend::zq {
namespace {

std::optional<std::uint32_t> owner_of(const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::endpoint& local) {
  if (!peer.address().is_v4() || !local.address().is_v4()) return std::nullopt;
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 3 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size);
    result = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                   TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (result != NO_ERROR || buffer.size() < sizeof(DWORD)) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  // The table holds addresses and ports in network order, ports in the low 16 bits.
  const DWORD peer_addr = ::htonl(peer.address().to_v4().to_uint());
  const DWORD local_addr = ::htonl(local.address().to_v4().to_uint());
  const DWORD peer_port = ::htons(peer.port());
  const DWORD local_port = ::htons(local.port());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (row.dwLocalAddr == peer_addr && (row.dwLocalPort & 0xFFFF) == peer_port && row.dwRemoteAddr == local_addr &&
        (row.dwRemotePort & 0xFFFF) == local_port) {
      return static_cast<std::uint32_t>(row.dwOwningPid);
    }
  }
  return std::nullopt;
}

}  // namespace

ConnectionOwnerLookup platform_connection_owner() { return owner_of; }

}  // namespace quorblend::zq
