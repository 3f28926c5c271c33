#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <vector>

#include "stream_host/transport/send_retry.hpp"

namespace quorblend::host {
namespace {

using boost::asio::ip::make_address;

// A socket that answers from a script and records every attempt.
class ScriptedSocket final : public MediaSocket {
 public:
  explicit ScriptedSocket(std::vector<SendErrorKind> script = {}, bool repeat_last = false)
      : script_(std::move(script)), repeat_last_(repeat_last) {}
  std::expected<std::size_t, SendError> try_send_to(std::span<const std::uint8_t> d, const UdpEndpoint& to) override {
    attempts.push_back(to);
    std::optional<SendErrorKind> answer;
    if (next_ < script_.size()) {
      answer = script_[next_++];
    } else if (repeat_last_ && !script_.empty()) {
      answer = script_.back();
    }
    if (answer) return std::unexpected(SendError{*answer, 11});
    return d.size();
  }
  std::vector<UdpEndpoint> attempts;

 private:
  std::vector<SendErrorKind> script_;
  std::size_t next_ = 0;
  bool repeat_last_;
};

std::vector<ConstByteSpan> views(const std::vector<std::vector<std::uint8_t>>& v) { return {v.begin(), v.end()}; }

TEST(SendWithRetry, an_unwritable_socket_costs_fifty_waits_per_datagram) {
  auto socket = std::make_shared<ScriptedSocket>(std::vector{SendErrorKind::WouldBlock}, true);
  MediaSockets sockets{socket, nullptr};
  const std::vector<std::vector<std::uint8_t>> datagrams(3, std::vector<std::uint8_t>(100));
  const auto start = std::chrono::steady_clock::now();
  const SendTotals totals = send_datagrams_with_retry(sockets, UdpEndpoint(make_address("127.0.0.1"), 9), views(datagrams));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(totals.bytes_sent, 0u);
  EXPECT_EQ(totals.dropped, 3u);
  EXPECT_EQ(socket->attempts.size(), 3u * 51);  // the first try and 50 retries each
  EXPECT_GE(elapsed, 3 * 50 * std::chrono::microseconds(200));
}

TEST(SendWithRetry, answers_by_error_kind) {
  struct Case {
    std::vector<SendErrorKind> script;
    std::size_t attempts;
    std::uint64_t bytes, dropped;
  };
  const std::vector<Case> cases = {
      {{}, 2, 200, 0},
      {{SendErrorKind::WouldBlock, SendErrorKind::WouldBlock}, 4, 200, 0},  // two waits, then out
      {{SendErrorKind::Other}, 2, 100, 1},                                   // dropped at once
      {{SendErrorKind::AddressNotAvailable}, 2, 100, 1},
  };
  for (const Case& c : cases) {
    auto socket = std::make_shared<ScriptedSocket>(c.script);
    MediaSockets sockets{socket, nullptr};
    const std::vector<std::vector<std::uint8_t>> datagrams(2, std::vector<std::uint8_t>(100));
    const SendTotals totals = send_datagrams_with_retry(sockets, UdpEndpoint(make_address("127.0.0.1"), 9), views(datagrams));
    EXPECT_EQ(socket->attempts.size(), c.attempts);
    EXPECT_EQ(totals.bytes_sent, c.bytes);
    EXPECT_EQ(totals.dropped, c.dropped);
  }
}

TEST(SendWithRetry, chooses_the_socket_by_address_family) {
  auto v4 = std::make_shared<ScriptedSocket>();
  auto v6 = std::make_shared<ScriptedSocket>();
  const std::vector<std::vector<std::uint8_t>> one(1, std::vector<std::uint8_t>(10));

  MediaSockets both{v4, v6};
  send_datagrams_with_retry(both, UdpEndpoint(make_address("::ffff:192.0.2.7"), 47998), views(one));
  ASSERT_EQ(v4->attempts.size(), 1u);
  EXPECT_EQ(v4->attempts[0], UdpEndpoint(make_address("192.0.2.7"), 47998));
  send_datagrams_with_retry(both, UdpEndpoint(make_address("2001:db8::1"), 47998), views(one));
  ASSERT_EQ(v6->attempts.size(), 1u);
  EXPECT_EQ(v6->attempts[0], UdpEndpoint(make_address("2001:db8::1"), 47998));

  // No IPv6 socket: every datagram dropped, nothing tried, no waiting.
  MediaSockets v4_only{v4, nullptr};
  const std::vector<std::vector<std::uint8_t>> three(3, std::vector<std::uint8_t>(10));
  const auto start = std::chrono::steady_clock::now();
  const SendTotals totals = send_datagrams_with_retry(v4_only, UdpEndpoint(make_address("2001:db8::1"), 1), views(three));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
  EXPECT_EQ(totals.dropped, 3u);
  EXPECT_EQ(totals.bytes_sent, 0u);
  EXPECT_EQ(v4->attempts.size(), 1u);

  const SendTotals empty = send_datagrams_with_retry(both, UdpEndpoint(make_address("127.0.0.1"), 1), {});
  EXPECT_EQ(empty.bytes_sent, 0u);
  EXPECT_EQ(empty.dropped, 0u);
}

TEST(SendWithRetry, sends_on_loopback_through_a_plain_udp_socket) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket receiver(io, UdpEndpoint(make_address("127.0.0.1"), 0));
  boost::asio::ip::udp::socket sender(io, UdpEndpoint(make_address("127.0.0.1"), 0));
  MediaSockets sockets{std::make_shared<AsioMediaSocket>(std::move(sender)), nullptr};
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::uint8_t i = 0; i < 5; ++i) datagrams.emplace_back(1040, i);
  const SendTotals totals = send_datagrams_with_retry(sockets, receiver.local_endpoint(), views(datagrams));
  EXPECT_EQ(totals.bytes_sent, 5u * 1040);
  EXPECT_EQ(totals.dropped, 0u);
  for (std::uint8_t i = 0; i < 5; ++i) {
    std::vector<std::uint8_t> buf(2000);
    UdpEndpoint from;
    const std::size_t n = receiver.receive_from(boost::asio::buffer(buf), from);
    EXPECT_EQ(n, 1040u);
    EXPECT_EQ(buf[0], i);
  }
}

}  // namespace
}  // namespace quorblend::host
