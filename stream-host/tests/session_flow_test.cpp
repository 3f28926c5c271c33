// A scripted client (raw RTSP, Debian's libenet on the control port, UDP pings) against the whole
// session runtime on loopback, with the simulated PC behind it and a hand-driven clock.
#include <gtest/gtest.h>

#include <array>

#include <enet/enet.h>

#include <set>
#include <thread>

#include <bit>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "rtsp_test_client.hpp"
#include "stream_host/transport/control_cipher.hpp"
#include "stream_host/session/control_messages.hpp"
#include "stream_host/session/input_relay.hpp"
#include "stream_host/session/rtsp.hpp"
#include "stream_host/apps/pc_command_run.hpp"
#include "stream_host/session/session.hpp"
#include "stream_host/apps/sim/pc_actions.hpp"
#include "core/wire.hpp"
#include "stream_host_sim/sim_pc.hpp"
#include "support/gamestream_session_driver.hpp"
#include "support/session_harness.hpp"
#include "qbtest/wait.hpp"

namespace quorblend::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Plays a streaming client against the session runtime over real loopback sockets, then compares
// the runtime's events, its log lines, the control messages it sends back and what the simulated
// PC recorded. The usual path is start, a Launch command, the RTSP handshake, the media pings and
// the control connection; the last two use the ping payloads and connect data that the handshake
// stored. Session timeouts follow a clock moved by hand, while sockets, threads and simulated
// delays take real time, so clock steps are mixed with short real waits. Those waits also keep the
// client's ENet host serviced. What the simulated PC recorded is mostly read under its mutex. The
// binding tests skip the fixture and run the session coroutine on an io_context of their own.
const ControlKey kKey = test::kTestControlKey;

// The size and rate are the ones launch_request asks for, so announce and launch agree. Only the
// channel count varies; the channel mask stays 3 whatever is passed. The oversized-announce test
// searches this text for "clientViewportWd:1280" and "clientViewportHt:720", so those two must
// stay as written.
std::string announce_body(std::uint32_t channels = 2) {
  return "a=x-nv-video[0].clientViewportWd:1280\r\n"
         "a=x-nv-video[0].clientViewportHt:720\r\n"
         "a=x-nv-video[0].maxFPS:60\r\n"
         "a=x-nv-video[0].packetSize:1024\r\n"
         "a=x-nv-vqos[0].bw.maximumBitrateKbps:20000\r\n"
         "a=x-nv-video[0].videoEncoderSlicesPerFrame:1\r\n"
         "a=x-nv-video[0].maxNumReferenceFrames:1\r\n"
         "a=x-nv-audio.surround.numChannels:" + std::to_string(channels) + "\r\n"
         "a=x-nv-audio.surround.channelMask:3\r\n"
         "a=x-nv-audio.surround.AudioQuality:1\r\n"
         "a=x-ss-general.encryptionEnabled:7\r\n"
         "a=x-qb-telemetry:1\r\n";
}

struct SessionFlowFixture;
// ENet's intercept callback receives no user pointer, so it reaches the running test through this
// global. connect_control sets it just before installing the callback on the fixture's own host.
SessionFlowFixture* g_fixture = nullptr;
int ENET_CALLBACK capture_host_messages(ENetHost* host, ENetEvent*);

// Joins the simulated PC, the runtime that the harness runs and the client's side of the
// connection. Anything a test changes in `pc` to shape the launch is set before start() or before
// the Launch command goes out.
struct SessionFlowFixture : ::testing::Test, test::SessionHarness {
  // Stands still until a test advances it, so a 900 s wait costs no real time and a timeout cannot
  // come due by accident on a slow machine.
  platform::ManualSteadyClock clock{std::chrono::seconds(1000)};
  // Built from `clock`, so it has to stay declared after it: members are constructed in
  // declaration order.
  sim::SimPc pc{clock};
  // Receiving ends of the channels made in start(), and therefore empty until then. The tests read
  // them in place of the host's input and gamepad consumers.
  std::optional<Receiver<InputEvent>> relay;
  std::optional<Receiver<PadEvent>> pads;

  // The client's side.
  ENetHost* enet = nullptr;
  // Points into memory owned by `enet`. It becomes null once ENet reports the disconnection, and
  // nothing may be sent through it after that.
  ENetPeer* peer = nullptr;
  ControlCipher client_cipher = make_control_cipher(kKey);
  // Sequence number for the next sealed message. Each send uses one up, and the host refuses a
  // number it has already accepted.
  std::uint32_t client_seq = 0;
  std::vector<Bytes> host_messages;  // opened control messages from the host
  bool enet_disconnected = false;
  // While true, service_client only sleeps: the ENet host neither acknowledges nor pings, which to
  // the runtime looks like a client that has vanished.
  bool client_silent = false;
  // ENet resends a reliable command until it is acknowledged, so the same sealed message can be on
  // the wire twice. Remembering its sequence number keeps it from being counted twice.
  std::set<std::uint32_t> seen_sequences;
  // Ping payloads and connect data taken from the SETUP answers. ping_media and connect_control
  // depend on them, so the handshake has to come first.
  RtspStreams streams;

  // Reads the host's reliable commands off the wire: the client library drops packets still queued
  // when a DISCONNECT arrives in the same burst, and the goodbye comes exactly that way.
  void capture(std::span<const std::uint8_t> d) {
    // One datagram may carry several reliable commands, so each body is handled separately. Eight
    // bytes are the minimum because the sequence number is read from bytes 4 to 7. The number is
    // recorded before opening, so a body that fails to open is not tried again when it is resent.
    for (const auto body : test::enet_reliable_payloads(d)) {
      if (body.size() >= 8 && seen_sequences.insert(wire::le32(body, 4)).second) {
        if (auto opened = open_as_client(client_cipher, body)) host_messages.push_back(std::move(*opened));
      }
    }
  }

  // Prepares a PC with one app, one permitted client and one extra monitor. Nothing runs yet,
  // which leaves each test free to adjust these values before it calls start().
  void SetUp() override {
    ASSERT_EQ(enet_initialize(), 0);
    pc.cfg.paired_path = std::filesystem::temp_directory_path() / "qb-session-flow" / "paired.json";
    pc.cfg.media_encryption = true;
    pc.cfg.stream_gamepad = true;
    AppEntry game;
    game.id = 7;
    game.title = "Juego";
    game.target = "C:\\juego.exe";
    // Off by default so that the app's state and the session's end can be tested apart; the
    // app-exit test turns it on.
    game.session_follows_app = false;
    pc.apps_by_id[7] = game;
    Permissions all;
    all.commands = true;
    // Keyed by the id of the client that launches. The tests that change this client's rights
    // overwrite this entry.
    pc.permissions["client-1"] = all;
    pc.names["client-1"] = "Tablet";
    pc.display_entries = {{"0123456789abcdef", "Monitor 2", "\\\\.\\DISPLAY2", false}};
  }

  // Gives the sending ends of the input and pad channels to the runtime and keeps the receiving
  // ends here. Passing an IPv6 address that cannot be bound exercises the fallback to IPv4. As in
  // the other helpers, a failed ASSERT returns only from the helper and the calling test carries
  // on.
  void start(std::optional<IpAddress> v6 = asio::ip::make_address("::1")) {
    auto [itx, irx] = make_channel<InputEvent>();
    auto [ptx, prx] = make_channel<PadEvent>();
    relay = std::move(irx);
    pads = std::move(prx);
    SessionRunArgs args;
    args.services = pc.services();
    args.input_relay = std::move(itx);
    args.pads = std::move(ptx);
    args.ipv4_bind = asio::ip::make_address("127.0.0.1");
    args.ipv6_bind = v6;
    ASSERT_TRUE(start_runtime(std::move(args))) << "no port report";
  }

  // The peer lives inside the host, so it is reset before the host is destroyed, and ENet is shut
  // down after both. Resetting sends no disconnect message, so the runtime is not told that the
  // client left; stop_runtime ends it afterwards.
  void TearDown() override {
    if (peer) enet_peer_reset(peer);
    if (enet) enet_host_destroy(enet);
    enet_deinitialize();
    stop_runtime();
  }

  // The waits keep the client's side of the control channel serviced.
  void idle(std::chrono::milliseconds for_ms) override { service_client(for_ms); }

  LaunchRequest launch_request() { return test::client_launch(pc.apps_by_id[7], 1280, 720, 60); }

  // OPTIONS, DESCRIBE, SETUP ×3, ANNOUNCE, PLAY.
  void negotiate(std::uint32_t channels = 2) {
    // Every step is an EXPECT, so one wrong answer is reported and the handshake still goes on. A
    // missing X-SS-Connect-Data header is harsher: std::stoul throws on the empty or non-numeric
    // text and the test stops there.
    EXPECT_TRUE(rtsp("OPTIONS", "rtsp://127.0.0.1").starts_with("RTSP/1.0 200 OK"));
    EXPECT_NE(rtsp("DESCRIBE", "rtsp://127.0.0.1").find("encryptionSupported:7"), std::string::npos);
    const auto v = rtsp("SETUP", "rtsp://127.0.0.1/streamid=video/0/0");
    const auto a = rtsp("SETUP", "rtsp://127.0.0.1/streamid=audio/0/0");
    const auto c = rtsp("SETUP", "rtsp://127.0.0.1/streamid=control/13/0");
    streams.video_ping_payload = header(v, "X-SS-Ping-Payload");
    streams.audio_ping_payload = header(a, "X-SS-Ping-Payload");
    streams.connect_data = static_cast<std::uint32_t>(std::stoul(header(c, "X-SS-Connect-Data")));
    // The ports given in SETUP must be the ones the runtime really bound, since the client sends
    // its pings and its connection to them.
    EXPECT_EQ(header(v, "Transport"), "server_port=" + std::to_string(ports.video));
    EXPECT_EQ(header(c, "Transport"), "server_port=" + std::to_string(ports.control));
    EXPECT_EQ(streams.video_ping_payload.size(), 16u);
    // Different payloads per stream let the host tell from the content which stream a ping belongs
    // to.
    EXPECT_NE(streams.video_ping_payload, streams.audio_ping_payload);
    EXPECT_EQ(streams.connect_data & 1, 1u);
    EXPECT_TRUE(rtsp("ANNOUNCE", "rtsp://127.0.0.1", announce_body(channels)).starts_with("RTSP/1.0 200 OK"));
    EXPECT_TRUE(rtsp("PLAY", "rtsp://127.0.0.1").starts_with("RTSP/1.0 200 OK"));
  }

  // Pumps the client's ENet host for about the given real time. The body runs before the deadline
  // is checked, so even a zero duration does one pass. Without these passes no acknowledgement
  // leaves and no connection completes.
  void service_client(std::chrono::milliseconds for_ms) {
    // Before connect_control there is no host to service, so the wait is a plain sleep, just as
    // for a silent client.
    if (!enet || client_silent) {
      std::this_thread::sleep_for(for_ms);
      return;
    }
    ENetEvent e;
    const auto deadline = std::chrono::steady_clock::now() + for_ms;
    do {
      // Zero means no event within 1 ms and a negative value means an error. `continue` in a
      // do-while jumps to the condition, so the deadline is still checked on these passes.
      if (enet_host_service(enet, &e, 1) <= 0) continue;
      if (e.type == ENET_EVENT_TYPE_RECEIVE) {
        // A received packet belongs to the application and has to be freed. Its content is not
        // needed here because capture has already read it from the raw datagram.
        enet_packet_destroy(e.packet);
      } else if (e.type == ENET_EVENT_TYPE_DISCONNECT) {
        enet_disconnected = true;
        peer = nullptr;
      }
    } while (std::chrono::steady_clock::now() < deadline);
  }

  // Needs the control port from start() and the connect data from the handshake. The host has a
  // single peer slot and two channels: reliable messages go on channel 0 and unreliable input on
  // channel 1.
  void connect_control() {
    enet = enet_host_create(nullptr, 1, 2, 0, 0);
    ASSERT_NE(enet, nullptr);
    g_fixture = this;
    // Installed before connecting, so the first message the host sends after the connection is
    // captured too.
    enet->intercept = capture_host_messages;
    ENetAddress address;
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = ports.control;
    peer = enet_host_connect(enet, &address, 2, streams.connect_data);
    // The event comes from the host's side. The handshake can finish during this wait because the
    // harness waits through idle(), which services the client.
    ASSERT_TRUE(wait_for<session_event::ControlConnected>().has_value());
  }

  // Wraps the payload as a control message, seals it under the next sequence number and sends it
  // reliably. `peer` must be connected. ENet copies the bytes when it creates the packet, so the
  // local buffers may go away on return.
  void send_sealed(std::uint16_t type, const Bytes& payload) {
    const Bytes message = build_control_message(type, payload);
    const Bytes sealed = seal_as_client(client_cipher, client_seq++, message);
    enet_peer_send(peer, 0, enet_packet_create(sealed.data(), sealed.size(), ENET_PACKET_FLAG_RELIABLE));
    // Sends at once; otherwise the packet would stay queued until the next service_client.
    enet_host_flush(enet);
  }

  // One input packet of the given kind: big-endian size, little-endian magic, the kind's payload.
  void send_input_packet(std::uint32_t magic, const Bytes& body, bool reliable = true) {
    Bytes payload;
    // The size counts the magic and the body but not itself. A button packet with a one-byte body
    // therefore says 5 and takes 9 bytes in all.
    wire::put_be32(payload, static_cast<std::uint32_t>(4 + body.size()));
    wire::put_le32(payload, magic);
    payload.insert(payload.end(), body.begin(), body.end());
    const Bytes message = build_control_message(control_type::kInput, payload);
    const Bytes sealed = seal_as_client(client_cipher, client_seq++, message);
    // With no flag ENet sends the packet unreliably: it is not repeated if lost, yet still dropped
    // if it arrives behind a newer one. The choice shows up in the session's report, which counts
    // reliable and unreliable input separately.
    enet_peer_send(peer, reliable ? 0 : 1,
                   enet_packet_create(sealed.data(), sealed.size(), reliable ? ENET_PACKET_FLAG_RELIABLE : 0));
    enet_host_flush(enet);
  }
  // Magic 3 presses and 4 releases. The key code is little-endian in bytes 1 and 2, so 0x41
  // becomes 0, 0x41, 0, 0.
  void send_key(std::uint16_t vk, bool down) {
    send_input_packet(down ? 3 : 4, {0, static_cast<std::uint8_t>(vk), static_cast<std::uint8_t>(vk >> 8), 0});
  }
  // Magic 8 presses and 9 releases. Button 1 comes out as the left one on the PC's side.
  void send_button(std::uint8_t button, bool down) { send_input_packet(down ? 8 : 9, {button}); }
  // Announces a controller in `slot`, with type 1 and its capability bits in little-endian order:
  // 0x30 is sent as 0x30, 0x00. The host reports it on the pad channel, not on the input relay.
  void send_arrival(std::uint8_t slot, std::uint16_t capabilities) {
    send_input_packet(0x55000004, {slot, 1, static_cast<std::uint8_t>(capabilities),
                                   static_cast<std::uint8_t>(capabilities >> 8), 0, 0, 0, 0});
  }

  // Shows the host where to send media. Each ping leaves from a socket with its own free port, and
  // the address the host reports must carry that port.
  void ping_media() {
    udp::socket vs(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udp::socket as(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    vs.send_to(asio::buffer(streams.video_ping_payload), udp::endpoint(asio::ip::make_address("127.0.0.1"), ports.video));
    as.send_to(asio::buffer(streams.audio_ping_payload), udp::endpoint(asio::ip::make_address("127.0.0.1"), ports.audio));
    const auto video = wait_for<session_event::VideoPeer>();
    ASSERT_TRUE(video.has_value());
    EXPECT_EQ(video->address.port(), vs.local_endpoint().port());
    ASSERT_TRUE(wait_for<session_event::AudioPeer>().has_value());
    // The same ping again changes nothing.
    vs.send_to(asio::buffer(streams.video_ping_payload), udp::endpoint(asio::ip::make_address("127.0.0.1"), ports.video));
    service_client(100ms);
    drain();
    // Counts over everything seen so far, the event already waited for included. One means the
    // repeated ping from the same port did not announce the peer again.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& e) { return std::holds_alternative<session_event::VideoPeer>(e); }), 1);
  }

  // Launch, negotiate, media start, pings, control connection.
  void run_to_streaming() {
    // Leaves the session with its app started, the stream running, both media peers known and the
    // control channel connected, which is the state most tests begin from. No sealed message has
    // been sent yet, so client_seq is still 0.
    start();
    commands.send(host_command::Launch{launch_request()});
    ASSERT_TRUE(wait_for<session_event::Launched>().has_value());
    ASSERT_TRUE(wait_for<session_event::AppStarted>().has_value());
    negotiate();
    const auto started = wait_for<session_event::StreamStarted>();
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->width, 1280u);
    // Sealing is on from here, and for that reason the tests that use this helper send their
    // control messages through the sealed path.
    EXPECT_EQ(started->control_encrypted, 1);
    ping_media();
    connect_control();
  }

  // Returns no value when the session does not end within `limit`. Tests use that with a short
  // limit to show that a session is still alive.
  std::optional<SessionEndReason> wait_end(std::chrono::milliseconds limit = {}) {
    auto e = wait_for<session_event::SessionEnded>(limit);
    if (!e) return std::nullopt;
    return e->reason;
  }

  std::vector<std::uint16_t> host_message_types() const {
    std::vector<std::uint16_t> out;
    // The type is little-endian in the first two bytes. A message too short to hold one counts as
    // type 0, so positions still match those in host_messages.
    for (const auto& m : host_messages) out.push_back(m.size() >= 2 ? wire::le16(m, 0) : 0);
    return out;
  }

  std::optional<std::uint32_t> termination() const {
    for (const auto& m : host_messages) {
      // The type is little-endian but the reason at offset 4 is big-endian; reading it the other
      // way round would never match the expected codes. The first termination found is the one
      // returned.
      if (m.size() == 8 && wire::le16(m, 0) == control_type::kTermination) return wire::be32(m, 4);
    }
    return std::nullopt;
  }

  // Empties the channel, so each call returns only what came since the last one. Some tests call
  // it just to discard earlier events.
  std::vector<InputEvent> relay_events() {
    std::vector<InputEvent> out;
    while (auto e = relay->try_receive()) out.push_back(*e);
    return out;
  }
};

int ENET_CALLBACK capture_host_messages(ENetHost* host, ENetEvent*) {
  // ENet's receive buffer holds the datagram only until the next one arrives, so it is read at
  // once. Returning 0 lets ENet process the datagram as usual; 1 would consume it and break the
  // connection.
  if (g_fixture) g_fixture->capture(std::span<const std::uint8_t>(host->receivedData, host->receivedDataLength));
  return 0;
}

TEST_F(SessionFlowFixture, full_session_ends_when_the_client_disconnects) {
  run_to_streaming();
  // The HDR state reaches the client sealed, right after it connected.
  service_client(200ms);
  ASSERT_FALSE(host_messages.empty());
  EXPECT_EQ(host_message_types().front(), control_type::kHdrMode);
  // Input: a key, a mouse button and a controller with both motion sensors.
  send_key(0x41, true);
  send_button(1, true);
  send_arrival(0, 0x30);
  service_client(300ms);
  const auto pressed = relay_events();
  // Only the key and the button are expected here: the controller's arrival travels on the pad
  // channel and is checked at the end.
  EXPECT_EQ(pressed, (std::vector<InputEvent>{input::KeyByVirtualKey{true, 0x41},
                                              input::MouseButton{input::MouseButtonId::Left, true}}));
  // Motion requests for the new controller, then rumble on request.
  commands.send(host_command::Rumble{0, 1000, 2000});
  // The same values sent a second time must not go out again, so the two commands yield a single
  // rumble message below.
  commands.send(host_command::Rumble{0, 1000, 2000});
  service_client(300ms);
  const auto types = host_message_types();
  // The arrival carried two motion bits (0x30), and the host asks for each sensor in a message of
  // its own.
  EXPECT_EQ(std::count(types.begin(), types.end(), control_type::kMotionRequest), 2);
  EXPECT_EQ(std::count(types.begin(), types.end(), control_type::kRumble), 1);
  EXPECT_TRUE(wait_for<session_event::FirstFrame>().has_value());
  EXPECT_TRUE(wait_for<session_event::VideoReady>().has_value());

  enet_peer_disconnect(peer, 0);
  EXPECT_EQ(wait_end(), SessionEndReason::ClientLeft);
  // Released in reverse order of pressing: the key, then the button.
  const auto released = relay_events();
  EXPECT_EQ(released, (std::vector<InputEvent>{input::KeyByVirtualKey{false, 0x41},
                                               input::MouseButton{input::MouseButtonId::Left, false}}));
  std::vector<PadEvent> pad_events;
  while (auto e = pads->try_receive()) pad_events.push_back(*e);
  // The removal is not the client's doing either: ending the session takes its controllers away.
  EXPECT_EQ(pad_events, (std::vector<PadEvent>{pad_event::Arrival{0, 1, 0x30}, pad_event::Removal{0}}));
  {
    // The block frees the mutex before the clock moves on; the simulated PC takes it to record the
    // later calls.
    std::lock_guard lock(pc.mutex);
    EXPECT_EQ(pc.touch_releases, 1u);
    EXPECT_EQ(pc.session_audio, nullptr);
    EXPECT_EQ(pc.snapshot_last_end, SessionEndReason::ClientLeft);
  }
  // The game still runs and the client left: the displays wait for it (up to 900 s), not 3 s.
  clock.advance(5s);
  service_client(300ms);
  {
    std::lock_guard lock(pc.mutex);
    EXPECT_TRUE(pc.restores.empty());
  }
  // Two steps, each followed by real time in which the runtime can notice it: 900 s end the wait
  // for the client, then 3 s more run out before the restore.
  clock.advance(900s);
  service_client(300ms);
  clock.advance(3s);
  service_client(300ms);
  std::lock_guard lock(pc.mutex);
  ASSERT_EQ(pc.restores.size(), 1u);
  // The window's end is filled in because the client could still have come back to a running game.
  // After a Cancel the same field is empty.
  EXPECT_TRUE(pc.restores[0].second.resume_window_end.has_value());
  EXPECT_EQ(pc.restores[0].second.client_label, "Tablet");
}

TEST_F(SessionFlowFixture, held_key_repeats_and_stops_with_a_silent_client) {
  run_to_streaming();
  send_key(0x44, true);
  service_client(300ms);
  // One press so far: the clock has not moved, so no repeat can be due.
  EXPECT_EQ(relay_events().size(), 1u);
  // The Windows delay of the simulated PC is 250 ms, its interval 33 ms.
  clock.advance(300ms);
  // With a 250 ms delay and a 33 ms interval, repeats fall due at 250 and 283 ms, both inside the
  // 300 ms just passed. Only the first is checked, because how many come out depends on when the
  // runtime looks.
  service_client(200ms);
  const auto repeats = relay_events();
  ASSERT_GE(repeats.size(), 1u);
  EXPECT_EQ(repeats[0], InputEvent(input::KeyByVirtualKey{true, 0x44}));
  client_silent = true;
  std::this_thread::sleep_for(200ms);
  // Goes past the point where the host stops trusting a client it no longer hears. Repeats sent
  // before that point are discarded by the relay_events call below.
  clock.advance(1600ms);
  std::this_thread::sleep_for(300ms);
  relay_events();
  // Three more repeat intervals. A key still repeating would show up now, so an empty channel
  // proves that it stopped.
  clock.advance(100ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(relay_events().empty());
}

TEST_F(SessionFlowFixture, cancel_says_goodbye_stops_rumble_and_closes_the_app) {
  run_to_streaming();
  send_arrival(1, 0x10);
  service_client(200ms);
  // Leaves the motor running, so that the end of the session has something to turn off.
  commands.send(host_command::Rumble{1, 500, 0});
  service_client(200ms);
  // Drops the earlier rumble and motion messages; the positions checked below then count from the
  // Cancel.
  host_messages.clear();
  commands.send(host_command::Cancel{});
  EXPECT_EQ(wait_end(), SessionEndReason::Quit);
  service_client(500ms);
  const auto types = host_message_types();
  // Zero rumble, motion off, then the termination; then the goodbye datagram.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], control_type::kRumble);
  EXPECT_EQ(types[1], control_type::kMotionRequest);
  EXPECT_EQ(types.back(), control_type::kTermination);
  EXPECT_EQ(termination(), 0x80030023u);
  EXPECT_TRUE(enet_disconnected);
  // The app was asked to close: the restore waits for it, the app is forced after 10 s, 3 s later the
  // displays come back.
  clock.advance(4s);
  // Four seconds are more than the 3 s that suffice when no app is left to wait for, yet short of
  // the 10 s the app is given to close. An empty restore list shows that the displays wait for the
  // app.
  service_client(200ms);
  {
    std::lock_guard lock(pc.mutex);
    EXPECT_TRUE(pc.restores.empty());
  }
  // Makes 11 s since the Cancel, just past the 10 s limit.
  clock.advance(7s);
  EXPECT_TRUE(wait_log("«Juego» no se cerró en 10 s: se cierra a la fuerza"));
  // The timer sees the app gone at its next 0.5 s recheck and gives it 3 s more.
  clock.advance(600ms);
  service_client(300ms);
  {
    std::lock_guard lock(pc.mutex);
    EXPECT_TRUE(pc.restores.empty());
  }
  clock.advance(3100ms);
  service_client(300ms);
  std::lock_guard lock(pc.mutex);
  EXPECT_EQ(pc.restores.size(), 1u);
  // A quit session has nothing to resume, so the restore is recorded without a window.
  EXPECT_FALSE(pc.restores[0].second.resume_window_end.has_value());
  EXPECT_EQ(pc.terminated, std::vector<std::string>{"Juego"});
}

TEST_F(SessionFlowFixture, silent_client_pauses_and_times_out) {
  run_to_streaming();
  client_silent = true;
  std::this_thread::sleep_for(200ms);
  // One second short of the limit. Servicing a silent client is only a sleep, so no signal gets
  // out.
  clock.advance(9s);
  service_client(200ms);
  EXPECT_FALSE(logged("sesión en pausa"));
  // Completes the 10 s. With the control peer connected, the same silence that pauses the stream
  // also ends the session.
  clock.advance(1s);
  EXPECT_EQ(wait_end(), SessionEndReason::ClientTimedOut);
  EXPECT_TRUE(logged("sesión en pausa: 10 s sin señal del cliente; se deja de capturar y enviar"));
}

// With the ENet peer down (its connection was refused), silence pauses the video but does not end the
// session: the next datagram resumes it, and only 600 s of silence end it.
TEST_F(SessionFlowFixture, silence_with_the_control_peer_down_pauses_resumes_and_ends_at_600_s) {
  start();
  commands.send(host_command::Launch{launch_request()});
  ASSERT_TRUE(wait_for<session_event::Launched>().has_value());
  negotiate();
  ASSERT_TRUE(wait_for<session_event::StreamStarted>().has_value());
  ping_media();
  // A connection with the wrong connect data is refused: the peer is down from then on.
  const auto refused_connect = [&] {
    // A separate ENet host makes the attempt, and the fixture's `enet` stays null in this test.
    // service_client is then a plain sleep, so the host hears only from these attempts.
    ENetHost* other = enet_host_create(nullptr, 1, 2, 0, 0);
    ASSERT_NE(other, nullptr);
    ENetAddress address;
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = ports.control;
    (void)enet_host_connect(other, &address, 2, streams.connect_data ^ 2u);
    ENetEvent e;
    // The host answers a refused connection with a disconnect. The connect data differs from the
    // right one in a single bit, which is enough to be turned away.
    const bool refused =
        qbtest::wait_until([&] { return enet_host_service(other, &e, 10) > 0 && e.type == ENET_EVENT_TYPE_DISCONNECT; });
    enet_host_destroy(other);
    EXPECT_TRUE(refused);
  };
  // Drains first, so log lines still waiting in the channel are counted as well.
  const auto count = [&](std::string_view needle) {
    drain();
    return std::count_if(seen.begin(), seen.end(), [&](const SessionEvent& e) {
      const auto* l = std::get_if<session_event::Log>(&e);
      return l && l->text.find(needle) != std::string::npos;
    });
  };
  refused_connect();
  // Silence is counted from the last datagram of the refused attempt, and the manual clock did not
  // move during it: 9 s is below the limit and the next second reaches it.
  clock.advance(9s);
  service_client(200ms);
  EXPECT_EQ(count("sesión en pausa"), 0);
  clock.advance(1s);
  ASSERT_TRUE(wait_log("sesión en pausa: 10 s sin señal del cliente; se deja de capturar y enviar"));
  // Thirty seconds of silence in all. The session stays paused with no second line and no end.
  clock.advance(20s);
  service_client(200ms);
  EXPECT_EQ(count("sesión en pausa"), 1) << "logged once";
  EXPECT_FALSE(wait_end(100ms).has_value()) << "a peer that is down does not time out";
  // Refused again, yet its datagrams count as a signal from the client: they lift the pause and
  // restart the count of silence.
  refused_connect();
  ASSERT_TRUE(wait_log("sesión reanudada: vuelve la señal del cliente"));
  EXPECT_EQ(count("sesión reanudada"), 1);
  // One second short of 600 s from the second attempt. By now the stream has paused a second time
  // but the session still lives.
  clock.advance(599s);
  service_client(300ms);
  EXPECT_EQ(count("sesión en pausa"), 2);
  EXPECT_FALSE(wait_end(100ms).has_value());
  clock.advance(1s);
  EXPECT_EQ(wait_end(), SessionEndReason::ClientTimedOut);
}

// The stream report's two counters are read every second like the others, whether or not a report can
// go out (here the client has not connected its control stream yet).
TEST_F(SessionFlowFixture, stream_report_counters_are_read_every_second) {
  start();
  commands.send(host_command::Launch{launch_request()});
  ASSERT_TRUE(wait_for<session_event::Launched>().has_value());
  negotiate();
  ASSERT_TRUE(wait_for<session_event::StreamStarted>().has_value());
  std::shared_ptr<VideoControl> video;
  // The video control exists only once the video side has started, so it is polled. The shared_ptr
  // keeps it alive after the lock is released.
  ASSERT_TRUE(qbtest::wait_until([&] {
    std::lock_guard lock(pc.mutex);
    video = pc.video_control;
    return video != nullptr;
  }));
  // Reading a counter also sets it back to zero. Starting from 7 and 3, both reach zero only if
  // the runtime has read them.
  video->extra_packets = 7;
  video->loop_events = 3;
  // The slow tick runs every second of real time.
  ASSERT_TRUE(qbtest::wait_until([&] { return video->extra_packets == 0 && video->loop_events == 0; }));
  EXPECT_EQ(video->extra_packets.load(), 0u);
  EXPECT_EQ(video->loop_events.load(), 0u);
}

// The bare 4-byte "PING" names a media peer only from the control peer's IP, once that is known; it
// then moves the media peer to the port it came from.
TEST_F(SessionFlowFixture, four_byte_ping_counts_only_from_the_control_peer) {
  start();
  commands.send(host_command::Launch{launch_request()});
  ASSERT_TRUE(wait_for<session_event::Launched>().has_value());
  negotiate();
  ASSERT_TRUE(wait_for<session_event::StreamStarted>().has_value());
  const auto host = asio::ip::make_address("127.0.0.1");
  udp::socket early(io, udp::endpoint(host, 0));
  // The string_view leaves out the terminating zero. Passing the literal itself as a buffer would
  // send five bytes, which is the case tried further down.
  early.send_to(asio::buffer(std::string_view("PING")), udp::endpoint(host, ports.video));
  service_client(200ms);
  drain();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& e) { return std::holds_alternative<session_event::VideoPeer>(e); }), 0)
      << "no control peer yet";
  connect_control();
  udp::socket later(io, udp::endpoint(host, 0));
  // The five-byte datagram goes out first and the audio ping after it. Waiting for the audio event
  // gives the host time to handle the first one before the video peers are counted.
  later.send_to(asio::buffer(std::string_view("PINGS")), udp::endpoint(host, ports.video));
  later.send_to(asio::buffer(std::string_view("PING")), udp::endpoint(host, ports.audio));
  const auto audio = wait_for<session_event::AudioPeer>();
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->address.port(), later.local_endpoint().port());
  drain();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& e) { return std::holds_alternative<session_event::VideoPeer>(e); }), 0)
      << "five bytes are not a ping";
  later.send_to(asio::buffer(std::string_view("PING")), udp::endpoint(host, ports.video));
  const auto video = wait_for<session_event::VideoPeer>();
  ASSERT_TRUE(video.has_value());
  EXPECT_EQ(video->address.port(), later.local_endpoint().port());
}

// A display switch asked on the control stream: an id not offered, the virtual display, and a monitor
// before and while the video runs.
TEST_F(SessionFlowFixture, display_switch_requests_and_their_lines) {
  // The list has one real monitor and one virtual display, so each of the three answers can be
  // provoked: accepted, unknown id and virtual.
  DisplayEntry monitor;
  monitor.id = "0123456789abcdef";
  monitor.gdi_name = "\\\\.\\DISPLAY2";
  monitor.name = "Monitor 2";
  DisplayEntry virtual_display;
  virtual_display.id = "fedcba9876543210";
  virtual_display.gdi_name = "\\\\.\\DISPLAY3";
  virtual_display.name = "Virtual Display Driver";
  virtual_display.is_virtual = true;
  pc.display_entries = {monitor, virtual_display};
  start();
  commands.send(host_command::Launch{launch_request()});
  ASSERT_TRUE(wait_for<session_event::Launched>().has_value());
  // The handshake is written out instead of calling negotiate, because it has to stop before
  // ANNOUNCE to leave time for requests made ahead of the video.
  EXPECT_TRUE(rtsp("OPTIONS", "rtsp://127.0.0.1").starts_with("RTSP/1.0 200 OK"));
  (void)rtsp("DESCRIBE", "rtsp://127.0.0.1");
  (void)rtsp("SETUP", "rtsp://127.0.0.1/streamid=video/0/0");
  (void)rtsp("SETUP", "rtsp://127.0.0.1/streamid=audio/0/0");
  streams.connect_data =
      static_cast<std::uint32_t>(std::stoul(header(rtsp("SETUP", "rtsp://127.0.0.1/streamid=control/13/0"), "X-SS-Connect-Data")));
  connect_control();
  // Before the media start the control stream is not sealed yet.
  bool sealed = false;
  // Sends the display's id as the bare payload, plain or sealed according to `sealed`. The lambda
  // captures the flag by reference, so setting it later changes how the next request goes out.
  const auto ask = [&](std::string_view id) {
    const Bytes payload(id.begin(), id.end());
    if (sealed) return send_sealed(control_type::kDisplayRequest, payload);
    const Bytes plain = build_control_message(control_type::kDisplayRequest, payload);
    enet_peer_send(peer, 0, enet_packet_create(plain.data(), plain.size(), ENET_PACKET_FLAG_RELIABLE));
    enet_host_flush(enet);
  };
  ask("0123456789abcdef");
  EXPECT_TRUE(wait_log("monitor: el aparato pide «Monitor 2» (0123456789abcdef); la imagen arrancará con él"));
  ask("00000000000000ff");
  EXPECT_TRUE(wait_log("monitor: el aparato pidió 00000000000000ff, que no está entre los de este PC; se sigue con el de ahora"));
  ask("fedcba9876543210");
  EXPECT_TRUE(wait_log("monitor: el aparato pidió la pantalla virtual (Virtual Display Driver); esa se elige al lanzar, se "
                       "sigue con la de ahora"));
  EXPECT_TRUE(rtsp("ANNOUNCE", "rtsp://127.0.0.1", announce_body()).starts_with("RTSP/1.0 200 OK"));
  EXPECT_TRUE(rtsp("PLAY", "rtsp://127.0.0.1").starts_with("RTSP/1.0 200 OK"));
  ASSERT_TRUE(wait_for<session_event::StreamStarted>().has_value());
  // From the media start on the host refuses plain control messages, so the last request has to be
  // sealed.
  sealed = true;
  ask("0123456789abcdef");
  EXPECT_TRUE(wait_log("monitor: el aparato pide «Monitor 2» (0123456789abcdef); se cambia sin cortar la sesión"));
}

TEST_F(SessionFlowFixture, new_launch_replaces_and_reuses_the_display) {
  run_to_streaming();
  // The same client asks for the same mode again. That is what allows the display and the open
  // game to be kept.
  commands.send(host_command::Launch{launch_request()});
  EXPECT_EQ(wait_end(), SessionEndReason::Replaced);
  service_client(300ms);
  EXPECT_EQ(termination(), 0x80030023u);
  EXPECT_TRUE(wait_log("pantalla: se reutiliza para el siguiente juego (mismo aparato y mismo modo)"));
  EXPECT_TRUE(wait_log("reanudar: se vuelve a «Juego», que seguía abierto"));
  std::lock_guard lock(pc.mutex);
  EXPECT_TRUE(pc.restores.empty());
  // Two preparations and no restore: the second one receives what the first had set up. The single
  // launched title shows that the open game was not started again.
  ASSERT_EQ(pc.prepare_calls.size(), 2u);
  EXPECT_TRUE(pc.prepare_calls[1].carried_over.has_value());
  EXPECT_EQ(pc.launched_titles.size(), 1u);
}

TEST_F(SessionFlowFixture, launch_in_another_mode_restores_first) {
  run_to_streaming();
  auto other = launch_request();
  // Going from 1280 x 720 to 1920 x 1080 rules out reusing the display.
  other.width = 1920;
  other.height = 1080;
  commands.send(host_command::Launch{other});
  EXPECT_EQ(wait_end(), SessionEndReason::Replaced);
  ASSERT_TRUE(wait_for<session_event::Launched>().has_value());
  service_client(300ms);
  std::lock_guard lock(pc.mutex);
  // The test never moves the clock, so this restore did not wait for the usual 3 s countdown.
  EXPECT_EQ(pc.restores.size(), 1u);
}

TEST_F(SessionFlowFixture, a_launch_while_the_last_restore_runs_prepares_after_it) {
  // Real time, long enough for the second launch to arrive while the restore is still running.
  pc.restore_delay = 400ms;
  start();
  commands.send(host_command::Launch{launch_request()});
  ASSERT_TRUE(wait_for<session_event::Launched>().has_value());
  // With the app gone before the Cancel there is nothing to close, and the 3 s countdown can begin
  // straight away.
  pc.quit_app("Juego");
  commands.send(host_command::Cancel{});
  ASSERT_TRUE(wait_log("pantalla: se devuelve en 3 s si no se lanza otra cosa"));
  const auto restore_started = [&] {
    std::lock_guard lock(pc.mutex);
    return std::count(pc.display_calls.begin(), pc.display_calls.end(), "restore start") == 1;
  };
  // The timer's rechecks move on with the clock, half a second at a time.
  ASSERT_TRUE(qbtest::wait_until([&] {
    // Checked before each advance, so the clock stops moving once the restore has begun. From a 3
    // s countdown it takes about six steps of 500 ms.
    if (restore_started()) return true;
    clock.advance(500ms);
    service_client(30ms);
    return false;
  }));
  // A session from another client arrives while the restore still runs.
  auto other = launch_request();
  other.width = 1920;
  other.height = 1080;
  commands.send(host_command::Launch{other});
  const auto prepared_twice = [&] {
    std::lock_guard lock(pc.mutex);
    return pc.prepare_calls.size() == 2;
  };
  ASSERT_TRUE(qbtest::wait_until(prepared_twice));
  std::lock_guard lock(pc.mutex);
  // The order is the point: the second "prepare" may come only after "restore end", or the late
  // restore would undo the new session's display.
  EXPECT_EQ(pc.display_calls, (std::vector<std::string>{"prepare", "restore start", "restore end", "prepare"}));
}

TEST_F(SessionFlowFixture, app_exit_ends_a_session_that_follows_its_app) {
  // Set before the launch, because the launch request is built from this entry.
  pc.apps_by_id[7].session_follows_app = true;
  run_to_streaming();
  pc.quit_app("Juego");
  EXPECT_EQ(wait_end(), SessionEndReason::AppExited);
  service_client(300ms);
  EXPECT_EQ(termination(), 0x80030023u);
  EXPECT_TRUE(wait_log("«Juego» se cerró en el PC"));
}

TEST_F(SessionFlowFixture, failed_app_start_ends_the_session_and_empties_rtsp) {
  // Looked up by the app's title. The detail text ends up in the error that the client's user
  // interface receives.
  pc.launch_failures["Juego"] = AppsError{AppsErrorKind::SpawnFailed, "acceso denegado"};
  start();
  commands.send(host_command::Launch{launch_request()});
  const auto error = wait_for<session_event::Error>();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->key, "host.apps.error.spawn");
  EXPECT_EQ(error->detail, "no se pudo abrir «Juego»: el sistema no la arrancó: acceso denegado");
  EXPECT_EQ(wait_end(), SessionEndReason::AppExited);
  // With the session over there is no launch left to serve, so RTSP answers 503.
  EXPECT_TRUE(rtsp("SETUP", "rtsp://127.0.0.1/streamid=video").starts_with("RTSP/1.0 503"));
}

// The launch was answered before the preparation failed: the client's handshake goes on, and the
// session ends once its control channel is up, with the termination, so the client is told.
TEST_F(SessionFlowFixture, failing_preparation_command_undoes_what_ran_and_ends_the_session) {
  // Each entry pairs a command with the one that undoes it. "a" succeeds, "b" exits with code 1
  // and "c" is not reached, so only "a" is undone and the shell sees a, b, undo-a.
  pc.apps_by_id[7].prep = {PrepCmd{"a", "undo-a"}, PrepCmd{"b", "undo-b"}, PrepCmd{"c", "undo-c"}};
  pc.shell_outcomes["b"] = CommandOutcome{CommandOutcome::Kind::Exited, 1, 0, {}};
  start();
  commands.send(host_command::Launch{launch_request()});
  EXPECT_TRUE(wait_log("«Juego»: 3 orden(es) antes de abrir"));
  const auto error = wait_for<session_event::Error>();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->key, "host.apps.error.spawn");
  EXPECT_EQ(error->detail, "no se pudo abrir «Juego»: la orden antes de abrir «b» falló: código 1");
  EXPECT_TRUE(wait_log("la aplicación no arrancó: la sesión espera al aparato para decírselo al terminar"));
  EXPECT_TRUE(logged("antes de abrir «Juego»: «a» → código 0 ("));
  // The handshake is still answered in full although the app has already failed. The session needs
  // the control channel to deliver its reason.
  negotiate();
  connect_control();
  EXPECT_EQ(wait_end(), SessionEndReason::AppFailed);
  // The end event can arrive before the termination has crossed the wire, so the client is
  // serviced until it has been captured.
  qbtest::wait_until([&] {
    service_client(20ms);
    return termination().has_value();
  });
  EXPECT_EQ(termination(), 0xCD000003u) << "this client announced the extension";
  EXPECT_EQ(host_message_types().front(), control_type::kTermination) << "the first the client hears";
  EXPECT_TRUE(rtsp("ANNOUNCE", "rtsp://127.0.0.1", announce_body()).starts_with("RTSP/1.0 503"));
  std::lock_guard lock(pc.mutex);
  EXPECT_EQ(pc.commands_shell, (std::vector<std::string>{"a", "b", "undo-a"}));
  EXPECT_TRUE(pc.launched_titles.empty());
}

TEST_F(SessionFlowFixture, cancel_during_preparation_closes_the_app_once_it_starts) {
  pc.apps_by_id[7].prep = {PrepCmd{"slow", ""}};
  // Holds the preparation command for 400 ms of real time. The Cancel sent right after the launch
  // therefore lands while it is still running.
  pc.shell_delay = 400ms;
  start();
  commands.send(host_command::Launch{launch_request()});
  commands.send(host_command::Cancel{});
  EXPECT_EQ(wait_end(), SessionEndReason::Quit);
  // The app starts although its session has already ended. It is then closed under the reason that
  // session ended with, which is why the last recorded fate names it with Quit.
  ASSERT_TRUE(wait_for<session_event::AppStarted>().has_value());
  service_client(200ms);
  std::lock_guard lock(pc.mutex);
  ASSERT_GE(pc.end_fates.size(), 2u);
  EXPECT_EQ(pc.end_fates.back(), (std::pair<SessionEndReason, std::string>{SessionEndReason::Quit, "Juego"}));
}

TEST_F(SessionFlowFixture, announce_during_display_preparation_starts_media_after_it) {
  // Keeps the display from being ready for 1.5 s of real time, so the whole handshake finishes
  // first. The check that no stream has started relies on that margin.
  pc.prepare_delay = 1500ms;
  start();
  commands.send(host_command::Launch{launch_request()});
  ASSERT_TRUE(wait_for<session_event::Launched>().has_value());
  negotiate();
  EXPECT_TRUE(wait_log("vídeo: el aparato ya ha anunciado; la tubería arranca en cuanto la pantalla esté lista"));
  drain();
  EXPECT_FALSE(std::any_of(seen.begin(), seen.end(), [](auto& e) { return std::holds_alternative<session_event::StreamStarted>(e); }));
  ASSERT_TRUE(wait_for<session_event::StreamStarted>().has_value());
  // The video thread takes its parameters as it starts, just after the report.
  ASSERT_TRUE(qbtest::wait_until([&] { return pc.video_threads_started != 0; }));
  std::lock_guard lock(pc.mutex);
  // One set of parameters: the deferred announce started the pipeline once, on the display that
  // the preparation returned.
  ASSERT_EQ(pc.video_params.size(), 1u);
  EXPECT_EQ(pc.video_params[0].capture_display, "\\\\.\\DISPLAY1");
  EXPECT_EQ(pc.video_params[0].key_id, 11u);
}

TEST_F(SessionFlowFixture, stop_during_a_session_ends_it_and_restores_before_returning) {
  run_to_streaming();
  commands.send(host_command::Stop{});
  EXPECT_EQ(wait_end(), SessionEndReason::Cancelled);
  // Keeps servicing the client until the runtime has returned. The clock is not moved, so the
  // restore found below did not wait for a countdown.
  ASSERT_TRUE(qbtest::wait_until([&] {
    service_client(5ms);
    return finished.load();
  }));
  EXPECT_TRUE(result->has_value());
  std::lock_guard lock(pc.mutex);
  EXPECT_EQ(pc.restores.size(), 1u);
  EXPECT_FALSE(pc.published_sockets.has_value());
}

TEST_F(SessionFlowFixture, pc_command_request_runs_and_reports) {
  pc.commands = {PcCommand{"lock", "Bloquear", "lock", BuiltinCommand::Lock, 5}};
  // Supplies the outcome directly, so nothing is really run. The code 3 is expected both in the
  // log and in the client's notice.
  pc.command_results["lock"] = CommandOutcome{CommandOutcome::Kind::Exited, 3, 0, {}};
  run_to_streaming();
  const std::string id = "lock";
  send_sealed(control_type::kPcCommandRequest, Bytes(id.begin(), id.end()));
  EXPECT_TRUE(wait_log("órdenes del PC: el aparato lanza «Bloquear»"));
  EXPECT_TRUE(wait_log("órdenes del PC: «Bloquear» → código 3"));
  service_client(200ms);
  bool notice = false;
  for (const auto& m : host_messages) {
    // A notice is nine bytes long: the type first, the kind in byte 4 and a little-endian 32-bit
    // value from byte 5.
    if (m.size() == 9 && wire::le16(m, 0) == control_type::kClientNotice) {
      EXPECT_EQ(m[4], 6);
      EXPECT_EQ(wire::le32(m, 5), 3u);
      notice = true;
    }
  }
  EXPECT_TRUE(notice);
}

// The PC-control runner behind the session: the built-ins on the simulated PC, the owner's lines on
// its command interpreter, and the client's right checked for every request.
TEST_F(SessionFlowFixture, pc_commands_run_through_the_real_runner) {
  // The record of actions is shared by the whole process, so counts from earlier tests have to be
  // cleared first.
  sim::reset_pc_actions();
  pc.pc_command_runner = [](const PcCommand& c) { return run_pc_command(c); };
  // The last field is the time limit in seconds. "lenta" sleeps 20 s against a limit of 1, so it
  // has to be cut off.
  pc.commands = {PcCommand{"lock", "", "", BuiltinCommand::Lock, 15},
                 PcCommand{"display-off", "", "", BuiltinCommand::DisplayOff, 15},
                 PcCommand{"steam-restart", "", "", BuiltinCommand::SteamRestart, 45},
                 PcCommand{"tres", "Tres", "exit 3", std::nullopt, 5},
                 PcCommand{"lenta", "Lenta", "sleep 20", std::nullopt, 1}};
  run_to_streaming();
  // Expected result per command: kind 5 for success and 6 for failure, with the exit code as
  // value, or 0xFFFFFFFF when there is none because the command did not start or was cut off.
  struct Case {
    const char* id;
    const char* log;
    std::uint8_t kind;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"lock", "órdenes del PC: «» → código 0", 5, 0},
      {"display-off", "órdenes del PC: «» → código 0", 5, 0},
      {"steam-restart", "órdenes del PC: «» → no arrancó: Steam no está instalado", 6, 0xFFFFFFFFu},
      {"tres", "órdenes del PC: «Tres» → código 3", 6, 3},
      {"lenta", "órdenes del PC: «Lenta» → no terminó en 1 s, se cortó", 6, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    // Without clearing, the notice from the previous command would be taken for this one's.
    host_messages.clear();
    const std::string id = c.id;
    send_sealed(control_type::kPcCommandRequest, Bytes(id.begin(), id.end()));
    ASSERT_TRUE(wait_log(c.log)) << c.id;
    std::optional<std::pair<std::uint8_t, std::uint32_t>> notice;
    qbtest::wait_until([&] {
      service_client(20ms);
      for (const auto& m : host_messages) {
        if (m.size() == 9 && wire::le16(m, 0) == control_type::kClientNotice) notice.emplace(m[4], wire::le32(m, 5));
      }
      return notice.has_value();
    });
    EXPECT_EQ(notice, (std::pair<std::uint8_t, std::uint32_t>{c.kind, c.value})) << c.id;
  }
  EXPECT_EQ(sim::pc_actions_record().locks, 1u);
  EXPECT_EQ(sim::pc_actions_record().monitor_offs, 1u);

  // Without the commands right nothing runs.
  {
    // The right is taken away while the client is connected, and the next request already finds it
    // missing. The lock count staying at 1 shows that nothing ran.
    std::lock_guard lock(pc.mutex);
    Permissions none;
    none.commands = false;
    pc.permissions["client-1"] = none;
  }
  const std::string id = "lock";
  send_sealed(control_type::kPcCommandRequest, Bytes(id.begin(), id.end()));
  EXPECT_TRUE(wait_log("órdenes del PC: el aparato pidió «lock» y no tiene permiso; no se ejecuta"));
  EXPECT_EQ(sim::pc_actions_record().locks, 1u);
}

TEST_F(SessionFlowFixture, plain_control_packets_are_refused_once_sealed) {
  run_to_streaming();
  const Bytes plain = build_control_message(control_type::kPcCommandRequest, Bytes{'x'});
  // The command exists under the id being sent, so a silent log means the packet itself was
  // refused, not that the id was unknown.
  pc.commands = {PcCommand{"x", "X", "x", std::nullopt, 5}};
  enet_peer_send(peer, 0, enet_packet_create(plain.data(), plain.size(), ENET_PACKET_FLAG_RELIABLE));
  service_client(400ms);
  EXPECT_FALSE(logged("órdenes del PC"));
  // A replayed sealed packet is refused too.
  send_key(0x42, true);
  service_client(200ms);
  EXPECT_EQ(relay_events().size(), 1u);
  // Steps back onto a used number. The first key went out under sequence 0 and this one is sealed
  // under 0 again; its content is new, so only the number can get it refused.
  client_seq--;
  send_key(0x43, true);  // a new key, but under a sequence already used
  service_client(200ms);
  EXPECT_TRUE(relay_events().empty());
}

// A client announcing a stream far beyond any encoder or display is refused before anything is sized
// from it; its launch stays, and an ANNOUNCE the host can serve starts the stream.
TEST_F(SessionFlowFixture, an_announce_beyond_what_the_host_serves_is_refused_and_the_launch_goes_on) {
  start();
  commands.send(host_command::Launch{launch_request()});
  ASSERT_TRUE(wait_for<session_event::AppStarted>().has_value());
  std::string huge = announce_body();
  for (const std::string side : {"clientViewportWd:1280", "clientViewportHt:720"}) {
    // Keeps the name up to the colon and swaps the number: "clientViewportWd:1280" becomes
    // "clientViewportWd:65535".
    huge.replace(huge.find(side), side.size(), side.substr(0, side.find(':') + 1) + "65535");
  }
  // The answer is 400, not the 503 of a host with no launch, and the handshake that follows
  // succeeds.
  EXPECT_TRUE(rtsp("ANNOUNCE", "rtsp://127.0.0.1", huge).starts_with("RTSP/1.0 400"));
  negotiate();
  const auto started = wait_for<session_event::StreamStarted>();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->width, 1280u);
  drain();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](auto& e) { return std::holds_alternative<session_event::StreamStarted>(e); }),
            1);
}

// Datagrams from the client's own address but another port, sent before the client's CONNECT, leave
// the control slot to the client: the real ENet client still connects.
TEST_F(SessionFlowFixture, stray_datagrams_before_the_connect_leave_the_control_slot_to_the_client) {
  start();
  commands.send(host_command::Launch{launch_request()});
  ASSERT_TRUE(wait_for<session_event::AppStarted>().has_value());
  negotiate();
  ASSERT_TRUE(wait_for<session_event::StreamStarted>().has_value());
  ping_media();
  udp::socket forger(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const udp::endpoint control(asio::ip::make_address("127.0.0.1"), ports.control);
  const std::uint8_t two[] = {0x0F, 0xFF};
  forger.send_to(asio::buffer(two), control);
  // Both datagrams are far too short to hold an ENet CONNECT command, so neither may take up the
  // only place for a client.
  const std::uint8_t bare_header[] = {0x8F, 0xFF, 0x00, 0x10};
  forger.send_to(asio::buffer(bare_header), control);
  connect_control();
  // The ASSERTs inside connect_control return from that helper only, so a failure there has to be
  // checked for here before going on.
  ASSERT_FALSE(HasFatalFailure());
  // connect_control already waited for this event; it is fetched again here for the address it
  // carries.
  const auto connected = wait_for<session_event::ControlConnected>();
  ASSERT_TRUE(connected.has_value());
  EXPECT_NE(connected->address.port(), forger.local_endpoint().port());
  service_client(200ms);
  EXPECT_FALSE(enet_disconnected);
}

// Once a stream's destination came from the ping payload handed out in SETUP, a bare "PING" from
// another port of the client's address never moves it; the payload ping from a new port still does.
TEST_F(SessionFlowFixture, a_bare_ping_never_moves_a_stream_found_by_its_payload) {
  run_to_streaming();
  udp::socket forger(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string ping = "PING";
  forger.send_to(asio::buffer(ping), udp::endpoint(asio::ip::make_address("127.0.0.1"), ports.video));
  forger.send_to(asio::buffer(ping), udp::endpoint(asio::ip::make_address("127.0.0.1"), ports.audio));
  udp::socket moved(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  moved.send_to(asio::buffer(streams.video_ping_payload),
                udp::endpoint(asio::ip::make_address("127.0.0.1"), ports.video));
  const std::uint16_t moved_port = moved.local_endpoint().port();
  // The predicate is needed because ping_media already produced a video peer event. The bare pings
  // went out earlier, so by now the host has had its chance to act on them.
  ASSERT_TRUE(wait_for<session_event::VideoPeer>({}, [&](auto& p) { return p.address.port() == moved_port; }));
  drain();
  const std::uint16_t forger_port = forger.local_endpoint().port();
  for (const auto& e : seen) {
    if (const auto* v = std::get_if<session_event::VideoPeer>(&e)) {
      EXPECT_NE(v->address.port(), forger_port);
    }
    if (const auto* a = std::get_if<session_event::AudioPeer>(&e)) {
      EXPECT_NE(a->address.port(), forger_port);
    }
  }
}

TEST_F(SessionFlowFixture, ipv6_unavailable_degrades_to_ipv4_with_one_line) {
  // The 2001:db8 range is reserved for documentation and not assigned to machines, so binding to
  // this address fails.
  start(asio::ip::make_address("2001:db8::7"));
  EXPECT_TRUE(wait_log("IPv6: no se pudo escuchar en RTSP ("));
  drain();
  const auto it = std::find_if(seen.begin(), seen.end(), [](auto& e) {
    auto* l = std::get_if<session_event::Log>(&e);
    return l && l->text.starts_with("IPv6:");
  });
  ASSERT_NE(it, seen.end());
  const std::string& text = std::get<session_event::Log>(*it).text;
  // A single line lists the failed listeners, and their order within it is checked as RTSP, video,
  // control, audio.
  const auto rtsp_at = text.find("RTSP ("), video_at = text.find(", vídeo ("), control_at = text.find(", control ("),
             audio_at = text.find(", audio (");
  EXPECT_LT(rtsp_at, video_at);
  EXPECT_LT(video_at, control_at);
  EXPECT_LT(control_at, audio_at);
  EXPECT_TRUE(text.ends_with("; esos van solo por IPv4"));
  EXPECT_TRUE(rtsp("OPTIONS", "x").starts_with("RTSP/1.0 200 OK"));
}

}  // namespace
}  // namespace quorblend::host

namespace quorblend::host {
namespace {

TEST(SessionRunBinding, taken_rtsp_port_ends_the_runtime_with_address_in_use_after_12_tries) {
  platform::ManualSteadyClock clock;
  sim::SimPc pc{clock};
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor holds it for the whole test, so every
  // attempt to bind finds it taken.
  tcp::acceptor squatter(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto [ctx, crx] = make_channel<HostCommand>();
  auto [etx, erx] = make_channel<SessionEvent>();
  SessionRunArgs args;
  args.services = pc.services();
  args.commands = std::move(crx);
  args.events = std::move(etx);
  args.ipv4_bind = asio::ip::make_address("127.0.0.1");
  // The first entry is the RTSP port; the zeros leave the others to the system.
  args.ports = {squatter.local_endpoint().port(), 0, 0, 0};
  args.bind_retry_delay = std::chrono::milliseconds(20);
  std::optional<std::expected<void, StreamError>> result;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, session_run(std::move(args)), [&](std::exception_ptr, std::expected<void, StreamError> r) { result = r; });
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code, asio::error::address_in_use);
  // Twelve pauses of 20 ms make 240 ms. A shorter run would mean the runtime gave up before using
  // all its tries.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(12 * 20));
  std::lock_guard lock(pc.mutex);
  EXPECT_FALSE(pc.published_sockets.has_value());
}

#ifndef _WIN32
// A restart within a minute of the previous run: the RTSP port still has connections in TIME_WAIT from
// it, and the listener must bind anyway (Windows does not hold TIME_WAIT against a new listener).
TEST(SessionRunBinding, rtsp_binds_over_connections_in_time_wait) {
  platform::ManualSteadyClock clock;
  sim::SimPc pc{clock};
  asio::io_context io;
  std::uint16_t port = 0;
  {
    tcp::acceptor previous(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = previous.local_endpoint().port();
    tcp::socket client(io);
    client.connect(previous.local_endpoint());
    tcp::socket served(io);
    previous.accept(served);
    // The server side closes first, so its end of the connection stays in TIME_WAIT on `port`.
    served.close();
    std::array<char, 1> byte{};
    boost::system::error_code ec;
    // Blocks until the end of the stream arrives, which proves that the server side closed first.
    // The error code takes the expected end-of-file instead of an exception.
    client.read_some(asio::buffer(byte), ec);
    client.close();
  }
  {
    // Without address reuse this port cannot be had now: the case the runtime must handle.
    tcp::acceptor plain(io);
    // Opened and bound by hand because the acceptor's endpoint constructor turns address reuse on
    // by default, and that would hide the very condition being checked.
    plain.open(tcp::v4());
    boost::system::error_code ec;
    plain.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) GTEST_SKIP() << "this kernel does not hold TIME_WAIT against a new listener";
    ASSERT_EQ(ec, asio::error::address_in_use);
  }
  auto [ctx, crx] = make_channel<HostCommand>();
  auto [etx, erx] = make_channel<SessionEvent>();
  auto [rtx, rrx] = make_channel<PortReport>();
  SessionRunArgs args;
  args.services = pc.services();
  args.commands = std::move(crx);
  args.events = std::move(etx);
  args.port_report = std::move(rtx);
  args.ipv4_bind = asio::ip::make_address("127.0.0.1");
  args.ports = {port, 0, 0, 0};
  args.bind_retry_delay = std::chrono::milliseconds(20);
  std::optional<std::expected<void, StreamError>> result;
  asio::co_spawn(io, session_run(std::move(args)), [&](std::exception_ptr, std::expected<void, StreamError> r) { result = r; });
  std::optional<PortReport> report;
  qbtest::wait_until([&] {
    io.run_for(std::chrono::milliseconds(10));
    report = rrx.try_receive();
    // Stops on either outcome. If the runtime ends without reporting its ports, the assertion
    // below can print its error instead of waiting on.
    return report || result;
  });
  ASSERT_TRUE(report.has_value()) << (result && !result->has_value() ? result->error().text() : std::string());
  EXPECT_EQ(report->rtsp, port);
  ctx.send(host_command::Stop{});
  ASSERT_TRUE(qbtest::wait_until([&] {
    io.run_for(std::chrono::milliseconds(10));
    return result.has_value();
  }));
  EXPECT_TRUE(result->has_value());
}
#endif

// --- the streaming client's input, from the sealed control stream to the simulated PC's sinks ---

Bytes f32_bytes(std::initializer_list<float> values) {
  Bytes b;
  // Sends the bits of each float in little-endian order: 0.5 is 0x3F000000 and goes out as 00 00
  // 00 3F.
  for (float f : values) wire::put_le32(b, std::bit_cast<std::uint32_t>(f));
  return b;
}
// Builds a 28-byte body: four leading bytes, the finger's id and five floats, of which the third
// is the pressure, fixed at 0.5. Coordinates are fractions of the picture.
Bytes touch_packet(std::uint8_t type, std::uint32_t id, float x, float y) {
  Bytes b{type, 0, 0xFF, 0xFF};
  wire::put_le32(b, id);
  const Bytes rest = f32_bytes({x, y, 0.5f, 0.0f, 0.0f});
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}
// Also 28 bytes, but with no id: position and pressure come straight after the first four bytes.
// The pressure is fixed at 0.25.
Bytes pen_packet(std::uint8_t type, float x, float y) {
  Bytes b{type, 1, 0, 0};
  const Bytes pos = f32_bytes({x, y, 0.25f});
  b.insert(b.end(), pos.begin(), pos.end());
  b.insert(b.end(), {0xFF, 0xFF, 0xFF, 0});
  const Bytes sizes = f32_bytes({0.0f, 0.0f});
  b.insert(b.end(), sizes.begin(), sizes.end());
  return b;
}
// The cast keeps the two's complement bits of negative values, so -5 is sent as FF FB.
Bytes be16_bytes(std::initializer_list<std::int16_t> values) {
  Bytes b;
  for (auto v : values) wire::put_be16(b, static_cast<std::uint16_t>(v));
  return b;
}

// Carries the path on to the simulated PC's input sinks. start_relay moves the receiver out of
// `relay`, so it needs start() first, and relay_events cannot be used after it.
struct InputSessionFixture : SessionFlowFixture {
  // Runs the input relay task over the simulated PC, as the host's bring-up does.
  void start_relay() { asio::co_spawn(io, relay_input_events(std::move(*relay), pc), asio::detached); }

  template <class Pred>
  bool wait_sinks(Pred pred, std::chrono::milliseconds limit = qbtest::kHangGuard) {
    // Services the client before each look and takes the sinks' mutex only for the check, so the
    // relay can go on writing in between. The predicate runs under that mutex and must not lock it
    // itself.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      service_client(20ms);
      std::lock_guard lock(pc.input_sinks.mutex);
      if (pred(pc.input_sinks)) return true;
    }
    return false;
  }

  // Every pointer, keyboard, touch and pen kind, in order.
  void send_every_kind() {
    // Thirteen packets: four unreliable (two moves and two touches) and nine reliable. The report
    // test depends on exactly these numbers, so a packet added here changes its expectations.
    send_key(0x41, true);
    send_key(0x41, false);
    send_input_packet(7, be16_bytes({-5, 7}), false);
    // Position 640, 360 within a 1280 x 720 reference area, which is its centre.
    send_input_packet(5, be16_bytes({640, 360, 0, 1280, 720}), false);
    send_button(3, true);
    send_button(3, false);
    send_input_packet(10, be16_bytes({120}));
    send_input_packet(0x55000001, be16_bytes({-120}));
    // The two bytes are UTF-8 for U+00E9, which is why the PC receives a press and a release of
    // character 0xE9.
    send_input_packet(23, {0xC3, 0xA9});
    send_input_packet(0x55000002, touch_packet(1, 5, 0.5f, 0.5f), false);
    send_input_packet(0x55000002, touch_packet(2, 5, 0.5f, 0.5f), false);
    send_input_packet(0x55000003, pen_packet(1, 0.25f, 0.25f));
    send_input_packet(0x55000003, pen_packet(2, 0.25f, 0.25f));
  }
};

using input::InputRecord;
InputRecord key_record(std::uint16_t scan, std::uint32_t flags) {
  InputRecord r;
  r.type = InputRecord::Type::Keyboard;
  r.scan = scan;
  r.flags = flags;
  return r;
}
// Leaves the type at its default, which the comparisons below need to be the mouse.
InputRecord mouse_record(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
  InputRecord r;
  r.dx = dx;
  r.dy = dy;
  r.mouse_data = data;
  r.flags = flags;
  return r;
}

TEST_F(InputSessionFixture, every_input_kind_reaches_the_simulated_pc) {
  run_to_streaming();
  start_relay();
  ASSERT_TRUE(wait_for<session_event::VideoReady>().has_value());  // the pointer mapping is published
  send_every_kind();
  send_arrival(1, 0x0080);
  // A controller state of 24 bytes in which everything not set below stays zero. It goes to slot
  // 1, the one announced just before.
  Bytes multi(24, 0);
  multi[2] = 1;     // controller 1
  multi[4] = 0x02;  // active mask: slot 1
  multi[8] = 0x10;  // buttons
  multi[10] = 200;  // left trigger
  send_input_packet(12, multi, false);
  // Nine calls are the thirteen packets without the two touches and two pen strokes, which have
  // sinks of their own. The text packet is a single call holding two records.
  ASSERT_TRUE(wait_sinks([](const input::sim::SimInputSystem& p) { return p.send_calls.size() >= 9 && p.pen_reports.size() >= 2; }));
  std::lock_guard lock(pc.input_sinks.mutex);
  // Absolute moves use a 0 to 65535 scale and aim at the middle of the pixel. For pixel 960, 540
  // that gives 960.5 / 1920 x 65536 = 32785 and 540.5 / 1080 x 65536 = 32798.
  const std::vector<std::vector<InputRecord>> want = {
      {key_record(0x1E, 0x8)},
      {key_record(0x1E, 0x8 | 0x2)},
      {mouse_record(-5, 7, 0, 0x1)},
      {mouse_record(32785, 32798, 0, 0xC001)},  // the picture's centre on the 1920 x 1080 screen
      {mouse_record(0, 0, 0, 0x8)},
      {mouse_record(0, 0, 0, 0x10)},
      {mouse_record(0, 0, 120, 0x800)},
      {mouse_record(0, 0, -120, 0x1000)},
      {key_record(0xE9, 0x4), key_record(0xE9, 0x4 | 0x2)},
  };
  EXPECT_EQ(pc.input_sinks.send_calls, want);
  ASSERT_EQ(pc.input_sinks.touch_frames.size(), 2u);
  const auto& down = pc.input_sinks.touch_frames[0].at(0);
  // The client's finger 5 becomes pointer 0 on the PC. Half of 1920 x 1080 is 960, 540, and
  // pressure 0.5 becomes 512 on a scale of 1024.
  EXPECT_EQ((std::tuple{down.pointer_id, down.x, down.y, down.pointer_flags, down.pressure}),
            (std::tuple{0u, 960, 540, 0x10006u, 512u}));
  EXPECT_EQ(pc.input_sinks.touch_frames[1].at(0).pointer_flags, 0x40000u);
  const auto& pen_down = pc.input_sinks.pen_reports[0];
  // A quarter of 1920 x 1080 is 480, 270, and pressure 0.25 becomes 256. The pen's lift keeps the
  // 0x2 bit that the finger's lift drops.
  EXPECT_EQ((std::tuple{pen_down.x, pen_down.y, pen_down.pointer_flags, pen_down.pressure}),
            (std::tuple{480, 270, 0x10006u, 256u}));
  EXPECT_EQ(pc.input_sinks.pen_reports[1].pointer_flags, 0x40002u);
  std::vector<PadEvent> pad_events;
  while (auto e = pads->try_receive()) pad_events.push_back(*e);
  PadState state;
  state.buttons = 0x10;
  state.left_trigger = 200;
  EXPECT_EQ(pad_events, (std::vector<PadEvent>{pad_event::Arrival{1, 1, 0x80}, pad_event::State{1, state}}));
}

TEST_F(InputSessionFixture, rights_decide_what_reaches_the_pc_and_every_kind_is_counted) {
  Permissions mouse_only;
  mouse_only.keyboard = false;
  // Barring touch is expected to stop the pen as well; there is no separate change for it here.
  mouse_only.touch = false;
  pc.permissions["client-1"] = mouse_only;
  run_to_streaming();
  start_relay();
  ASSERT_TRUE(wait_for<session_event::VideoReady>().has_value());
  send_every_kind();
  ASSERT_TRUE(wait_sinks([](const input::sim::SimInputSystem& p) { return p.send_calls.size() >= 6; }));
  // Gives anything that should have been blocked time to arrive, so the empty lists below mean
  // something.
  service_client(200ms);
  {
    std::lock_guard lock(pc.input_sinks.mutex);
    for (const auto& call : pc.input_sinks.send_calls) {
      for (const auto& r : call) EXPECT_EQ(r.type, InputRecord::Type::Mouse);
    }
    // Of the nine calls the full rights produce, two key calls and the text call drop out, leaving
    // two moves, two button calls and two scrolls.
    EXPECT_EQ(pc.input_sinks.send_calls.size(), 6u);
    EXPECT_TRUE(pc.input_sinks.touch_frames.empty());
    EXPECT_TRUE(pc.input_sinks.pen_reports.empty());
  }
  // The session's report counts the kinds whatever the rights: 4 pointer packets (2 of them touch), 9 others.
  // Ten seconds pass on the session's clock with the client talking (a control ping each second),
  // so its report comes due.
  for (int i = 0; i < 10; ++i) {
    clock.advance(1s);
    // Without a message each second, ten seconds of silence would end the session before its
    // report came due.
    send_sealed(control_type::kPing, {});
    service_client(100ms);
  }
  EXPECT_TRUE(wait_log("· puntero "));
  EXPECT_TRUE(logged("(0 fiables, 4 no)"));  // the moves and the touches went unreliable
  EXPECT_TRUE(logged(" · resto "));
  EXPECT_TRUE(logged("(9 fiables, 0 no)"));
}

}  // namespace
}  // namespace quorblend::host
