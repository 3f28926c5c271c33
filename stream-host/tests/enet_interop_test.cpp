// The independent ENet peer: Debian's libenet as the client, our control host on a loopback UDP socket.
#include <gtest/gtest.h>

#include <enet/enet.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "stream_host/transport/enet_host.hpp"
#include "qbtest/wait.hpp"

namespace quorblend::host {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// The connect command carries this number and the host is built to expect it; the refusal test
// sends it with the lowest bit flipped.
constexpr std::uint32_t kConnectData = 0x2468ACE1;

// Global because ENet's intercept callback gets no user pointer. SetUp resets it, so one test's
// pings don't count in the next.
int g_pings_seen = 0;

// Counts the host's PING commands in what the client receives (the client library hides them).
int ENET_CALLBACK count_pings(ENetHost* host, ENetEvent*) {
  // The first byte's top bit says the header holds a sent time, which makes it four bytes long, so
  // byte 4 is the first command and its low four bits are the type, 5 being PING. Ping is a
  // four-byte command, hence the minimum of 8. A ping behind another command in the same datagram
  // isn't counted.
  const std::uint8_t* d = host->receivedData;
  const std::size_t n = host->receivedDataLength;
  if (n >= 8 && (d[0] & 0x80) && (d[4] & 0x0F) == 5) ++g_pings_seen;
  // Zero tells ENet to go on and handle the datagram itself; the callback only looks.
  return 0;
}

struct InteropFixture : ::testing::Test {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which connect() reads back from the socket.
  udp::socket socket{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // The host's clock: the real one plus a skew the test moves to stand in for silence.
  std::chrono::nanoseconds skew{0};
  EnetHost host;
  ENetHost* client = nullptr;
  ENetPeer* peer = nullptr;
  std::vector<EnetEvent> host_events;
  std::chrono::nanoseconds last_tick{0};

  // Only the host sees the skew. libenet keeps its own clock, and run_until measures its limit on
  // the unskewed one.
  Instant now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()) +
           skew;
  }

  void SetUp() override {
    ASSERT_EQ(enet_initialize(), 0);
    // step() reads until an error ends its loop, so a blocking socket would hang there once the
    // queue is empty.
    socket.non_blocking(true);
    host = EnetHost{std::nullopt, new_enet_peer(kConnectData, now()), {}, {}};
    // A null address makes a host that accepts no connections; it has one peer slot, two channels
    // and no bandwidth limits.
    client = enet_host_create(nullptr, 1, 2, 0, 0);
    ASSERT_NE(client, nullptr);
    client->intercept = count_pings;
    g_pings_seen = 0;
  }

  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when client can still be null.
    if (client) enet_host_destroy(client);
    enet_deinitialize();
  }

  // The host does no I/O of its own: it queues datagrams and events, and this sends the first and
  // collects the second. Datagrams queued while no peer address is known are dropped, and send
  // errors are ignored, as a lost datagram would be. Events pile up in host_events over the rounds
  // until a test clears them.
  void flush_host() {
    for (auto& d : host.outgoing) {
      if (host.peer_address) {
        boost::system::error_code ec;
        socket.send_to(asio::buffer(d), *host.peer_address, 0, ec);
      }
    }
    host.outgoing.clear();
    for (auto& e : host.events) host_events.push_back(std::move(e));
    host.events.clear();
  }

  // One round: the host reads what arrived, ticks every 50 ms, and the client services once.
  std::optional<ENetEvent> step(bool service_client = true) {
    std::uint8_t buf[4096];
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      handle_datagram(host, std::span(buf, n), from, now());
      // Flushed after each datagram, so replies leave before the next one is read.
      flush_host();
    }
    // last_tick starts at zero, so the first round normally ticks at once. A jump in skew makes a
    // tick due in the same way.
    if (now() - last_tick >= 50ms) {
      last_tick = now();
      service_tick(host, now());
      flush_host();
    }
    if (!service_client) {
      // Stands in for the wait of up to 1 ms inside enet_host_service, so the loop doesn't spin.
      std::this_thread::sleep_for(1ms);
      return std::nullopt;
    }
    ENetEvent event;
    // Zero means no event and a negative value a failure; both come back as nullopt. The caller
    // owns the packet of a returned receive event.
    if (enet_host_service(client, &event, 1) > 0) return event;
    return std::nullopt;
  }

  // Calls done after each round, also when the client had no event. An empty result therefore
  // means either that time ran out or that the condition came true in a round without an event, so
  // tests waiting on host state check that state afterwards.
  template <class Pred>
  std::optional<ENetEvent> run_until(Pred done, std::chrono::milliseconds limit = qbtest::kHangGuard, bool service_client = true) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = step(service_client);
      if (done(e)) return e;
    }
    return std::nullopt;
  }

  template <class E>
  bool host_saw() const {
    return std::any_of(host_events.begin(), host_events.end(), [](const EnetEvent& e) { return std::holds_alternative<E>(e); });
  }

  void connect() {
    ENetAddress address;
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = socket.local_endpoint().port();
    // This only queues the connect command; it leaves when step() first services the client.
    peer = enet_host_connect(client, &address, 2, kConnectData);
    ASSERT_NE(peer, nullptr);
    auto e = run_until([](auto& e) { return e && e->type == ENET_EVENT_TYPE_CONNECT; });
    ASSERT_TRUE(e.has_value()) << "libenet never connected";
    // The two sides finish the handshake at different moments, so the host gets its own wait. The
    // second half of the condition is needed because run_until returns nothing when the host's
    // event comes in a round without a client event.
    ASSERT_TRUE(run_until([&](auto&) { return host_saw<enet_event::Connected>(); }).has_value() ||
                host_saw<enet_event::Connected>());
    EXPECT_EQ(host.peer.state, EnetState::Connected);
  }
};

TEST_F(InteropFixture, connects_exchanges_packets_sees_pings_and_disconnects) {
  connect();
  // Client to host: reliable, unreliable and unsequenced.
  const char hello[] = "hola";
  // Length 4 leaves out the terminating zero.
  enet_peer_send(peer, 0, enet_packet_create(hello, 4, ENET_PACKET_FLAG_RELIABLE));
  enet_peer_send(peer, 1, enet_packet_create("u1", 2, 0));
  enet_peer_send(peer, 0, enet_packet_create("s1", 2, ENET_PACKET_FLAG_UNSEQUENCED));
  // Sends the three packets now instead of at the next service call.
  enet_host_flush(client);
  int reliable = 0, unreliable = 0;
  run_until(
      [&](auto&) {
        for (auto& e : host_events) {
          if (auto* r = std::get_if<enet_event::Received>(&e)) (r->reliable ? reliable : unreliable)++;
        }
        // Cleared after counting, so no event is counted twice in later rounds.
        host_events.clear();
        return reliable >= 1 && unreliable >= 2;
      });
  // The wait ends at "at least", the checks ask for exact counts, so a duplicate seen by then
  // fails. The unsequenced packet counts as unreliable, which makes two.
  EXPECT_EQ(reliable, 1);
  EXPECT_EQ(unreliable, 2);

  // Host to client, reliably on channel 0, in order.
  for (std::uint8_t i = 1; i <= 5; ++i) {
    const std::uint8_t body[] = {i, i, i};
    // send_reliable returns the finished datagram, and the test queues it for flush_host. The peer
    // keeps its record in sent until the client acknowledges it, which is checked further down.
    host.outgoing.push_back(send_reliable(host.peer, body, now()));
  }
  flush_host();
  std::vector<std::uint8_t> got;
  run_until(
      [&](auto& e) {
        if (e && e->type == ENET_EVENT_TYPE_RECEIVE) {
          EXPECT_EQ(e->channelID, 0);
          EXPECT_EQ(e->packet->dataLength, 3u);
          got.push_back(e->packet->data[0]);
          // ENet hands the packet over with the event, so the receiver must destroy it.
          enet_packet_destroy(e->packet);
        }
        return got.size() == 5;
      });
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));

  // Quiet: the host pings, the client answers, the host measures round trips.
  run_until([&](auto&) { return g_pings_seen >= 2 && host.peer.stats.rtt_samples > 0 && host.peer.sent.empty(); });
  EXPECT_GE(g_pings_seen, 2);
  EXPECT_GT(host.peer.stats.rtt_samples, 0u);
  EXPECT_TRUE(host.peer.sent.empty()) << "every reliable send was acknowledged";

  enet_peer_disconnect(peer, 0);
  auto e = run_until([](auto& e) { return e && e->type == ENET_EVENT_TYPE_DISCONNECT; });
  EXPECT_TRUE(e.has_value());
  // No further wait: the client's event follows the host's acknowledgement, which goes out only
  // once the host has handled the disconnect.
  EXPECT_TRUE(host_saw<enet_event::Disconnected>());
  EXPECT_EQ(host.peer.state, EnetState::Down);
}

TEST_F(InteropFixture, host_goodbye_reaches_the_client) {
  connect();
  // Built while the peer is still connected, then sent directly and not through outgoing. The
  // state is set to Down by hand, so the later rounds run on a closed peer.
  const auto bye = build_disconnect_datagram(host.peer, now());
  host.peer.state = EnetState::Down;
  socket.send_to(asio::buffer(bye), *host.peer_address);
  auto e = run_until([](auto& e) { return e && e->type == ENET_EVENT_TYPE_DISCONNECT; });
  EXPECT_TRUE(e.has_value());
}

TEST_F(InteropFixture, silent_client_times_out_on_the_host) {
  connect();
  // The client stops talking; ten seconds pass on the host's clock.
  skew += 10s;
  // The client isn't serviced, because its answers to the host's pings would count as signs of
  // life.
  run_until([&](auto&) { return host_saw<enet_event::TimedOut>(); }, qbtest::kHangGuard, false);
  EXPECT_TRUE(host_saw<enet_event::TimedOut>());
  EXPECT_EQ(host.peer.state, EnetState::Down);
}

TEST_F(InteropFixture, client_notices_a_silent_host) {
  connect();
  // Sets a timeout factor of 8, at least 200 ms and at most 600 ms, in place of ENet's far longer
  // defaults. The client's own ping is a reliable command, so it runs into this limit even with no
  // payload sent.
  enet_peer_timeout(peer, 8, 200, 600);
  // The host stops reading and sending; the client gives up on it.
  std::optional<ENetEvent> e;
  // Calls the client alone; step() would also let the host read and answer.
  qbtest::wait_until([&] {
    ENetEvent ev;
    if (enet_host_service(client, &ev, 5) > 0 && ev.type == ENET_EVENT_TYPE_DISCONNECT) e = ev;
    return e.has_value();
  });
  EXPECT_TRUE(e.has_value());
}

TEST_F(InteropFixture, wrong_connect_data_is_refused) {
  ENetAddress address;
  enet_address_set_host_ip(&address, "127.0.0.1");
  address.port = socket.local_endpoint().port();
  peer = enet_host_connect(client, &address, 2, kConnectData ^ 1);
  // Stops at any real event, so a connection accepted by mistake fails the type check at once
  // instead of using up the time limit.
  auto e = run_until([](auto& e) { return e && e->type != ENET_EVENT_TYPE_NONE; });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->type, ENET_EVENT_TYPE_DISCONNECT);
  EXPECT_TRUE(host_saw<enet_event::Refused>());
}

}  // namespace
}  // namespace quorblend::host
