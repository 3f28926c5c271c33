/*
 * Runs the RTSP accept loops on real loopback sockets and checks the bytes they send back and the
 * events they post. The fixture binds one port number on both address families and runs the server
 * on its own thread, while the test thread plays the client. The two sides share one context:
 * plain fields such as the peer mapping and the limits are set before start(), because the server
 * thread reads them without a lock, while the client and streams slots may also change while it
 * runs. Most exchanges use one connection each; the last tests hold sockets open and watch when
 * the server closes them.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "rtsp_test_client.hpp"
#include "stream_host/session/rtsp.hpp"

namespace quorblend::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using rtsp_test::rtsp_exchange;

// A complete ANNOUNCE body that the server accepts for a local client. The tests rely on two of
// its values: the width of 1920, and encryptionEnabled:1, which is too little for a client that
// must encrypt everything.
const std::string kAnnounceBody =
    "v=0\r\n"
    "a=x-nv-video[0].clientViewportWd:1920\r\n"
    "a=x-nv-video[0].clientViewportHt:1080\r\n"
    "a=x-nv-video[0].maxFPS:60\r\n"
    "a=x-nv-video[0].packetSize:1024\r\n"
    "a=x-nv-vqos[0].bw.maximumBitrateKbps:15000\r\n"
    "a=x-nv-video[0].videoEncoderSlicesPerFrame:1\r\n"
    "a=x-nv-video[0].maxNumReferenceFrames:1\r\n"
    "a=x-nv-audio.surround.numChannels:2\r\n"
    "a=x-nv-audio.surround.channelMask:3\r\n"
    "a=x-nv-audio.surround.AudioQuality:0\r\n"
    "a=x-ss-general.encryptionEnabled:1\r\n";

// Each header passed in must already end in CRLF, since the blank line is added straight after
// them. Content-Length appears only with a body: "a=x:1\r\n" gives "Content-Length: 7".
std::string request(const std::string& method, const std::string& uri, const std::string& headers,
                    const std::string& body = "") {
  std::string r = method + " " + uri + " RTSP/1.0\r\n" + headers;
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// The accept loops on 127.0.0.1 and ::1, on their own thread.
struct RtspServerFixture : ::testing::Test {
  // Declared before the acceptors, so it is destroyed after them.
  asio::io_context io;
  tcp::acceptor v4{io};
  tcp::acceptor v6{io};
  std::shared_ptr<RtspServerContext> ctx = std::make_shared<RtspServerContext>();
  std::optional<Receiver<RtspEvent>> events;
  std::vector<std::string> logs;
  // When set, the server takes this as the peer's address instead of the socket's own, so a
  // loopback connection can pass for one from elsewhere. Set it before start().
  std::optional<IpAddress> mapped_peer;
  std::thread runner;

  void SetUp() override {
    // The system picks a free port on 127.0.0.1; another program may hold the same number on ::1, so
    // the pair is picked again until both families have it.
    boost::system::error_code ec;
    // Each failed attempt closes both acceptors, because the next one opens them again and needs a
    // new IPv4 port. ec keeps the result of the last IPv6 bind, so it is still set after 50
    // failures.
    for (int attempt = 0; attempt < 50; ++attempt) {
      v4.open(tcp::v4());
      v4.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      v6.open(tcp::v6());
      v6.set_option(asio::ip::v6_only(true));
      v6.bind(tcp::endpoint(asio::ip::make_address("::1"), v4.local_endpoint().port()), ec);
      if (!ec) break;
      v6.close();
      v4.close();
    }
    ASSERT_FALSE(ec) << "no port free on both 127.0.0.1 and ::1: " << ec.message();
    // Listening starts here, before any accept loop runs, so a client that connects early waits in
    // the system's queue instead of being refused.
    v4.listen();
    v6.listen();
    auto [tx, rx] = make_channel<RtspEvent>();
    events = std::move(rx);
    ctx->events = std::move(tx);
    ctx->client_slot = std::make_shared<RtspClientSlot>();
    ctx->streams_slot = std::make_shared<RtspStreamsSlot>();
    ctx->sdp = make_sdp_settings(SdpInputs{true, false, true, 0x101, false, 0});
    ctx->map_peer = [this](const tcp::endpoint& p) { return mapped_peer.value_or(p.address()); };
  }

  // Kept apart from SetUp() so that a test can first adjust the context. The loops are spawned
  // before the thread starts, so run() finds work and does not return at once.
  void start() {
    asio::co_spawn(io, run_rtsp_accept_loop(v4, ctx, true), asio::detached);
    asio::co_spawn(io, run_rtsp_accept_loop(v6, ctx, false), asio::detached);
    runner = std::thread([this] { io.run(); });
  }

  void TearDown() override {
    asio::post(io, [this] {
      boost::system::error_code ec;
      v4.close(ec);
      v6.close(ec);
    });
    // stop() makes run() return even while connections are still open. The join must come before
    // the members are destroyed, as the thread uses them; it is skipped when a test ended before
    // start().
    io.stop();
    if (runner.joinable()) runner.join();
  }

  tcp::endpoint at4() const { return v4.local_endpoint(); }
  tcp::endpoint at6() const { return v6.local_endpoint(); }

  // Puts a launch in the streams slot, without which SETUP and ANNOUNCE get 503. The ports are for
  // video, audio and control in that order, and 0x12345679 comes back from SETUP in decimal as
  // 305419897.
  void pend_launch() {
    set_rtsp_streams(*ctx->streams_slot, RtspStreams{"0123456789ABCDEF", "FEDCBA9876543210", 0x12345679, 47998,
                                                      48000, 47999});
  }

  // Polls from the test thread, as the event may be posted after the client has seen its
  // connection close. An event is taken out when returned; nullopt means that none came within the
  // limit, which also serves to check that nothing was posted.
  std::optional<RtspEvent> next_event(std::chrono::milliseconds limit = 2s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto e = events->try_receive()) return e;
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
};

TEST_F(RtspServerFixture, cseq_table_over_ipv4_and_ipv6) {
  start();
  struct Case {
    std::string headers;
    std::string cseq;
  };
  // A missing or unusable number is answered as 0. The largest accepted value is 4294967295, and
  // one more no longer fits 32 bits and becomes 0. Header names match in any case, a repeated
  // header takes its last value, and a line without a colon is skipped.
  const std::vector<Case> cases = {
      {"", "0"},
      {"CSeq: +7\r\n", "7"},
      {"CSeq: -1\r\n", "0"},
      {"CSeq: abc\r\n", "0"},
      {"CSeq:\r\n", "0"},
      {"CSeq: 4294967296\r\n", "0"},
      {"CSeq: 4294967295\r\n", "4294967295"},
      {"CSEQ: 3\r\n", "3"},
      {"cseq:   9  \r\n", "9"},
      {"CSeq: 1\r\nCSeq: 2\r\n", "2"},
      {"CSeq 5\r\nCSeq: 6\r\n", "6"},
  };
  for (const tcp::endpoint& at : {at4(), at6()}) {
    for (const auto& c : cases) {
      const std::string reply = rtsp_exchange(at, request("OPTIONS", "rtsp://x", c.headers));
      EXPECT_EQ(reply, "RTSP/1.0 200 OK\r\nCSeq: " + c.cseq + "\r\nPublic: OPTIONS, DESCRIBE, SETUP, ANNOUNCE, PLAY\r\n\r\n")
          << c.headers;
    }
  }
}

TEST_F(RtspServerFixture, methods_and_request_line_table) {
  start();
  struct Case {
    std::string raw;
    std::string reply;
  };
  // Method names are case sensitive, and a request line with no target is closed without a reply.
  // PLAY works without a version and with stray blanks. The ANNOUNCE body is valid, so its 503
  // comes from there being no launch.
  const std::vector<Case> cases = {
      {"options rtsp://x RTSP/1.0\r\nCSeq: 4\r\n\r\n", "RTSP/1.0 400 Bad Request\r\nCSeq: 4\r\n\r\n"},
      {"TEARDOWN rtsp://x RTSP/1.0\r\nCSeq: 4\r\n\r\n", "RTSP/1.0 400 Bad Request\r\nCSeq: 4\r\n\r\n"},
      {"OPTIONS\r\nCSeq: 4\r\n\r\n", ""},
      {"   PLAY \t rtsp://x\r\nCSeq: 2\r\n\r\n", "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n"},
      {"SETUP streamid=video RTSP/1.0\r\nCSeq: 5\r\n\r\n", "RTSP/1.0 503 Service Unavailable\r\nCSeq: 5\r\n\r\n"},
      {request("ANNOUNCE", "rtsp://x", "CSeq: 6\r\n", kAnnounceBody),
       "RTSP/1.0 503 Service Unavailable\r\nCSeq: 6\r\n\r\n"},
      // Only the first request of a connection is answered.
      {"PLAY a\r\nCSeq: 1\r\n\r\nOPTIONS b\r\nCSeq: 2\r\n\r\n", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"},
  };
  // An empty expected reply means that the server closed without sending a byte; a failed connect
  // would give "<no connect>" and not pass for it.
  for (const auto& c : cases) EXPECT_EQ(rtsp_exchange(at4(), c.raw), c.reply) << c.raw;
}

TEST_F(RtspServerFixture, play_before_launch_posts_played_after_the_reply) {
  start();
  EXPECT_EQ(rtsp_exchange(at4(), "PLAY rtsp://x RTSP/1.0\r\nCSeq: 3\r\n\r\n"), "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n");
  auto e = next_event();
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(std::holds_alternative<rtsp_event::Played>(*e));
}

TEST_F(RtspServerFixture, describe_bytes_before_any_launch) {
  start();
  const std::string body =
      "a=x-ss-general.featureFlags:2\n"
      "a=x-ss-general.encryptionSupported:7\n"
      "a=x-ss-general.encryptionRequested:1\n"
      "sprop-parameter-sets=AAAAAU\n"
      "a=fmtp:97 surround-params=21101\n"
      "a=fmtp:97 surround-params=21101\n"
      "a=fmtp:97 surround-params=642012453\n"
      "a=fmtp:97 surround-params=85301245673\n";
  // The whole reply is compared, so the order of the attributes, their bare LF line ends and the
  // computed length are all fixed by this test.
  EXPECT_EQ(rtsp_exchange(at6(), "DESCRIBE rtsp://x RTSP/1.0\r\nCSeq: 2\r\n\r\n"),
            "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(RtspServerFixture, outside_client_is_asked_for_everything_and_refused_without_it) {
  ctx->encryption_mandatory_outside = true;
  mapped_peer = asio::ip::make_address("203.0.113.9");
  start();
  const std::string reply = rtsp_exchange(at4(), "DESCRIBE rtsp://x RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  // 7 is asked for here, where the client in the plain DESCRIBE test is asked for 1.
  EXPECT_NE(reply.find("a=x-ss-general.encryptionRequested:7\n"), std::string::npos) << reply;
  // Needed before the ANNOUNCE, which would otherwise get 503 before its encryption could matter.
  pend_launch();
  EXPECT_EQ(rtsp_exchange(at4(), request("ANNOUNCE", "rtsp://x", "CSeq: 8\r\n", kAnnounceBody)),
            "RTSP/1.0 403 Forbidden\r\nCSeq: 8\r\n\r\n");
  auto e = next_event();
  ASSERT_TRUE(e.has_value());
  const auto* refused = std::get_if<rtsp_event::EncryptionRefused>(&*e);
  ASSERT_NE(refused, nullptr);
  EXPECT_FALSE(refused->video_encrypted);
  EXPECT_FALSE(refused->audio_encrypted);
}

TEST_F(RtspServerFixture, setup_per_stream_with_a_launch_pending) {
  pend_launch();
  start();
  const std::string session = "Session: EACEEAADFCED;timeout = 90\r\n";
  struct Case {
    std::string uri;
    std::string tail;
  };
  // An empty tail stands for 404. Stream names are case sensitive, and the URI that names both
  // control and video is taken as control.
  const std::vector<Case> cases = {
      {"rtsp://h/streamid=video/0/0", session + "Transport: server_port=47998\r\nX-SS-Ping-Payload: 0123456789ABCDEF\r\n"},
      {"rtsp://h/streamid=audio/0/0", session + "Transport: server_port=48000\r\nX-SS-Ping-Payload: FEDCBA9876543210\r\n"},
      {"streamid=control", session + "Transport: server_port=47999\r\nX-SS-Connect-Data: 305419897\r\n"},
      {"streamid=controlstreamid=video", session + "Transport: server_port=47999\r\nX-SS-Connect-Data: 305419897\r\n"},
      {"rtsp://h/streamid=", ""},
      {"rtsp://h/streamid=Video/0/0", ""},
      {"rtsp://h/video", ""},
  };
  for (const auto& c : cases) {
    const std::string status = c.tail.empty() ? "404 Not Found" : "200 OK";
    // The client's own Transport header has no effect: the port in the reply comes from the
    // pending launch.
    EXPECT_EQ(rtsp_exchange(at4(), request("SETUP", c.uri, "CSeq: 3\r\nTransport: ignored\r\n")),
              "RTSP/1.0 " + status + "\r\nCSeq: 3\r\n" + c.tail + "\r\n")
        << c.uri;
  }
}

TEST_F(RtspServerFixture, announce_is_answered_then_posted) {
  pend_launch();
  start();
  EXPECT_EQ(rtsp_exchange(at6(), request("ANNOUNCE", "rtsp://x", "CSeq: 9\r\nHost: 192.168.1.2\r\n", kAnnounceBody)),
            "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n");
  auto e = next_event();
  ASSERT_TRUE(e.has_value());
  const auto* a = std::get_if<rtsp_event::Announced>(&*e);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->params.width, 1920u);
  EXPECT_TRUE(a->params.high_quality_audio);
  // The same value that is refused with 403 for an outside client is accepted here, where
  // encryption is not mandatory.
  EXPECT_EQ(a->params.encryption_enabled, 1u);
  // A body without the required attributes is refused and posts nothing.
  EXPECT_EQ(rtsp_exchange(at4(), request("ANNOUNCE", "rtsp://x", "CSeq: 10\r\n", "a=x:1\r\n")),
            "RTSP/1.0 400 Bad Request\r\nCSeq: 10\r\n\r\n");
  // A passing run waits out this whole limit, so it is shorter than the default 2 s.
  EXPECT_FALSE(next_event(200ms).has_value());
}

TEST_F(RtspServerFixture, foreign_peer_is_closed_and_reported) {
  set_rtsp_client(*ctx->client_slot, asio::ip::make_address("10.1.2.3"));
  start();
  EXPECT_EQ(rtsp_exchange(at4(), "OPTIONS x RTSP/1.0\r\nCSeq: 1\r\n\r\n"), "");
  auto e = next_event();
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(std::holds_alternative<rtsp_event::ForeignPeer>(*e));
  // The expected client itself, over IPv4 only: ::ffff:127.0.0.1 is not 127.0.0.1.
  set_rtsp_client(*ctx->client_slot, asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(rtsp_exchange(at4(), "PLAY x RTSP/1.0\r\nCSeq: 1\r\n\r\n"), "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
  set_rtsp_client(*ctx->client_slot, asio::ip::make_address("::ffff:127.0.0.1"));
  EXPECT_EQ(rtsp_exchange(at4(), "PLAY x RTSP/1.0\r\nCSeq: 1\r\n\r\n"), "");
}

TEST_F(RtspServerFixture, unreadable_client_slot_lets_nobody_in) {
  // A holder that failed leaves the slot marked; the check then denies.
  try {
    // The guard is released while the exception unwinds, and that is what marks the slot as
    // poisoned.
    auto guard = ctx->client_slot->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(ctx->client_slot->poisoned());
  start();
  EXPECT_EQ(rtsp_exchange(at4(), "OPTIONS x RTSP/1.0\r\nCSeq: 1\r\n\r\n"), "");
}

TEST_F(RtspServerFixture, oversize_and_stalled_requests_get_no_reply) {
  start();
  // A header block that never ends, past 65,536 bytes.
  std::string flood = "OPTIONS x RTSP/1.0\r\n";
  while (flood.size() < 70000) flood += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  // The flood has no blank line to end its headers, so only the size limit can end it this early.
  EXPECT_EQ(rtsp_exchange(at4(), flood), "");
  // A request that fits just under the limit is still answered.
  std::string big = "OPTIONS x RTSP/1.0\r\nCSeq: 1\r\n";
  while (big.size() < 65000) big += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  // The added CRLF is the blank line that completes the request, still below 65,536 bytes in
  // total.
  EXPECT_TRUE(rtsp_exchange(at4(), big + "\r\n").starts_with("RTSP/1.0 200 OK\r\n"));
  // Declared 12, sent 10, then silence: closed without a reply once the 5 s read deadline passes.
  const auto start_at = std::chrono::steady_clock::now();
  EXPECT_EQ(rtsp_exchange(at4(), "ANNOUNCE x RTSP/1.0\r\nContent-Length: 12\r\n\r\n0123456789"), "");
  // Slightly under 5 s to allow for timer differences, yet long enough to show that the server
  // waited for the two missing bytes.
  EXPECT_GE(std::chrono::steady_clock::now() - start_at, 4500ms);
}

TEST_F(RtspServerFixture, seventeenth_concurrent_connection_is_closed) {
  start();
  asio::io_context client_io;
  std::vector<tcp::socket> idle;
  // Takes every place the server allows with connections that send nothing.
  for (int i = 0; i < kRtspMaxConnections; ++i) {
    idle.emplace_back(client_io);
    idle.back().connect(at4());
  }
  // connect() returns once the system has queued the connection, so the accept loop needs a moment
  // to take them all.
  std::this_thread::sleep_for(100ms);
  const auto start_at = std::chrono::steady_clock::now();
  EXPECT_EQ(rtsp_exchange(at4(), "OPTIONS x RTSP/1.0\r\nCSeq: 1\r\n\r\n"), "");
  // Well below the 5 s read deadline, so the close comes from the connection limit and not from a
  // read that timed out.
  EXPECT_LT(std::chrono::steady_clock::now() - start_at, 2s);
  // Destroying the sockets closes them; the pause after it lets the server notice and free their
  // places.
  idle.clear();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(rtsp_exchange(at4(), "OPTIONS x RTSP/1.0\r\nCSeq: 1\r\n\r\n").starts_with("RTSP/1.0 200 OK"));
}

// Whether the server closes `s` within `limit` (reads until end of stream or an error).
bool closed_within(tcp::socket& s, std::chrono::milliseconds limit) {
  // The cast holds only for sockets made on an io_context, and no other thread may be running it,
  // as this function runs it itself.
  asio::io_context& io = static_cast<asio::io_context&>(s.get_executor().context());
  bool closed = false;
  std::array<char, 256> buf{};
  // A std::function, so that the handler can pass itself to the next read. It refers to locals of
  // this function and must not run after the return.
  std::function<void(boost::system::error_code, std::size_t)> step = [&](boost::system::error_code ec, std::size_t) {
    if (ec) {
      // An aborted read comes from the cancel below, not from the server, and so does not count as
      // closed.
      closed = ec != asio::error::operation_aborted;
      return;
    }
    s.async_read_some(asio::buffer(buf), step);
  };
  s.async_read_some(asio::buffer(buf), step);
  // A context that ran out of work stays stopped, and run_for() would return at once without this.
  // After it, run_for() ends early if the server closes, as no read is left pending.
  io.restart();
  io.run_for(limit);
  if (!closed) {
    boost::system::error_code ignored;
    // The read is still pending here. Cancelling it and running the context again delivers its
    // handler while buf and step still exist, and leaves the socket free for later use.
    s.cancel(ignored);
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }
  return closed;
}

tcp::socket connect_from(asio::io_context& io, const std::string& from, const tcp::endpoint& to) {
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind({asio::ip::make_address(from), 0});
  s.connect(to);
  return s;
}

// A client that sends a byte now and then keeps every read under its deadline; the whole request still
// has one.
TEST_F(RtspServerFixture, a_request_dripped_byte_by_byte_is_cut_at_the_request_deadline) {
  ctx->limits.request_timeout = 1s;
  start();
  asio::io_context client_io;
  tcp::socket s = connect_from(client_io, "127.0.0.1", at4());
  const std::string text = "OPTIONS x RTSP/1.0\r\nCSeq: 1\r\nX-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  const auto start_at = std::chrono::steady_clock::now();
  bool cut = false;
  // Each byte is followed by about 100 ms of watching for a close. The text has over 80 bytes, so
  // sending it all would take more than 8 s, far past the 1 s limit.
  for (char c : text) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(&c, 1), ec);
    if (ec) {
      cut = true;
      break;
    }
    if (s.available(ec) > 0) break;  // a reply: the request was read to its end
    if (closed_within(s, 100ms)) {
      cut = true;
      break;
    }
  }
  const auto took = std::chrono::steady_clock::now() - start_at;
  EXPECT_TRUE(cut) << "the whole request was read however long it took";
  // A little under 1 s, as the server's clock may have started before start_at was taken.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
}

// A session's client is named: whoever else holds a connection is let go at once, not after its reads
// time out.
TEST_F(RtspServerFixture, other_addresses_are_closed_when_the_client_is_set) {
  start();
  asio::io_context client_io;
  tcp::socket stranger = connect_from(client_io, "127.0.0.2", at4());
  tcp::socket client = connect_from(client_io, "127.0.0.1", at4());
  // Both connections must be held by the server before the client is named; otherwise the stranger
  // would be turned away on arrival, which is a different case.
  std::this_thread::sleep_for(100ms);
  set_rtsp_client(*ctx->client_slot, asio::ip::make_address("127.0.0.1"));
  // The limit is under the 5 s read deadline, so a silent connection timing out cannot pass for
  // this.
  EXPECT_TRUE(closed_within(stranger, 2s));
  EXPECT_FALSE(closed_within(client, 300ms)) << "the client's own connection stays";
  asio::write(client, asio::buffer(std::string("OPTIONS x RTSP/1.0\r\nCSeq: 1\r\n\r\n")));
  std::string reply;
  std::array<char, 512> buf{};
  boost::system::error_code ec;
  // Reads until the server closes; the last pass sets ec and appends nothing.
  while (!ec) {
    const std::size_t n = client.read_some(asio::buffer(buf), ec);
    reply.append(buf.data(), n);
  }
  EXPECT_TRUE(reply.starts_with("RTSP/1.0 200 OK")) << reply;
}

}  // namespace
}  // namespace quorblend::host
