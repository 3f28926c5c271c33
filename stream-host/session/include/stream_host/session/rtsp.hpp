#pragma once
// The RTSP side of a session: one request per TCP connection (OPTIONS, DESCRIBE, SETUP per stream,
// ANNOUNCE with the stream parameters, PLAY), framed and parsed here, answered from the pending launch's
// stream endpoints, and reported to the session runtime as RtspEvent values after the reply is written.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/guarded.hpp"
#include "platform/text.hpp"
#include "core/channel.hpp"
#include "core/socket_address.hpp"
#include "stream_host/stream/stream_params.hpp"

namespace quorblend::host {

inline constexpr std::size_t kRtspReadChunk = 4096;
inline constexpr std::size_t kRtspBufferLimit = 65536;
inline constexpr std::chrono::seconds kRtspReadTimeout{5};
// A whole request, from the connection's start to its last byte.
inline constexpr std::chrono::seconds kRtspRequestTimeout{10};
// How often a connection that waits for bytes looks whether it is still welcome.
inline constexpr std::chrono::milliseconds kRtspWelcomeCheck{200};
inline constexpr int kRtspMaxConnections = 16;
inline constexpr std::string_view kRtspSessionId = "EACEEAADFCED;timeout = 90";

struct RtspRequest {
  std::string method;
  std::string uri;
  std::map<std::string, std::string> headers;  // lower-cased names; the last of equal names wins
  std::string body;
  std::uint32_t cseq = 0;
};

struct RtspReply {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint16_t status = 200;
};

// Framing: the size the whole request will have once complete, or nothing while the header block has
// not ended (or the declared length can never fit).
std::optional<std::size_t> rtsp_request_size(std::span<const std::uint8_t> buffer);

// Nothing when the request line has fewer than two tokens. `buffer` holds one complete request.
std::optional<RtspRequest> parse_rtsp_request(std::span<const std::uint8_t> buffer);

// Text helpers of the parser, shared with ANNOUNCE.
// The client's RTSP texts have always been read one U+FFFD per byte that starts no character.
inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return platform::utf8_lossy({reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                              platform::Utf8Replacement::kEachByte);
}
std::string_view trim_unicode_space(std::string_view text);
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

RtspReply rtsp_ok(std::uint32_t cseq);
RtspReply rtsp_status(std::uint32_t cseq, std::uint16_t status);
RtspReply with_header(RtspReply reply, std::string name, std::string value);
RtspReply with_connect_data(RtspReply reply, std::uint32_t connect_data);
RtspReply with_ping_payload(RtspReply reply, std::string payload);
std::string_view rtsp_reason(std::uint16_t status);
std::string serialize_rtsp_reply(const RtspReply& reply);

struct RtspStreams {
  std::string video_ping_payload;
  std::string audio_ping_payload;
  std::uint32_t connect_data = 0;
  std::uint16_t video_port = 0;
  std::uint16_t audio_port = 0;
  std::uint16_t control_port = 0;
};

namespace rtsp_event {
struct Announced {
  StreamParams params;
};
struct Played {};
struct ForeignPeer {};
struct EncryptionRefused {
  bool video_encrypted = false;
  bool audio_encrypted = false;
};
}  // namespace rtsp_event
using RtspEvent = std::variant<rtsp_event::Announced, rtsp_event::Played, rtsp_event::ForeignPeer,
                               rtsp_event::EncryptionRefused>;

using RtspClientSlot = platform::Guarded<std::optional<IpAddress>>;
using RtspStreamsSlot = platform::Guarded<std::optional<RtspStreams>>;

void set_rtsp_client(RtspClientSlot& slot, std::optional<IpAddress> client);
void set_rtsp_streams(RtspStreamsSlot& slot, std::optional<RtspStreams> streams);

// The values DESCRIBE announces and ANNOUNCE enforces.
struct SdpSettings {
  std::uint32_t encryption_supported = 1;
  std::uint32_t encryption_requested = 1;
  std::uint32_t feature_flags = 0;
  bool hevc = false;
  bool av1 = false;
  bool ref_pic_invalidation = false;
  bool encryption_mandatory = false;
};

// The host settings the description is made from.
struct SdpInputs {
  bool media_encryption = false;
  bool native_pen_touch = false;
  bool stream_gamepad = false;
  std::uint32_t codec_modes = 0;
  bool ref_pic_invalidation = false;
  std::uint32_t pen_touch_capability = 0;  // 1 when touch and pen injection both work here
};
SdpSettings make_sdp_settings(const SdpInputs& inputs);

// The per-connection copy: outside clients are asked to encrypt all the host offers when the host
// demands it.
// A relayed peer counts as outside whatever address the relay gave it.
SdpSettings settings_for_peer(SdpSettings settings, bool encryption_mandatory_outside, const IpAddress& peer,
                              bool relayed = false);

std::string describe_body(const SdpSettings& settings);
RtspReply handle_setup(const RtspRequest& request, const RtspStreams& streams);

// ANNOUNCE with a launch pending: the reply, and the event to post after it.
std::pair<RtspReply, std::optional<RtspEvent>> handle_announce(const RtspRequest& request,
                                                               const SdpSettings& settings);

// The whole exchange of one request (what serve_rtsp_connection does between reading and writing).
std::pair<RtspReply, std::optional<RtspEvent>> dispatch_rtsp_request(const RtspRequest& request,
                                                                     const SdpSettings& settings,
                                                                     const std::optional<RtspStreams>& streams);

// The time limits of one connection, and whether its peer may still talk to the host (none: always).
struct RtspConnectionLimits {
  std::chrono::milliseconds read_timeout = kRtspReadTimeout;
  std::chrono::milliseconds request_timeout = kRtspRequestTimeout;
  std::function<bool()> still_welcome;
};

// Everything the accept loop works with.
struct RtspServerContext {
  SdpSettings sdp;
  bool encryption_mandatory_outside = false;
  // The relay mapping of the host record: a relayed loopback peer becomes the outside client's address.
  std::function<IpAddress(const boost::asio::ip::tcp::endpoint&)> map_peer;
  std::shared_ptr<RtspClientSlot> client_slot;
  std::shared_ptr<RtspStreamsSlot> streams_slot;
  Sender<RtspEvent> events;
  // Where an accept failure is reported; the loop goes on after it.
  std::function<void(std::string_view)> log;
  std::atomic<int> active_connections{0};
  RtspConnectionLimits limits;  // the accept loop adds the client check
};

// Runs until the listener is closed. One accept loop per listener; call it for the IPv4 and the IPv6
// listener alike (an IPv6 listener's failure ends only its own loop).
boost::asio::awaitable<void> run_rtsp_accept_loop(boost::asio::ip::tcp::acceptor& listener,
                                                  std::shared_ptr<RtspServerContext> context, bool is_primary);

boost::asio::awaitable<void> serve_rtsp_connection(boost::asio::ip::tcp::socket socket, SdpSettings settings,
                                                   std::shared_ptr<RtspStreamsSlot> streams, Sender<RtspEvent> events,
                                                   RtspConnectionLimits limits = {});

}  // namespace quorblend::host
