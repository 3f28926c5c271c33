#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <numeric>
#include <vector>

#ifdef __linux__
#include <sys/socket.h>
#endif

#include "stream_host/transport/send_retry.hpp"
#include "support/udp_receive.hpp"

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

// A socket whose batched sends answer from a script: each entry takes that many datagrams from the
// front, then reports the error (if any) for the next one. Records where each call started.
class BatchScriptedSocket final : public MediaSocket {
 public:
  struct Answer {
    std::size_t take;
    std::optional<SendErrorKind> error;
  };
  explicit BatchScriptedSocket(std::vector<Answer> script) : script_(std::move(script)) {}
  std::expected<std::size_t, SendError> try_send_to(std::span<const std::uint8_t> d, const UdpEndpoint&) override {
    return d.size();
  }
  BatchSent try_send_many(std::span<const std::span<const std::uint8_t>> datagrams, const UdpEndpoint&) override {
    starts.push_back(offered_ - datagrams.size());
    const Answer a = next_ < script_.size() ? script_[next_++] : Answer{datagrams.size(), std::nullopt};
    BatchSent out;
    out.datagrams = std::min(a.take, datagrams.size());
    for (std::size_t i = 0; i < out.datagrams; ++i) out.bytes += datagrams[i].size();
    if (a.error) out.error = SendError{*a.error, 11};
    return out;
  }
  std::size_t offered_ = 0;  // the length of the whole list, so a call's start can be told
  std::vector<std::size_t> starts;

 private:
  std::vector<Answer> script_;
  std::size_t next_ = 0;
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

// The list goes to the socket as runs; the datagram a run stopped at is retried or dropped alone, and
// the next run starts after it.
TEST(SendWithRetry, batched_runs_retry_and_drop_only_the_datagram_they_stopped_at) {
  using K = SendErrorKind;
  struct Case {
    std::vector<BatchScriptedSocket::Answer> script;
    std::vector<std::size_t> starts;
    std::uint64_t bytes, dropped;
  };
  const std::vector<Case> cases = {
      {{}, {0}, 600, 0},                                                 // all in one run
      {{{3, K::WouldBlock}}, {0, 3}, 600, 0},                            // a wait, then the rest
      {{{2, K::Other}}, {0, 3}, 500, 1},                                 // datagram 2 dropped at once
      {{{0, K::AddressNotAvailable}, {1, K::WouldBlock}}, {0, 1, 2}, 500, 1},
      {{{4, K::WouldBlock}, {0, K::WouldBlock}, {2, std::nullopt}}, {0, 4, 4}, 600, 0},
  };
  for (const Case& c : cases) {
    auto socket = std::make_shared<BatchScriptedSocket>(c.script);
    MediaSockets sockets{socket, nullptr};
    const std::vector<std::vector<std::uint8_t>> datagrams(6, std::vector<std::uint8_t>(100));
    socket->offered_ = datagrams.size();
    const SendTotals totals = send_datagrams_with_retry(sockets, UdpEndpoint(make_address("127.0.0.1"), 9), views(datagrams));
    EXPECT_EQ(socket->starts, c.starts);
    EXPECT_EQ(totals.bytes_sent, c.bytes);
    EXPECT_EQ(totals.dropped, c.dropped);
  }
  // A datagram that never goes is tried 51 times, and only it: the one after it goes in the next run.
  std::vector<BatchScriptedSocket::Answer> stuck(51, {0, K::WouldBlock});
  stuck.front() = {1, K::WouldBlock};
  auto socket = std::make_shared<BatchScriptedSocket>(stuck);
  const std::vector<std::vector<std::uint8_t>> three(3, std::vector<std::uint8_t>(10));
  socket->offered_ = three.size();
  const SendTotals totals =
      send_datagrams_with_retry(MediaSockets{socket, nullptr}, UdpEndpoint(make_address("127.0.0.1"), 9), views(three));
  EXPECT_EQ(totals.dropped, 1u);
  EXPECT_EQ(totals.bytes_sent, 20u);
  ASSERT_EQ(socket->starts.size(), 52u);
  EXPECT_EQ(socket->starts.back(), 2u);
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

std::vector<std::vector<std::uint8_t>> numbered(const std::vector<std::size_t>& sizes) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    out.emplace_back(sizes[i]);
    for (std::size_t b = 0; b < sizes[i]; ++b) out.back()[b] = static_cast<std::uint8_t>(i * 7 + b);
  }
  return out;
}

// The system sockets' batched sends on loopback: runs of equal-size datagrams, a short last one, mixed
// sizes, and more than one segmented message can carry. What arrives is what was handed over, in order.
TEST(BatchedSend, arrives_byte_for_byte_in_order_on_loopback) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::uint64_t linux_calls, linux_segmented;  // with the kernel's segmentation offload
  };
  std::vector<std::size_t> seventy(70, 1072);
  std::vector<std::size_t> short_last(8, 1072);
  short_last.push_back(400);
  const std::vector<Case> cases = {
      {"24 equal", std::vector<std::size_t>(24, 1072), 1, 1},
      {"8 and a short last", short_last, 1, 1},
      {"mixed", {100, 200, 200, 200, 50, 1500, 1500}, 1, 2},
      {"70 equal", seventy, 1, 2},  // 60 fit in 65,000 bytes, then 10
      {"one", {1072}, 1, 0},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket receiver(io, UdpEndpoint(make_address("127.0.0.1"), 0));
    receiver.set_option(boost::asio::socket_base::receive_buffer_size(1 << 20));
    auto sender = std::make_shared<AsioMediaSocket>(boost::asio::ip::udp::socket(io, UdpEndpoint(make_address("127.0.0.1"), 0)));
    const auto datagrams = numbered(c.sizes);
    const SendTotals totals =
        send_datagrams_with_retry(MediaSockets{sender, nullptr}, receiver.local_endpoint(), views(datagrams));
    EXPECT_EQ(totals.dropped, 0u) << c.name;
    EXPECT_EQ(totals.bytes_sent, std::accumulate(c.sizes.begin(), c.sizes.end(), std::uint64_t{0})) << c.name;
    EXPECT_EQ(test::receive_datagrams(io, receiver, datagrams.size()), datagrams) << c.name;
    const UdpBatchCounters& counters = sender->batch_counters();
    EXPECT_EQ(counters.datagrams.load(), datagrams.size()) << c.name;
#ifdef __linux__
    EXPECT_EQ(counters.calls.load(), c.linux_calls) << c.name;
    EXPECT_EQ(counters.segmented_messages.load(), c.linux_segmented) << c.name;
#else
    // Wine's sockets do not know the segment-size option: one call per datagram.
    std::printf("%s: %llu calls, %llu segmented\n", c.name, static_cast<unsigned long long>(counters.calls.load()),
                static_cast<unsigned long long>(counters.segmented_messages.load()));
#endif
  }
}

#ifdef __linux__
// A socket with UDP checksums turned off: the kernel refuses a segmented message (EINVAL) that it would
// send unsegmented. The refused run goes again as plain messages in the same call, and the socket stays
// on plain messages.
TEST(BatchedSend, a_refused_segmentation_sends_the_same_datagrams_unsegmented) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket receiver(io, UdpEndpoint(make_address("127.0.0.1"), 0));
  boost::asio::ip::udp::socket out(io, UdpEndpoint(make_address("127.0.0.1"), 0));
  const int one = 1;
  ASSERT_EQ(setsockopt(out.native_handle(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
  auto sender = std::make_shared<AsioMediaSocket>(std::move(out));
  const auto datagrams = numbered(std::vector<std::size_t>(16, 1072));
  const auto all = views(datagrams);
  for (int round = 0; round < 2; ++round) {
    const SendTotals totals = send_datagrams_with_retry(MediaSockets{sender, nullptr}, receiver.local_endpoint(), all);
    EXPECT_EQ(totals.dropped, 0u);
    EXPECT_EQ(totals.bytes_sent, 16u * 1072);
    EXPECT_EQ(test::receive_datagrams(io, receiver, datagrams.size()), datagrams);
  }
  // The refused call, the plain one after it, and the second round's plain one.
  EXPECT_EQ(sender->batch_counters().calls.load(), 3u);
  EXPECT_EQ(sender->batch_counters().segmented_messages.load(), 0u);
}
#endif

}  // namespace
}  // namespace quorblend::host
