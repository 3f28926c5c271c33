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
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "session_harness.hpp"
#include "stream_host/transport/control_cipher.hpp"
#include "stream_host/session/control_messages.hpp"
#include "stream_host/session/input_relay.hpp"
#include "stream_host/session/rtsp.hpp"
#include "stream_host/session/session.hpp"
#include "core/wire.hpp"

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
  std::uint32_t codec = 0;  // the bit-stream format: 0 H.264, 1 HEVC, 2 AV1
  std::uint32_t dynamic_range = 0;  // 1 asks for an HDR stream; 0 is left out, as SDR clients do
};
// The client's input packet kinds the tests send (their magic numbers).
inline constexpr std::uint32_t kAbsoluteMouseMove = 5, kRelativeMouseMove = 7, kKeyDown = 3, kKeyUp = 4;

inline std::string announce_for(const StreamAsk& a) {
  auto line = [](const std::string& k, std::uint32_t v) { return "a=" + k + ":" + std::to_string(v) + "\r\n"; };
  return line("x-nv-video[0].clientViewportWd", a.width) + line("x-nv-video[0].clientViewportHt", a.height) +
         line("x-nv-video[0].maxFPS", a.fps) + line("x-nv-video[0].packetSize", a.packet_size) +
         line("x-nv-vqos[0].bw.maximumBitrateKbps", a.bitrate_kbps) + line("x-nv-video[0].videoEncoderSlicesPerFrame", a.slices) +
         line("x-nv-video[0].maxNumReferenceFrames", a.reference_frames) +
         line("x-nv-vqos[0].fec.minRequiredFecPackets", a.min_fec_packets) +
         line("x-nv-audio.surround.numChannels", a.audio_channels) + line("x-nv-audio.surround.channelMask", 3) +
         line("x-nv-audio.surround.AudioQuality", 1) + line("x-ss-general.encryptionEnabled", a.encryption) +
         line("x-nv-vqos[0].bitStreamFormat", a.codec) +
         (a.dynamic_range != 0 ? line("x-nv-video[0].dynamicRangeMode", a.dynamic_range) : std::string());
}

// The payloads of the reliable sends (ENet command 6) in one raw datagram. A host that ends a session
// sends its last message and its disconnect together, and libenet drops a message it queued before a
// disconnect, so tests read what the host sent here, through the client host's intercept.
inline std::vector<std::span<const std::uint8_t>> enet_reliable_payloads(std::span<const std::uint8_t> d) {
  static constexpr std::size_t kSize[13] = {0, 8, 48, 44, 8, 4, 6, 8, 24, 8, 12, 16, 24};
  std::vector<std::span<const std::uint8_t>> out;
  if (d.size() < 2) return out;
  std::size_t pos = (wire::be16(d, 0) & 0x8000) ? 4 : 2;
  while (pos + 4 <= d.size()) {
    const std::uint8_t number = d[pos] & 0x0F;
    if (number == 0 || number > 12 || pos + kSize[number] > d.size()) break;
    std::size_t len = 0;
    if (number == 6) len = wire::be16(d, pos + 4);
    if (number == 7 || number == 8 || number == 9 || number == 12) len = wire::be16(d, pos + 6);
    if (number == 6 && pos + 6 + len <= d.size()) out.push_back(d.subspan(pos + 6, len));
    pos += kSize[number] + len;
  }
  return out;
}

class SessionDriver : public SessionHarness {
 public:
  using Bytes = std::vector<std::uint8_t>;
  static constexpr ControlKey kKey = kTestControlKey;

  explicit SessionDriver(SessionServices services) : services_(std::move(services)) { enet_initialize(); }
  ~SessionDriver() override { stop(); }

  // Binds the runtime on 127.0.0.1 and waits for its ports.
  bool start() {
    SessionRunArgs args;
    args.services = services_;
    args.pads = pads;
    args.ipv4_bind = boost::asio::ip::make_address("127.0.0.1");
    if (services_.input) {
      // The session's input is injected into the PC, as the host's bring-up relays it.
      auto [tx, rx] = make_channel<InputEvent>();
      args.input_relay = std::move(tx);
      boost::asio::co_spawn(io, relay_input_events(std::move(rx), *services_.input), boost::asio::detached);
    }
    return start_runtime(std::move(args));
  }

  void launch(LaunchRequest r) { commands.send(host_command::Launch{std::move(r)}); }
  void tune(EncoderTuning t) { commands.send(host_command::EncoderTuningRequest{t}); }
  // The phone's live values: bit rate (kbit/s), frame rate, repair percentage (0: unchanged).
  void tweak(std::uint32_t kbps, std::uint32_t fps, std::uint8_t repair_percent) {
    commands.send(host_command::StreamTweak{kbps, fps, repair_percent});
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
    boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    s.send_to(boost::asio::buffer(streams.audio_ping_payload),
              boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), ports.audio));
  }

  // A client that connects again (a later session) starts from a host of its own.
  bool connect_control(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (enet_) {
      enet_host_destroy(enet_);
      peer_ = nullptr;
    }
    enet_ = enet_host_create(nullptr, 1, 2, 0, 0);
    if (!enet_) return false;
    intercepting_ = this;
    seen_sequences_.clear();
    enet_->intercept = capture_host_messages;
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
  // Mouse moves as a client sends them: absolute in its own picture's coordinates, relative in pixels.
  void move_mouse_to(std::int16_t x, std::int16_t y, std::int16_t width, std::int16_t height) {
    Bytes body;
    for (std::int16_t v : {x, y, std::int16_t{0}, width, height}) wire::put_be16(body, static_cast<std::uint16_t>(v));
    send_input_packet(kAbsoluteMouseMove, body, false);
  }
  void move_mouse_by(std::int16_t dx, std::int16_t dy) {
    Bytes body;
    for (std::int16_t v : {dx, dy}) wire::put_be16(body, static_cast<std::uint16_t>(v));
    send_input_packet(kRelativeMouseMove, body, false);
  }
  void press_key(std::uint16_t vk, bool down) {
    send_input_packet(down ? kKeyDown : kKeyUp, {0, static_cast<std::uint8_t>(vk), static_cast<std::uint8_t>(vk >> 8), 0});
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
        // The host's messages are read as they arrive (capture_host_messages).
        if (enet_host_service(enet_, &e, 1) > 0 && e.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(e.packet);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const std::size_t before = seen.size();
      drain();
      if (on_event) {
        for (std::size_t i = before; i < seen.size(); ++i) on_event(seen[i]);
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
    if (intercepting_ == this) intercepting_ = nullptr;
    if (runner.joinable()) {
      stop_runtime(std::chrono::seconds(10));
      enet_deinitialize();
    }
  }

  std::optional<Sender<PadEvent>> pads;  // set before start: the session's pad events go there
  RtspStreams streams;
  std::vector<Bytes> host_messages;  // the host's control messages, opened, each once
  std::function<void(const SessionEvent&)> on_event;

 private:
  static int ENET_CALLBACK capture_host_messages(ENetHost* host, ENetEvent*) {
    if (SessionDriver* self = intercepting_) {
      for (const auto body : enet_reliable_payloads(std::span<const std::uint8_t>(host->receivedData, host->receivedDataLength))) {
        if (body.size() < 8 || !self->seen_sequences_.insert(wire::le32(body, 4)).second) continue;
        if (auto opened = open_as_client(self->cipher_, body)) self->host_messages.push_back(std::move(*opened));
      }
    }
    return 0;
  }

  // The driver whose client host runs now (the intercept is a plain function).
  static inline SessionDriver* intercepting_ = nullptr;
  std::set<std::uint32_t> seen_sequences_;
  SessionServices services_;
  ENetHost* enet_ = nullptr;
  ENetPeer* peer_ = nullptr;
  ControlCipher cipher_ = make_control_cipher(kKey);
  std::uint32_t seq_ = 0;
};

}  // namespace quorblend::host::test
