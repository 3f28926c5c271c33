// The owner of a loopback connection, read from the platform's connection table: on Windows the process
// that made the connection (here this one); elsewhere the platform does not tell. And the USB/IP
// listener's hold on its port against another socket that asks to share it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#endif

#include "link_test_support.hpp"
#include "runtime_internal.hpp"
#include "zq/pads/usbip_attach.hpp"

namespace {

using namespace quorblend::zq;
using boost::asio::ip::tcp;

TEST(ConnectionOwner, a_loopback_connection_is_owned_by_the_process_that_made_it) {
  const ConnectionOwnerLookup lookup = platform_connection_owner();
#if defined(_WIN32)
  ASSERT_TRUE(lookup);
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket served = acceptor.accept();
  // As the server sees it: the peer's end, then its own. The row is found; its owner is this process
  // where the table names owners (Windows), 0 where it names none (Wine).
  const auto owner = lookup(served.remote_endpoint(), served.local_endpoint());
  ASSERT_TRUE(owner.has_value());
  if (*owner != 0) {
    EXPECT_EQ(*owner, static_cast<std::uint32_t>(::GetCurrentProcessId()));
  }
  EXPECT_TRUE(import_owner_allowed(owner, static_cast<std::uint32_t>(::GetCurrentProcessId()), platform_import_owners()));
  // Ends that belong to no connection: nothing.
  EXPECT_EQ(lookup(served.local_endpoint(), served.local_endpoint()), std::nullopt);
  // The driver's connections show System; a row without an owner passes only where every row lacks one.
  const ImportOwners owners = platform_import_owners();
  EXPECT_EQ(owners.driver, kSystemProcessId);
  EXPECT_EQ(owners.table_names_no_owners, *owner == 0);
  EXPECT_FALSE(import_owner_allowed(0, static_cast<std::uint32_t>(::GetCurrentProcessId()), ImportOwners{kSystemProcessId, false}));
#else
  ASSERT_TRUE(lookup);
#endif
}

// A phone that comes back: the next session's server listens on the same fixed port although the last
// one accepted connections and closed them first (their ends linger for minutes, and Windows does not let
// a socket that wants the port for exclusive use bind it meanwhile). The runtime keeps its listener.
TEST(UsbipListener, the_next_session_serves_on_the_same_port_while_the_last_ones_connections_linger) {
  linktest::StoreFolder folder;
  UsbipEnvironment saved = usbip_environment();
  usbip_environment().fixed_paths = {folder.path() / "no-usbip.exe"};
  usbip_environment().read_process_path = false;
  usbip_environment().path_variable = "";
  boost::asio::io_context io;
  auto bus = std::make_shared<UiBus>(io.get_executor(), true);
  auto keep = std::make_shared<UsbipListenerSlot>();
  std::uint16_t port = 0;
  for (int session = 0; session < 3; ++session) {
    auto opened = linktest::run_bounded(io, open_export(port, bus, {}, keep));
    ASSERT_TRUE(opened.has_value()) << session;
    ASSERT_TRUE(opened->has_value()) << session << ": " << opened->error().chain();
    UsbipExport& server = **opened;
    if (session == 0) port = server.server_port;
    EXPECT_EQ(server.server_port, port);
    // A connection served and closed by the server first: its end lingers on the server's side.
    for (int i = 0; i < 2; ++i) {
      tcp::socket client(io);
      client.connect({boost::asio::ip::address_v4::loopback(), port});
      tcp::socket served = server.listener.accept();
      served.shutdown(tcp::socket::shutdown_both);
      served.close();
      char byte = 0;
      boost::system::error_code ec;
      (void)client.read_some(boost::asio::buffer(&byte, 1), ec);
      EXPECT_EQ(ec, boost::asio::error::eof);
    }
    opened.reset();  // the session's end
  }
  usbip_environment() = saved;
}

#if defined(_WIN32)
// Another program's socket that asks to share the port (SO_REUSEADDR): Windows lets it bind a port whose
// listener set SO_REUSEADDR and then hands it connections meant for us, but never one whose listener
// holds the port for exclusive use. Wine refuses that bind (WSAEACCES) even beside a listener that set
// only SO_REUSEADDR, so there the option read back is what tells the two apart; on Windows the bind does.
TEST(UsbipListener, another_socket_asking_to_share_cannot_bind_the_port_while_we_listen) {
  linktest::StoreFolder folder;
  UsbipEnvironment saved = usbip_environment();
  usbip_environment().fixed_paths = {folder.path() / "no-usbip.exe"};
  usbip_environment().read_process_path = false;
  usbip_environment().path_variable = "";
  boost::asio::io_context io;
  auto bus = std::make_shared<UiBus>(io.get_executor(), true);
  auto opened = linktest::run_bounded(io, open_export(0, bus));
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->has_value()) << opened->error().chain();
  UsbipExport& server = **opened;

  BOOL exclusive = FALSE;
  int size = sizeof exclusive;
  ASSERT_EQ(::getsockopt(server.listener.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         reinterpret_cast<char*>(&exclusive), &size),
            0);
  EXPECT_TRUE(exclusive);

  // The bind another program would try: refused while we listen.
  const auto try_share = [](std::uint16_t port) {
    const SOCKET other = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(other, INVALID_SOCKET);
    BOOL reuse = TRUE;
    EXPECT_EQ(::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse), 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = ::htons(port);
    at.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(other, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    const int error = bound ? 0 : ::WSAGetLastError();
    ::closesocket(other);
    return std::pair{bound, error};
  };
  const auto [bound, error] = try_share(server.server_port);
  EXPECT_FALSE(bound);
  EXPECT_TRUE(error == WSAEACCES || error == WSAEADDRINUSE) << error;

  usbip_environment() = saved;
}
#endif

}  // namespace
