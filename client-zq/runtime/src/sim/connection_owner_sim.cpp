// Which process owns the other end of a loopback connection to our USB/IP server, on the simulated PC:
// the kernel's IPv4 TCP table (/proc/net/tcp) gives the established row whose local end is the peer's
// and whose remote end is ours, with its socket's inode; the process whose descriptors hold that socket
// owns it. No driver connects from the kernel here, and every row names its socket.
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "../runtime_internal.hpp"

namespace quorblend::zq {
namespace {

constexpr std::string_view kEstablished = "01";

// "0100007F:1F90": the address as the kernel's 32-bit value in this machine's order, then the port.
std::optional<asio::ip::tcp::endpoint> endpoint_of(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon != 8 || text.size() != 13) return std::nullopt;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  if (std::from_chars(text.data(), text.data() + 8, address, 16).ptr != text.data() + 8) return std::nullopt;
  if (std::from_chars(text.data() + 9, text.data() + 13, port, 16).ptr != text.data() + 13) return std::nullopt;
  // The value as it lies in memory is the address in network order.
  asio::ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), &address, 4);
  return asio::ip::tcp::endpoint(asio::ip::address_v4(bytes), port);
}

// The one process whose descriptors hold the socket; nothing when none or more than one does (a socket
// shared across processes names no single owner).
std::optional<std::uint32_t> process_holding(std::string_view inode) {
  const std::string target = "socket:[" + std::string(inode) + "]";
  std::optional<std::uint32_t> found;
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    std::uint32_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec).native() != target) continue;
      if (found && *found != pid) return std::nullopt;
      found = pid;
      break;
    }
  }
  return found;
}

std::optional<std::uint32_t> owner_of(const asio::ip::tcp::endpoint& peer, const asio::ip::tcp::endpoint& local) {
  if (!peer.address().is_v4() || !local.address().is_v4()) return std::nullopt;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode)) {
      continue;
    }
    const auto row_local = endpoint_of(local_text);
    const auto row_remote = endpoint_of(remote_text);
    if (!row_local || !row_remote || *row_local != peer || *row_remote != local) continue;
    TcpConnectionRow row{*row_local, *row_remote, state == kEstablished, 0};
    if (!row.established) continue;  // owner_from_rows would pass it over too
    const auto owner = process_holding(inode);
    if (!owner) return std::nullopt;
    row.owner = *owner;
    return owner_from_rows({row}, peer, local);
  }
  return std::nullopt;
}

}  // namespace

ConnectionOwnerLookup platform_connection_owner() { return owner_of; }

ImportOwners platform_import_owners() { return ImportOwners{}; }

}  // namespace quorblend::zq
