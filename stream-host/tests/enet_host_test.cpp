/*
 * Drives the host side of an ENet connection with hand-built client datagrams and a clock the
 * tests advance themselves, so no socket or real waiting is involved. Datagrams go in through
 * handle_datagram and time passes through service_tick; replies collect in host.outgoing and
 * reports in host.events, which the tests drain between steps. Most tests first run the handshake,
 * then check ordering, acknowledgement, resending and timeouts on the connected peer. Whatever is
 * not drained stays queued and counts in the next check.
 */
#include "stream_host/transport/enet_host.hpp"

#include <gtest/gtest.h>

#include "enet_test_datagrams.hpp"

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;
using enet_test::Bytes;
using enet_test::ClientDatagram;

// The value a first CONNECT must carry to be admitted; the refusal test sends this plus one.
constexpr std::uint32_t kData = 0x1357'9BDF;
const UdpEndpoint kClient(boost::asio::ip::make_address("127.0.0.1"), 40001);

struct EnetFixture : ::testing::Test {
  // Declared before host because host's initializer reads it: the peer is created at 100 s, and
  // its header times count from there.
  Instant now{100s};
  EnetHost host{std::nullopt, new_enet_peer(kData, now), {}, {}};

  void feed(const ClientDatagram& d, const UdpEndpoint& from = kClient) { handle_datagram(host, d.bytes, from, now); }
  // The exchange leaves an empty queue behind, so each call returns just what was added since the
  // last one.
  std::vector<Bytes> take_out() { return std::exchange(host.outgoing, {}); }
  std::vector<EnetEvent> take_events() { return std::exchange(host.events, {}); }

  // Runs the handshake; afterwards the peer is connected and both queues are empty.
  void connect() {
    feed(ClientDatagram().connect(kData));
    ASSERT_EQ(host.peer.state, EnetState::VerifySent);
    // The ack names channel 0xFF and sequence 1, the ones VERIFY_CONNECT was sent with. From here
    // on the client writes peer id 0, which that reply assigned to it.
    feed(ClientDatagram(0).ack(0xFF, 1, 0));
    ASSERT_EQ(host.peer.state, EnetState::Connected);
    take_out();
    take_events();
  }

  // Drains the whole event queue and drops events of other kinds, so a test that also needs those
  // must use take_events instead.
  std::vector<Bytes> delivered() {
    std::vector<Bytes> out;
    for (auto& e : take_events()) {
      if (auto* r = std::get_if<enet_event::Received>(&e)) out.push_back(r->data);
    }
    return out;
  }
};

TEST_F(EnetFixture, handshake_answers_verify_connect_and_reports_connected) {
  // Header time is milliseconds since the peer was created: 1234 is 0x04D2. An absolute 101234
  // would not give those bytes.
  now = 100s + 1234ms;
  feed(ClientDatagram().connect(kData));
  auto out = take_out();
  ASSERT_EQ(out.size(), 1u);
  // header (peer 7 | 0x8000, sent 1234 ms), ack of the CONNECT, VERIFY_CONNECT.
  const Bytes expected = {
      0x80, 0x07, 0x04, 0xD2,                                                    // header
      0x01, 0xFF, 0x00, 0x01, 0x00, 0x01, 0x12, 0x34,                            // ack
      0x83, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,                            // verify, peer 0, sessions
      0x00, 0x00, 0x03, 0x84, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x02,    // mtu 900, window, channels
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                            // bandwidths
      0x00, 0x00, 0x13, 0x88, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02,    // throttle
      0xA1, 0xB2, 0xC3, 0xD4};
  EXPECT_EQ(out[0], expected);
  // Sending VERIFY_CONNECT is not enough to count as connected; the event waits for the client's
  // acknowledgement.
  EXPECT_TRUE(take_events().empty());
  feed(ClientDatagram(0).ack(0xFF, 1, 0));
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<enet_event::Connected>(events[0]));
}

TEST_F(EnetFixture, wrong_connect_data_is_refused_with_disconnect_then_separate_ack) {
  feed(ClientDatagram().connect(kData + 1));
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<enet_event::Refused>(events[0]));
  EXPECT_EQ(std::get<enet_event::Refused>(events[0]).data, kData + 1);
  auto out = take_out();
  ASSERT_EQ(out.size(), 2u);
  // The first 4 bytes are the datagram header and are skipped. Command byte 0x04 lacks the 0x80
  // bit, so this disconnect asks for no acknowledgement.
  EXPECT_EQ(Bytes(out[0].begin() + 4, out[0].end()), (Bytes{0x04, 0xFF, 0x00, 0x01, 0, 0, 0, 0}));
  // 12 bytes are the 4-byte header plus one 8-byte ack.
  EXPECT_EQ(out[1].size(), 12u);
  EXPECT_EQ(out[1][4], 0x01);
  EXPECT_EQ(host.peer.state, EnetState::Down);
}

TEST_F(EnetFixture, connect_values_are_clamped) {
  struct Case {
    std::uint32_t mtu, window, channels, want_mtu, want_window, want_channels;
  };
  // The limits are 576 to 900 for the MTU, 4096 to 65536 for the window and 1 to 48 for channels.
  // The first two rows cross them in both directions, and the third lies inside and passes
  // unchanged.
  for (const Case c : {Case{1400, 0, 255, 900, 4096, 48}, Case{100, 70000, 0, 576, 65536, 1},
                       Case{700, 5000, 3, 700, 5000, 3}}) {
    // Each case needs a fresh peer, since a second CONNECT on the same one would be handled as a
    // repeat.
    host = EnetHost{std::nullopt, new_enet_peer(kData, now), {}, {}};
    feed(ClientDatagram().connect(kData, c.mtu, c.window, c.channels));
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    const auto& d = out[0];
    // VERIFY_CONNECT starts at byte 12, after the 4-byte header and the 8-byte ack, and is 44
    // bytes long. The span points into out, which must stay alive.
    const std::span<const std::uint8_t> verify(d.data() + 12, 44);
    EXPECT_EQ(wire::be32(verify, 8), c.want_mtu) << c.mtu;
    EXPECT_EQ(wire::be32(verify, 12), c.want_window) << c.window;
    EXPECT_EQ(wire::be32(verify, 16), c.want_channels) << c.channels;
  }
}

TEST_F(EnetFixture, repeated_connect_gets_new_verify_with_first_connect_id) {
  feed(ClientDatagram().connect(kData, 1392, 32768, 2, 0x11111111));
  take_out();
  // The repeat is not refused even though 0xDEAD is the wrong data. Its MTU and channel count
  // replace the earlier ones, while the connect id at offset 40 stays that of the first CONNECT.
  feed(ClientDatagram().connect(0xDEAD, 600, 32768, 4, 0x22222222));
  auto out = take_out();
  ASSERT_EQ(out.size(), 1u);
  const std::span<const std::uint8_t> verify(out[0].data() + 12, 44);
  EXPECT_EQ(wire::be32(verify, 8), 600u);
  EXPECT_EQ(wire::be32(verify, 16), 4u);
  EXPECT_EQ(wire::be32(verify, 40), 0x11111111u);
  EXPECT_EQ(host.peer.state, EnetState::VerifySent);
}

TEST_F(EnetFixture, held_reliable_packets_are_released_in_order) {
  connect();
  // Sequence 1 is expected first, so 2 and 3 are held until it arrives.
  feed(ClientDatagram(0).reliable(0, 2, {2}).reliable(0, 3, {3}));
  EXPECT_TRUE(delivered().empty());
  feed(ClientDatagram(0).reliable(0, 1, {1}));
  EXPECT_EQ(delivered(), (std::vector<Bytes>{{1}, {2}, {3}}));
  EXPECT_EQ(host.peer.stats.delivered_after_hold, 2u);
  // The acknowledgements went out for every command.
  auto out = take_out();
  ASSERT_EQ(out.size(), 2u);
  // Two 8-byte acks share the first reply, so held packets are acknowledged on arrival and not on
  // release.
  EXPECT_EQ(out[0].size(), 4u + 16u);
}

TEST_F(EnetFixture, gap_is_given_up_after_60_ms) {
  connect();
  feed(ClientDatagram(0).reliable(0, 2, {2}));
  now += 59ms;
  service_tick(host, now);
  EXPECT_TRUE(delivered().empty());
  now += 1ms;
  service_tick(host, now);
  EXPECT_EQ(delivered(), (std::vector<Bytes>{{2}}));
  EXPECT_EQ(host.peer.stats.sequences_given_up, 1u);
  // Giving up on 1 releases 2 and moves the expected number to 3. If 1 turned up now, it would be
  // old.
  EXPECT_EQ(host.peer.channels[0].next_reliable, 3);
}

TEST_F(EnetFixture, old_reliable_is_acknowledged_but_not_delivered_again) {
  connect();
  feed(ClientDatagram(0).reliable(0, 1, {1}));
  EXPECT_EQ(delivered().size(), 1u);
  take_out();
  // The client repeats a packet when its ack got lost, so the duplicate must be acknowledged again
  // or the repeats would go on.
  feed(ClientDatagram(0).reliable(0, 1, {1}));
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(take_out().size(), 1u);
  EXPECT_EQ(host.peer.reliable_dropped, 1u);
}

TEST_F(EnetFixture, unreliable_ordering_table) {
  struct Step {
    std::uint16_t reliable_seq, unreliable_seq;
    bool delivered;
  };
  connect();
  // next expected reliable is 1: reliable numbers 0 (d = -1) and above count, -1 and below are stale.
  for (const Step s : {Step{0, 5, true}, Step{0, 4, false}, Step{0, 5, false}, Step{0, 6, true},
                       Step{65535, 9, false}, Step{1, 1, true}, Step{0, 7, false}}) {
    feed(ClientDatagram(0).unreliable(0, s.reliable_seq, s.unreliable_seq, {9}));
    EXPECT_EQ(delivered().size(), s.delivered ? 1u : 0u) << s.reliable_seq << "/" << s.unreliable_seq;
  }
  EXPECT_EQ(host.peer.stats.stale_unreliable, 4u);
}

TEST_F(EnetFixture, silence_times_out_in_every_state_and_next_datagram_starts_fresh) {
  // No client has been heard yet, so the silence is measured from the peer's creation: 9999 ms is
  // still in time, 10000 ms is not.
  now += 9999ms;
  service_tick(host, now);
  EXPECT_TRUE(take_events().empty());
  now += 1ms;
  service_tick(host, now);
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<enet_event::TimedOut>(events[0]));
  EXPECT_EQ(host.peer.state, EnetState::Down);
  const UdpEndpoint other(boost::asio::ip::make_address("127.0.0.1"), 40002);
  // A CONNECT from another port is accepted once the peer is down, and the stored address moves to
  // the new client.
  feed(ClientDatagram().connect(kData), other);
  EXPECT_EQ(host.peer.state, EnetState::VerifySent);
  EXPECT_EQ(host.peer_address->port(), 40002);
}

TEST_F(EnetFixture, unacknowledged_send_goes_out_13_times_then_is_forgotten) {
  connect();
  const std::uint8_t body[] = {1, 2, 3};
  // This first transmission is returned to the caller, while the repeats appear in host.outgoing.
  // One plus 12 repeats gives the 13.
  const auto first = send_reliable(host.peer, body, now);
  EXPECT_EQ(Bytes(first.begin() + 4, first.end()), (Bytes{0x86, 0x00, 0x00, 0x01, 0x00, 0x03, 1, 2, 3}));
  int resends = 0;
  for (int tick = 0; tick < 200; ++tick) {
    now += 50ms;
    // Keep the client alive with a bare datagram so silence does not end the test.
    feed(ClientDatagram(0));
    service_tick(host, now);
    for (auto& d : take_out()) {
      // Pings also come out of this queue, so the command byte is checked, after the size test
      // that makes index 4 valid.
      if (d.size() > 4 && d[4] == 0x86) ++resends;
    }
  }
  EXPECT_EQ(resends, 12);
  EXPECT_TRUE(host.peer.sent.empty());
}

TEST_F(EnetFixture, acknowledged_send_is_not_repeated_and_feeds_rtt) {
  connect();
  const std::uint8_t body[] = {7};
  const auto d = send_reliable(host.peer, body, now);
  // Bytes 2 and 3 of the header hold the send time, which the ack has to echo along with channel 0
  // and sequence 1.
  const std::uint16_t sent = wire::be16(d, 2);
  now += 30ms;
  feed(ClientDatagram(0).ack(0, 1, sent));
  EXPECT_TRUE(host.peer.sent.empty());
  // The ack that ended the handshake adds no sample, so this one is the first.
  EXPECT_EQ(host.peer.stats.rtt_samples, 1u);
  EXPECT_EQ(host.peer.stats.rtt_min_ms, 30u);
}

TEST_F(EnetFixture, pings_every_500_ms_while_connected) {
  connect();
  int pings = 0;
  // 40 ticks of 50 ms make 2000 ms, hence 4 pings. The client never acknowledges them, so the
  // count also shows that they are not repeated, and its steady datagrams don't hold them back.
  for (int tick = 0; tick < 40; ++tick) {
    now += 50ms;
    feed(ClientDatagram(0));
    service_tick(host, now);
    for (auto& d : take_out()) {
      if (d.size() == 8 && d[4] == 0x85 && d[5] == 0xFF) ++pings;
    }
  }
  EXPECT_EQ(pings, 4);
}

TEST_F(EnetFixture, two_byte_datagram_is_accepted_without_commands) {
  connect();
  const std::uint64_t before = host.peer.datagrams_accepted;
  // The top bit is clear, so no send time follows and two bytes form a complete header.
  const Bytes two = {0x0F, 0xFF};
  now += 5s;
  handle_datagram(host, two, kClient, now);
  EXPECT_EQ(host.peer.datagrams_accepted, before + 1);
  // Even a datagram without commands restarts the silence timer.
  EXPECT_EQ(host.peer.last_receive, now);
  EXPECT_TRUE(take_out().empty());
}

// Before the client's CONNECT, only a CONNECT takes the slot: a stray datagram from any port of the
// client's address, whole commands other than CONNECT, a cut CONNECT, all leave it free for the client.
TEST_F(EnetFixture, only_a_connect_takes_the_free_slot) {
  const UdpEndpoint forger(boost::asio::ip::make_address("127.0.0.1"), 40077);
  ClientDatagram cut;
  cut.connect(kData);
  ASSERT_FALSE(cut.bytes.empty());
  // One byte short is enough for the CONNECT to be ignored.
  cut.bytes.pop_back();
  const std::vector<Bytes> strays = {
      {0x0F, 0xFF},
      {0x8F, 0xFF, 0x00, 0x00},
      ClientDatagram(0).reliable(0, 1, {1}).bytes,
      ClientDatagram().ack(0xFF, 1, 0).bytes,
      ClientDatagram().disconnect().bytes,
      ClientDatagram(0).connect(kData).bytes,  // a peer id already given
      cut.bytes,
  };
  for (const Bytes& d : strays) handle_datagram(host, d, forger, now);
  EXPECT_FALSE(host.peer_address.has_value());
  EXPECT_EQ(host.peer.state, EnetState::Listening);
  EXPECT_EQ(host.peer.datagrams_accepted, 0u);
  EXPECT_TRUE(take_out().empty());
  EXPECT_TRUE(take_events().empty());
  // A normal handshake from the real client on the same host shows that the strays left nothing
  // behind.
  connect();
  EXPECT_EQ(host.peer_address->port(), kClient.port());
}

TEST_F(EnetFixture, foreign_sender_and_foreign_session_are_dropped) {
  connect();
  // Same address but another port: the sender has to match in both.
  const UdpEndpoint other(boost::asio::ip::make_address("127.0.0.1"), 40009);
  feed(ClientDatagram(0).reliable(0, 1, {1}), other);
  EXPECT_TRUE(delivered().empty());
  EXPECT_TRUE(take_out().empty());
  feed(ClientDatagram(0, 0, 2).reliable(0, 1, {1}));
  EXPECT_TRUE(delivered().empty());
  // The datagram from the wrong port is not part of this count.
  EXPECT_EQ(host.peer.foreign_session_dropped, 1u);
}

TEST_F(EnetFixture, truncated_or_unknown_commands_stop_parsing_but_keep_earlier_effects) {
  connect();
  // A good reliable, then command number 13, then another reliable that is never looked at.
  feed(ClientDatagram(0).reliable(0, 1, {1}).raw({0x0D, 0, 0, 0}).reliable(0, 2, {2}));
  EXPECT_EQ(delivered(), (std::vector<Bytes>{{1}}));
  // A reliable whose declared length runs past the datagram.
  ClientDatagram cut(0);
  // The declared length is 16, but just 2 bytes follow. Sequence 2 is the next one expected, so it
  // would be delivered at once if the length were not checked.
  cut.raw({0x86, 0x00, 0x00, 0x02, 0x00, 0x10, 1, 2});
  feed(cut);
  EXPECT_TRUE(delivered().empty());
  // The queue was not drained after the first datagram, whose reliable 1 is due an ack. A limit of
  // one therefore leaves no room for an answer to the cut command.
  EXPECT_TRUE(take_out().size() <= 1u);
}

TEST_F(EnetFixture, disconnect_reports_and_goes_down) {
  connect();
  feed(ClientDatagram(0).disconnect());
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<enet_event::Disconnected>(events[0]));
  EXPECT_EQ(host.peer.state, EnetState::Down);
  EXPECT_EQ(take_out().size(), 1u);  // the acknowledgement
}

TEST_F(EnetFixture, sequence_window_wraps_past_65535) {
  connect();
  host.peer.channels[0].next_reliable = 65534;
  // Distances are taken modulo 65536: from 65534, number 65535 is 1 ahead and 0 is 2 ahead. A
  // plain comparison would take 0 for an old packet and drop it.
  feed(ClientDatagram(0).reliable(0, 0, {0}).reliable(0, 65535, {0xFF}));
  EXPECT_TRUE(delivered().empty());
  feed(ClientDatagram(0).reliable(0, 65534, {0xFE}));
  EXPECT_EQ(delivered(), (std::vector<Bytes>{{0xFE}, {0xFF}, {0}}));
}

}  // namespace
}  // namespace quorblend::host
