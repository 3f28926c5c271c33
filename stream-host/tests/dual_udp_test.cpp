/*
 * Exercises a UDP endpoint that pairs an IPv4 socket with an optional IPv6 one on the same port
 * number, using real loopback sockets. The fixture binds the IPv4 side to a port picked by the
 * system, then hands it over to gain its companion; a failed second bind shows up as a warning,
 * not as an error. Tests send through the endpoint and read at plain peer sockets, or the reverse,
 * with the awaitable calls run on the fixture's io_context. The source port a peer sees proves
 * that a datagram left from the endpoint.
 */
#include "stream_host/transport/dual_udp.hpp"

#include <gtest/gtest.h>

#include "run_awaitable.hpp"

namespace quorblend::host {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

const auto kLoop4 = asio::ip::make_address("127.0.0.1");
const auto kLoop6 = asio::ip::make_address("::1");

using qbtest::run_awaitable;

struct DualFixture : ::testing::Test {
  // Each test's sockets are locals, so they are destroyed before this context, which has to
  // outlive them.
  asio::io_context io;

  // Port 0 lets the system choose a free port, so tests don't collide. The socket is moved into
  // the endpoint, and without an IPv6 address no companion is attempted.
  SharedUdpSocket make(bool with_v6, std::vector<std::string>& warnings) {
    auto v4 = bind_udp_once(io.get_executor(), UdpEndpoint(kLoop4, 0));
    EXPECT_TRUE(v4.has_value());
    return add_companion_socket(std::move(*v4), "vídeo", warnings,
                                with_v6 ? std::optional<IpAddress>(kLoop6) : std::nullopt);
  }
};

TEST_F(DualFixture, v4_mapped_destination_leaves_from_the_ipv4_socket) {
  std::vector<std::string> warnings;
  auto dual = make(false, warnings);
  udp::socket peer(io, UdpEndpoint(kLoop4, 0));
  const auto mapped = UdpEndpoint(asio::ip::make_address("::ffff:127.0.0.1"), peer.local_endpoint().port());
  const std::uint8_t msg[] = {'h', 'i'};
  ASSERT_TRUE(dual->send_to_any_family(mapped, msg).has_value());
  std::uint8_t buf[8];
  UdpEndpoint from;
  const auto n = peer.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(from.port(), *dual->local_port());
}

TEST_F(DualFixture, plain_ipv6_destination_without_second_socket_fails) {
  std::vector<std::string> warnings;
  auto dual = make(false, warnings);
  const std::uint8_t msg[] = {1};
  auto r = dual->send_to_any_family(UdpEndpoint(kLoop6, 9), msg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "este host no escucha en IPv6");
  EXPECT_EQ(r.error().kind, StreamErrorKind::NoIpv6);
}

TEST_F(DualFixture, both_families_keep_being_received) {
  std::vector<std::string> warnings;
  auto dual = make(true, warnings);
  // The streamed warnings[0] is evaluated only when the assertion fails, so an empty list is never
  // indexed.
  ASSERT_TRUE(warnings.empty()) << warnings[0];
  ASSERT_TRUE(dual->has_ipv6());
  const auto port = *dual->local_port();
  udp::socket c4(io, UdpEndpoint(kLoop4, 0));
  udp::socket c6(io, UdpEndpoint(kLoop6, 0));
  int got4 = 0, got6 = 0;
  // All 40 datagrams are queued before the first read, so both sockets have data waiting at once.
  // Waiting on two sockets must not discard what the other one holds, or the totals could not come
  // out as 20 and 20.
  for (int round = 0; round < 20; ++round) {
    const std::uint8_t m[] = {4};
    c4.send_to(asio::buffer(m), UdpEndpoint(kLoop4, port));
    c6.send_to(asio::buffer(m), UdpEndpoint(kLoop6, port));
  }
  std::uint8_t buf[64];
  // Which family comes first is left open; just the totals matter.
  for (int i = 0; i < 40; ++i) {
    auto r = run_awaitable(io, dual->recv_from_both(buf));
    ASSERT_TRUE(r.has_value());
    (r->sender.address().is_v4() ? got4 : got6)++;
  }
  EXPECT_EQ(got4, 20);
  EXPECT_EQ(got6, 20);
}

TEST_F(DualFixture, reply_to_ipv6_client_leaves_from_the_ipv6_socket) {
  std::vector<std::string> warnings;
  auto dual = make(true, warnings);
  udp::socket c6(io, UdpEndpoint(kLoop6, 0));
  const std::uint8_t m[] = {6};
  ASSERT_TRUE(dual->send_to_any_family(c6.local_endpoint(), m).has_value());
  std::uint8_t buf[8];
  UdpEndpoint from;
  c6.receive_from(asio::buffer(buf), from);
  // The IPv6 socket shares the IPv4 port number, so an IPv6 client gets its reply from the port it
  // would have written to.
  EXPECT_EQ(from.port(), *dual->local_port());
}

TEST_F(DualFixture, too_long_datagram_is_marked_truncated) {
  std::vector<std::string> warnings;
  auto dual = make(false, warnings);
  udp::socket c4(io, UdpEndpoint(kLoop4, 0));
  std::vector<std::uint8_t> big(100, 0xAB);
  c4.send_to(asio::buffer(big), UdpEndpoint(kLoop4, *dual->local_port()));
  // At 16 bytes, this buffer is far too short for the 100-byte datagram.
  std::uint8_t buf[16];
  auto r = run_awaitable(io, dual->recv_from_both(buf));
  ASSERT_TRUE(r.has_value());
#ifdef _WIN32
  // Windows (and Wine) cut or empty the datagram without saying so; the caller's spare byte tells.
  EXPECT_TRUE(r->truncated || r->length <= sizeof buf);
#else
  EXPECT_TRUE(r->truncated);
#endif
  // The socket goes on working after it.
  const std::uint8_t small[] = {1, 2, 3};
  // The 84 bytes that did not fit must be gone: the next read has to return these 3 bytes, not the
  // rest of the long datagram.
  c4.send_to(asio::buffer(small), UdpEndpoint(kLoop4, *dual->local_port()));
  auto next = run_awaitable(io, dual->recv_from_both(buf));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->length, 3u);
  EXPECT_FALSE(next->truncated);
}

TEST_F(DualFixture, media_senders_reach_both_families_through_the_endpoint) {
  std::vector<std::string> warnings;
  auto dual = make(true, warnings);
  // The two views send through the endpoint's own sockets, which the source port checks below
  // confirm. Without a companion the v6 view is null, so callers have to test it.
  const MediaSockets views = media_sockets_of(dual);
  ASSERT_TRUE(views.v4 && views.v6);
  udp::socket c4(io, UdpEndpoint(kLoop4, 0));
  udp::socket c6(io, UdpEndpoint(kLoop6, 0));
  const std::uint8_t m[] = {7, 7};
  ASSERT_TRUE(views.v4->try_send_to(m, c4.local_endpoint()).has_value());
  ASSERT_TRUE(views.v6->try_send_to(m, c6.local_endpoint()).has_value());
  std::uint8_t buf[8];
  UdpEndpoint from;
  EXPECT_EQ(c4.receive_from(asio::buffer(buf), from), 2u);
  EXPECT_EQ(from.port(), *dual->local_port());
  EXPECT_EQ(c6.receive_from(asio::buffer(buf), from), 2u);
  EXPECT_EQ(from.port(), *dual->local_port());
  std::vector<std::string> none;
  EXPECT_EQ(media_sockets_of(make(false, none)).v6, nullptr);
}

TEST_F(DualFixture, taken_second_port_leaves_ipv4_only_with_one_warning) {
  // Someone else holds the IPv6 side of the port our IPv4 socket gets.
  auto v4 = bind_udp_once(io.get_executor(), UdpEndpoint(kLoop4, 0));
  ASSERT_TRUE(v4.has_value());
  const auto port = v4->local_endpoint().port();
  // This has to be bound before the companion is added and stay in scope, since it is what makes
  // the second bind fail.
  auto squatter = bind_udp_once(io.get_executor(), UdpEndpoint(kLoop6, port));
  ASSERT_TRUE(squatter.has_value());
  std::vector<std::string> warnings;
  auto dual = add_companion_socket(std::move(*v4), "audio", warnings, kLoop6);
  EXPECT_FALSE(dual->has_ipv6());
  // Asserting the count first keeps warnings[0] valid. The label passed in opens the text, and
  // what stands between the parentheses is not checked.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("audio (")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(")"));
}

TEST_F(DualFixture, bind_retry_gives_up_with_address_in_use_after_12_tries) {
  auto holder = bind_udp_once(io.get_executor(), UdpEndpoint(kLoop4, 0));
  ASSERT_TRUE(holder.has_value());
  // The holder stays open for the whole test, so no try can succeed.
  const auto taken = holder->local_endpoint();
  const auto start = std::chrono::steady_clock::now();
  auto r = run_awaitable(io, bind_udp_with_retry(taken, 10ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, asio::error::address_in_use);
  // Eleven waits of 10 ms would come to about 110 ms and fall short. There is just a lower bound,
  // so a slow machine does not fail the test.
  EXPECT_GE(took, 120ms);  // 12 waits, also after the last failure
}

}  // namespace
}  // namespace quorblend::host
