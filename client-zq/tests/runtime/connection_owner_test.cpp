// The owner of a loopback connection, read from the platform's connection table: on Windows the process
// that made the connection (here this one); elsewhere the platform does not tell.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "runtime_internal.hpp"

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

}  // namespace
