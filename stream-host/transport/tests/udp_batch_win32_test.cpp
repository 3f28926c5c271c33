// The Windows batched send's Winsock calls, made against recording fakes that hold the documented
// contract of UDP_SEND_MSG_SIZE: the socket is asked once whether it knows the option; a run of
// equal-size datagrams is one WSASendMsg whose control message (IPPROTO_UDP, UDP_SEND_MSG_SIZE, a
// DWORD) carries the segment size; a datagram of another size goes in a call of its own without it;
// where the option is unknown or refused every datagram goes alone; Winsock's errors reach the sender
// as its error kinds.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "udp_batch.hpp"
#include "udp_batch_calls.hpp"

#ifndef UDP_SEND_MSG_SIZE
#define UDP_SEND_MSG_SIZE 2
#endif

namespace quorblend::host {
namespace {

struct SentMessage {
  std::vector<std::size_t> buffers;  // lengths
  DWORD segment = 0;                 // 0: no control message
  std::vector<std::uint8_t> bytes;   // the buffers' contents, in order
  std::string to;
};

struct FakeWinsock {
  int probes = 0;
  int probe_error = 0;          // 0: the option is known
  std::deque<int> send_errors;  // one per call from the front; 0 sends
  std::vector<SentMessage> sent;
  int last_error = 0;
};
FakeWinsock* g_fake = nullptr;

int WSAAPI fake_getsockopt(SOCKET, int level, int option, char* value, int* len) {
  g_fake->probes += 1;
  EXPECT_EQ(level, IPPROTO_UDP);
  EXPECT_EQ(option, UDP_SEND_MSG_SIZE);
  EXPECT_EQ(*len, static_cast<int>(sizeof(DWORD)));
  if (g_fake->probe_error != 0) {
    g_fake->last_error = g_fake->probe_error;
    return SOCKET_ERROR;
  }
  std::memset(value, 0, sizeof(DWORD));
  return 0;
}

int WSAAPI fake_send_msg(SOCKET, LPWSAMSG msg, DWORD flags, LPDWORD bytes, LPWSAOVERLAPPED overlapped,
                         LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(overlapped, nullptr);
  EXPECT_EQ(routine, nullptr);
  const int error = g_fake->send_errors.empty() ? 0 : g_fake->send_errors.front();
  if (!g_fake->send_errors.empty()) g_fake->send_errors.pop_front();
  if (error != 0) {
    g_fake->last_error = error;
    return SOCKET_ERROR;
  }
  SentMessage m;
  const auto* in = reinterpret_cast<const sockaddr_in*>(msg->name);
  EXPECT_EQ(msg->namelen, static_cast<INT>(sizeof(sockaddr_in)));
  m.to = std::to_string(ntohs(in->sin_port));
  DWORD total = 0;
  for (DWORD i = 0; i < msg->dwBufferCount; ++i) {
    m.buffers.push_back(msg->lpBuffers[i].len);
    m.bytes.insert(m.bytes.end(), msg->lpBuffers[i].buf, msg->lpBuffers[i].buf + msg->lpBuffers[i].len);
    total += msg->lpBuffers[i].len;
  }
  if (msg->Control.len > 0) {
    const auto* c = reinterpret_cast<const WSACMSGHDR*>(msg->Control.buf);
    EXPECT_GE(msg->Control.len, WSA_CMSG_SPACE(sizeof(DWORD)));
    EXPECT_EQ(c->cmsg_level, IPPROTO_UDP);
    EXPECT_EQ(c->cmsg_type, UDP_SEND_MSG_SIZE);
    EXPECT_EQ(c->cmsg_len, WSA_CMSG_LEN(sizeof(DWORD)));
    std::memcpy(&m.segment, WSA_CMSG_DATA(c), sizeof(DWORD));
    // Every buffer but the last is a whole segment: the stack cuts the message at these sizes.
    for (std::size_t i = 0; i + 1 < m.buffers.size(); ++i) EXPECT_EQ(m.buffers[i], m.segment);
  }
  g_fake->sent.push_back(std::move(m));
  *bytes = total;
  return 0;
}

int WSAAPI fake_last_error() { return g_fake->last_error; }

class UdpBatchWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake;
    saved = win32::udp_batch_calls();
    win32::udp_batch_calls() = {&fake_getsockopt, &fake_send_msg, &fake_last_error};
  }
  void TearDown() override {
    win32::udp_batch_calls() = saved;
    g_fake = nullptr;
  }

  BatchSent send(const std::vector<std::size_t>& sizes) {
    lists.emplace_back();
    std::vector<std::vector<std::uint8_t>>& datagrams = lists.back();
    for (std::size_t i = 0; i < sizes.size(); ++i) datagrams.emplace_back(sizes[i], static_cast<std::uint8_t>(i + 1));
    views.assign(datagrams.begin(), datagrams.end());
    return detail::send_udp_batch(socket, path, views, UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 47998));
  }

  FakeWinsock fake;
  win32::UdpBatchCalls saved;
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket{io, boost::asio::ip::udp::v4()};
  UdpBatchPath path;
  std::deque<std::vector<std::vector<std::uint8_t>>> lists;
  std::vector<std::span<const std::uint8_t>> views;
};

TEST_F(UdpBatchWin32, a_run_of_equal_datagrams_is_one_segmented_message_and_the_option_is_asked_once) {
  const BatchSent first = send(std::vector<std::size_t>(8, 1072));
  EXPECT_EQ(first.datagrams, 8u);
  EXPECT_EQ(first.bytes, 8u * 1072);
  EXPECT_FALSE(first.error);
  ASSERT_EQ(fake.sent.size(), 1u);
  EXPECT_EQ(fake.sent[0].buffers, std::vector<std::size_t>(8, 1072));
  EXPECT_EQ(fake.sent[0].segment, 1072u);
  EXPECT_EQ(fake.sent[0].to, "47998");
  EXPECT_EQ(fake.sent[0].bytes[1072 * 3], 4);

  // The same socket later: no second question; a short last datagram goes apart, unsegmented, and so
  // does a lone datagram.
  const BatchSent second = send({1072, 1072, 1072, 1072, 1072, 400});
  EXPECT_EQ(second.datagrams, 6u);
  EXPECT_EQ(second.bytes, 5u * 1072 + 400);
  send({300});
  EXPECT_EQ(fake.probes, 1);
  ASSERT_EQ(fake.sent.size(), 4u);
  EXPECT_EQ(fake.sent[1].buffers, std::vector<std::size_t>(5, 1072));
  EXPECT_EQ(fake.sent[1].segment, 1072u);
  EXPECT_EQ(fake.sent[2].buffers, std::vector<std::size_t>{400});
  EXPECT_EQ(fake.sent[2].segment, 0u);
  EXPECT_EQ(fake.sent[3].segment, 0u);
  EXPECT_EQ(path.counters.segmented_messages.load(), 2u);
}

TEST_F(UdpBatchWin32, a_run_longer_than_one_message_takes_is_cut_at_64_kib) {
  // 60 datagrams of 1072 bytes fit in 65,000 bytes; the other 10 go in a second message.
  const BatchSent sent = send(std::vector<std::size_t>(70, 1072));
  EXPECT_EQ(sent.datagrams, 70u);
  ASSERT_EQ(fake.sent.size(), 2u);
  EXPECT_EQ(fake.sent[0].buffers.size(), 60u);
  EXPECT_EQ(fake.sent[1].buffers.size(), 10u);
}

TEST_F(UdpBatchWin32, an_unknown_option_sends_every_datagram_alone) {
  fake.probe_error = WSAENOPROTOOPT;
  const BatchSent sent = send(std::vector<std::size_t>(3, 1072));
  EXPECT_EQ(sent.datagrams, 3u);
  send(std::vector<std::size_t>(2, 1072));
  EXPECT_EQ(fake.probes, 1);
  ASSERT_EQ(fake.sent.size(), 5u);
  for (const SentMessage& m : fake.sent) {
    EXPECT_EQ(m.buffers.size(), 1u);
    EXPECT_EQ(m.segment, 0u);
  }
  EXPECT_EQ(path.offload.load(), UdpBatchPath::Plain);
}

TEST_F(UdpBatchWin32, a_refusal_at_send_time_sends_the_same_run_alone_from_then_on) {
  for (const int refusal : {WSAEINVAL, WSAEOPNOTSUPP, WSAENOPROTOOPT}) {
    fake = {};
    path.offload = UdpBatchPath::Unknown;
    fake.send_errors = {refusal};
    const BatchSent sent = send(std::vector<std::size_t>(4, 1072));
    EXPECT_EQ(sent.datagrams, 4u) << refusal;
    EXPECT_FALSE(sent.error) << refusal;
    ASSERT_EQ(fake.sent.size(), 4u) << refusal;
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(fake.sent[i].bytes[0], i + 1) << refusal;
    EXPECT_EQ(path.offload.load(), UdpBatchPath::Plain) << refusal;
  }
}

TEST_F(UdpBatchWin32, winsock_errors_reach_the_sender_as_its_error_kinds) {
  struct Case {
    int error;
    SendErrorKind kind;
  };
  const Case cases[] = {{WSAEWOULDBLOCK, SendErrorKind::WouldBlock},
                        {WSAENOBUFS, SendErrorKind::WouldBlock},
                        {WSAEAFNOSUPPORT, SendErrorKind::AddressNotAvailable},
                        {WSAEADDRNOTAVAIL, SendErrorKind::AddressNotAvailable},
                        {WSAEHOSTUNREACH, SendErrorKind::Other},
                        {WSAEMSGSIZE, SendErrorKind::Other}};
  for (const Case& c : cases) {
    fake = {};
    // The first run goes; the error comes with the second, a lone datagram, and stops the batch there.
    fake.send_errors = {0, c.error};
    const BatchSent sent = send({1072, 1072, 500, 1072});
    EXPECT_EQ(sent.datagrams, 2u) << c.error;
    EXPECT_EQ(sent.bytes, 2u * 1072) << c.error;
    ASSERT_TRUE(sent.error) << c.error;
    EXPECT_EQ(sent.error->kind, c.kind) << c.error;
    EXPECT_EQ(sent.error->os_code, c.error);
    EXPECT_EQ(fake.sent.size(), 1u) << c.error;
  }
}

}  // namespace
}  // namespace quorblend::host
