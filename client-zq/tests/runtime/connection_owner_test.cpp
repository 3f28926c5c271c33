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
  EXPECT_TRUE(import_owner_allowed(owner, static_cast<std::uint32_t>(::GetCurrentProcessId())));
  // Ends that belong to no connection: nothing.
  EXPECT_EQ(lookup(served.local_endpoint(), served.local_endpoint()), std::nullopt);
#else
  EXPECT_FALSE(lookup);
#endif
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
