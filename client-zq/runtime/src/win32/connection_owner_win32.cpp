// Which process owns the other end of a loopback connection to our USB/IP server: the TCP table with
// owning process ids (GetExtendedTcpTable), the established row whose local end is the peer's and whose
// remote end is ours. A first call sizes the buffer; a table that grew in between gets a few more tries,
// each with room to spare.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <vector>

#include "../runtime_internal.hpp"

namespace quorblend::zq {
namespace {

asio::ip::tcp::endpoint endpoint_of(DWORD address, DWORD port) {
  // Addresses and ports in network order, ports in the low 16 bits.
  return {asio::ip::address_v4(::ntohl(address)), ::ntohs(static_cast<u_short>(port & 0xFFFF))};
}

std::optional<std::uint32_t> owner_of(const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::endpoint& local) {
  if (!peer.address().is_v4() || !local.address().is_v4()) return std::nullopt;
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 8 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    // Room for rows that appear between the sizing call and the read: on a busy machine the table
    // grows between any two calls, and a buffer of exactly the last size is short again.
    if (attempt > 0) size += size / 4 + 64 * sizeof(MIB_TCPROW_OWNER_PID);
    buffer.resize(size);
    result = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                   TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (result != NO_ERROR || buffer.size() < sizeof(DWORD)) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  std::vector<TcpConnectionRow> rows;
  rows.reserve(table->dwNumEntries);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    rows.push_back({endpoint_of(row.dwLocalAddr, row.dwLocalPort), endpoint_of(row.dwRemoteAddr, row.dwRemotePort),
                    row.dwState == MIB_TCP_STATE_ESTAB, static_cast<std::uint32_t>(row.dwOwningPid)});
  }
  return owner_from_rows(rows, peer, local);
}

// Wine's ntdll exports its version; Windows' does not.
bool running_under_wine() {
  static const bool wine = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace

ConnectionOwnerLookup platform_connection_owner() { return owner_of; }

ImportOwners platform_import_owners() { return ImportOwners{kSystemProcessId, running_under_wine()}; }

}  // namespace quorblend::zq
