#pragma once
// A GameStream client's session side for end-to-end tests, against the whole session runtime on
// loopback: the launch (as the control service posts it), RTSP over raw TCP, the ENet control channel
// through Debian's libenet with the client's sealing of control messages, and the media pings. The
// media halves (video, audio) are independent receivers that the tests start beside it.

#include <enet/enet.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "rtsp_test_client.hpp"
#include "stream_host/control_cipher.hpp"
#include "stream_host/control_messages.hpp"
#include "stream_host/rtsp.hpp"
#include "stream_host/session.hpp"
#include "stream_host/wire.hpp"

namespace quorblend::host::test {

struct StreamAsk {
  std::uint32_t width = 1920, height = 1080, fps = 60;
  std::uint32_t bitrate_kbps = 20000;
  std::uint32_t packet_size = 1024;
  std::uint32_t reference_frames = 0;
  std::uint32_t min_fec_packets = 2;
  std::uint32_t encryption = 7;
  std::uint32_t audio_channels = 2;
  std::uint32_t slices = 1;
};

inline std::string announce_for(const StreamAsk& a) {
  auto line = [](const std::string& k, std::uint32_t v) { return "a=" + k + ":" + std::to_string(v) + "\r\n"; };
  return line("x-nv-video[0].clientViewportWd", a.width) + line("x-nv-video[0].clientViewportHt", a.height) +
         line("x-nv-video[0].maxFPS", a.fps) + line("x-nv-video[0].packetSize", a.packet_size) +
         line("x-nv-vqos[0].bw.maximumBitrateKbps", a.bitrate_kbps) + line("x-nv-video[0].videoEncoderSlicesPerFrame", a.slices) +
         line("x-nv-video[0].maxNumReferenceFrames", a.reference_frames) +
         line("x-nv-vqos[0].fec.minRequiredFecPackets", a.min_fec_packets) +
         line("x-nv-audio.surround.numChannels", a.audio_channels) + line("x-nv-audio.surround.channelMask", 3) +
         line("x-nv-audio.surround.AudioQuality", 1) + line("x-ss-general.encryptionEnabled", a.encryption);
}

class SessionDriver {
 public:
  using Bytes = std::vector<std::uint8_t>;
  static constexpr ControlKey kKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

  explicit SessionDriver(SessionServices services) : services_(std::move(services)) { enet_initialize(); }
  ~SessionDriver() { stop(); }

  // Binds the runtime on 127.0.0.1 and waits for its ports.
  bool start() {
    auto [ctx, crx] = make_channel<HostCommand>();
    auto [etx, erx] = make_channel<SessionEvent>();
    auto [rtx, rrx] = make_channel<PortReport>();
    commands_ = std::move(ctx);
    events_ = std::move(erx);
    SessionRunArgs args;
    args.port_report = std::move(rtx);
    args.services = services_;
    args.commands = std::move(crx);
    args.events = std::move(etx);
    args.pads = pads;
    args.ipv4_bind = boost::asio::ip::make_address("127.0.0.1");
    boost::asio::co_spawn(io_, session_run(std::move(args)), [this](std::exception_ptr, auto) { finished_ = true; });
    runner_ = std::thread([this] { io_.run(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto r = rrx.try_receive()) {
        ports = *r;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  void launch(LaunchRequest r) { commands_.send(host_command::Launch{std::move(r)}); }
  // The runtime's command channel, for a service of the host that answers the session (the pads).
  Sender<HostCommand> commands() const { return commands_; }
  void tune(EncoderTuning t) { commands_.send(host_command::EncoderTuningRequest{t}); }

  std::string rtsp(const std::string& method, const std::string& uri, const std::string& body = "") {
    std::string req = method + " " + uri + " RTSP/1.0\r\nCSeq: 1\r\n";
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return rtsp_test::rtsp_exchange(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), ports.rtsp), req);
  }

  static std::string header(const std::string& reply, const std::string& name) {
    const auto at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 4;
    return reply.substr(start, reply.find("\r\n", start) - start);
  }

  // OPTIONS, DESCRIBE, SETUP ×3, ANNOUNCE, PLAY; false when a step was refused.
  bool negotiate(const StreamAsk& ask) {
    if (!rtsp("OPTIONS", "rtsp://127.0.0.1").starts_with("RTSP/1.0 200 OK")) return false;
    if (!rtsp("DESCRIBE", "rtsp://127.0.0.1").starts_with("RTSP/1.0 200 OK")) return false;
    const auto v = rtsp("SETUP", "rtsp://127.0.0.1/streamid=video/0/0");
    const auto a = rtsp("SETUP", "rtsp://127.0.0.1/streamid=audio/0/0");
    const auto c = rtsp("SETUP", "rtsp://127.0.0.1/streamid=control/13/0");
    streams.video_ping_payload = header(v, "X-SS-Ping-Payload");
    streams.audio_ping_payload = header(a, "X-SS-Ping-Payload");
    const auto data = header(c, "X-SS-Connect-Data");
    if (data.empty()) return false;
    streams.connect_data = static_cast<std::uint32_t>(std::stoul(data));
    if (!rtsp("ANNOUNCE", "rtsp://127.0.0.1", announce_for(ask)).starts_with("RTSP/1.0 200 OK")) return false;
    return rtsp("PLAY", "rtsp://127.0.0.1").starts_with("RTSP/1.0 200 OK");
  }

  // A ping on the audio port from a socket of its own (the video receiver pings the video port itself).
  void ping_audio() {
    boost::asio::ip::udp::socket s(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    s.send_to(boost::asio::buffer(streams.audio_ping_payload),
              boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), ports.audio));
  }

  bool connect_control(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    enet_ = enet_host_create(nullptr, 1, 2, 0, 0);
    if (!enet_) return false;
    ENetAddress address;
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = ports.control;
    peer_ = enet_host_connect(enet_, &address, 2, streams.connect_data);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      ENetEvent e;
      if (enet_host_service(enet_, &e, 5) > 0) {
        if (e.type == ENET_EVENT_TYPE_CONNECT) return true;
        if (e.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(e.packet);
      }
    }
    return false;
  }

  void send_sealed(std::uint16_t type, const Bytes& payload) {
    if (!peer_) return;
    const Bytes message = build_control_message(type, payload);
    const Bytes sealed = seal_as_client(cipher_, seq_++, message);
    enet_peer_send(peer_, 0, enet_packet_create(sealed.data(), sealed.size(), ENET_PACKET_FLAG_RELIABLE));
    enet_host_flush(enet_);
  }
  // One input packet of the given kind: big-endian size, little-endian magic, the kind's payload.
  void send_input_packet(std::uint32_t magic, const Bytes& body, bool reliable = true) {
    if (!peer_) return;
    Bytes payload;
    wire::put_be32(payload, static_cast<std::uint32_t>(4 + body.size()));
    wire::put_le32(payload, magic);
    payload.insert(payload.end(), body.begin(), body.end());
    const Bytes sealed = seal_as_client(cipher_, seq_++, build_control_message(control_type::kInput, payload));
    enet_peer_send(peer_, reliable ? 0 : 1,
                   enet_packet_create(sealed.data(), sealed.size(), reliable ? ENET_PACKET_FLAG_RELIABLE : 0));
    enet_host_flush(enet_);
  }
  void request_keyframe() { send_sealed(control_type::kIdrRequest, {}); }
  void invalidate_references(std::uint32_t first, std::uint32_t last) {
    Bytes p;
    for (std::uint32_t v : {first, 0u, last, 0u}) {
      for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    send_sealed(control_type::kRefInvalidation, p);
  }

  // Keeps the control channel alive and collects the session's events.
  void service(std::chrono::milliseconds for_ms) {
    const auto deadline = std::chrono::steady_clock::now() + for_ms;
    do {
      if (enet_) {
        ENetEvent e;
        if (enet_host_service(enet_, &e, 1) > 0 && e.type == ENET_EVENT_TYPE_RECEIVE) {
          if (auto opened = open_as_client(cipher_, std::span<const std::uint8_t>(e.packet->data, e.packet->dataLength))) {
            host_messages.push_back(std::move(*opened));
          }
          enet_packet_destroy(e.packet);
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      while (auto ev = events_->try_receive()) {
        if (on_event) on_event(*ev);
        seen.push_back(std::move(*ev));
      }
    } while (std::chrono::steady_clock::now() < deadline);
  }

  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& e : seen) {
      if (const auto* l = std::get_if<session_event::Log>(&e)) out.push_back(l->text);
    }
    return out;
  }

  void stop() {
    if (peer_) {
      enet_peer_disconnect_now(peer_, 0);
      peer_ = nullptr;
    }
    if (enet_) {
      enet_host_destroy(enet_);
      enet_ = nullptr;
    }
    if (runner_.joinable()) {
      commands_.send(host_command::Stop{});
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!finished_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      io_.stop();
      runner_.join();
      enet_deinitialize();
    }
  }

  std::optional<Sender<PadEvent>> pads;  // set before start: the session's pad events go there
  PortReport ports;
  RtspStreams streams;
  std::vector<Bytes> host_messages;  // the host's control messages, opened
  std::vector<SessionEvent> seen;
  std::function<void(const SessionEvent&)> on_event;

 private:
  SessionServices services_;
  boost::asio::io_context io_;
  Sender<HostCommand> commands_;
  std::optional<SessionEventReceiver> events_;
  std::thread runner_;
  std::atomic<bool> finished_{false};
  ENetHost* enet_ = nullptr;
  ENetPeer* peer_ = nullptr;
  ControlCipher cipher_ = make_control_cipher(kKey);
  std::uint32_t seq_ = 0;
};

}  // namespace quorblend::host::test
