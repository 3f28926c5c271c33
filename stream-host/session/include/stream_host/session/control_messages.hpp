#pragma once
// The control messages inside the ENet packets of the control stream: type (LE u16), payload length
// (LE u16), payload. The builders make every message the host sends; the decoder reads what the client
// sends. One message per packet.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "stream_host/stream/session_events.hpp"

namespace quorblend::host {

namespace control_type {
inline constexpr std::uint16_t kTermination = 0x0109;
inline constexpr std::uint16_t kRumble = 0x010B;
inline constexpr std::uint16_t kHdrMode = 0x010E;
inline constexpr std::uint16_t kMotionRequest = 0x5501;
inline constexpr std::uint16_t kLedColour = 0x5502;
inline constexpr std::uint16_t kStreamReport = 0x0CD1;
inline constexpr std::uint16_t kClientNotice = 0x0CD2;
inline constexpr std::uint16_t kPing = 0x0200;
inline constexpr std::uint16_t kInput = 0x0206;
inline constexpr std::uint16_t kRefInvalidation = 0x0301;
inline constexpr std::uint16_t kIdrRequest = 0x0302;
inline constexpr std::uint16_t kStart = 0x0307;
inline constexpr std::uint16_t kValue0350 = 0x0350;
inline constexpr std::uint16_t kDisplayRequest = 0x0CD3;
inline constexpr std::uint16_t kPcCommandRequest = 0x0CD4;
}  // namespace control_type

inline constexpr std::uint32_t kTerminationParentalTime = 0xCD000001;
inline constexpr std::uint32_t kTerminationParentalWindow = 0xCD000002;
// The host's own code for an app that did not start or ended at once, to clients with the extension.
inline constexpr std::uint32_t kTerminationAppFailed = 0xCD000003;
inline constexpr std::uint32_t kTerminationPipelineFailed = 0x800E9403;
inline constexpr std::uint32_t kTerminationDefault = 0x80030023;

enum class ClientNoticeKind : std::uint8_t {
  TimeLeft = 1,
  GraceStarted = 2,
  ExtraTime = 3,
  WindowLeft = 4,
  CommandDone = 5,
  CommandFailed = 6,
};

std::vector<std::uint8_t> build_control_message(std::uint16_t type, std::span<const std::uint8_t> payload);

std::uint32_t termination_code(SessionEndReason reason, bool client_has_extension);
std::vector<std::uint8_t> build_termination_message(std::uint32_t code);
std::vector<std::uint8_t> build_rumble_message(std::uint16_t controller, std::uint16_t low, std::uint16_t high);
std::vector<std::uint8_t> build_led_message(std::uint16_t controller, std::uint8_t red, std::uint8_t green,
                                            std::uint8_t blue);
std::vector<std::uint8_t> build_motion_message(std::uint16_t controller, std::uint16_t rate_hz, std::uint8_t sensor);
std::vector<std::uint8_t> build_client_notice(ClientNoticeKind kind, std::uint64_t value);

struct HdrNotice {
  bool enabled = false;
  // red x, red y, green x, green y, blue x, blue y, white x, white y, max display luminance (nits),
  // min display luminance, max content light level, max frame-average light level, max full-frame luminance
  std::array<std::uint16_t, 13> values{};
};
std::vector<std::uint8_t> build_hdr_message(const HdrNotice& hdr);

// The figures of one second of the video thread, as read (and reset) from its shared record.
struct StreamReportFigures {
  std::uint32_t frame_time_min_us = 0xFFFFFFFF;
  std::uint32_t frame_time_max_us = 0;
  std::uint64_t frame_time_sum_us = 0;
  std::uint32_t frame_time_samples = 0;
  std::uint32_t stage_time_max_us = 0;
  std::uint64_t stage_time_sum_us = 0;
  std::uint32_t stage_time_samples = 0;
  std::uint32_t longest_send_us = 0;
  std::uint32_t sends = 0;
  std::uint64_t bytes_produced = 0;
  std::uint64_t bytes_on_wire = 0;
  std::uint32_t encoder_bitrate_kbps = 0;
  std::uint32_t fec_percent = 0;
  std::uint32_t extra_packets = 0;
  std::uint32_t loop_events = 0;
  std::uint32_t late_frames = 0;
};
// The 0x0CD1 message (48-byte payload).
std::vector<std::uint8_t> build_stream_report(const StreamReportFigures& f);

// What the client sends, decoded. Payload views point into the packet.
namespace client_message {
struct Ping {};
struct Input {
  std::span<const std::uint8_t> event;  // the input event after its BE length
};
struct RefInvalidation {
  std::uint32_t first_frame = 0;
  std::uint32_t last_frame = 0;
};
struct IdrRequest {};
struct Start {};
struct Value0350 {
  std::uint32_t value = 0;
};
struct DisplayRequest {
  std::string display_id;  // 16 lower-case hex digits
};
struct PcCommandRequest {
  std::string command_id;  // 1..32 of '-', a-z, 0-9
};
struct Controller5502 {
  std::uint32_t first = 0;    // BE at 0
  std::uint16_t second = 0;   // BE at 10
  std::uint16_t third = 0;    // BE at 14
};
struct Unknown {
  std::uint16_t type = 0;
};
}  // namespace client_message

using ClientMessage =
    std::variant<client_message::Ping, client_message::Input, client_message::RefInvalidation,
                 client_message::IdrRequest, client_message::Start, client_message::Value0350,
                 client_message::DisplayRequest, client_message::PcCommandRequest, client_message::Controller5502,
                 client_message::Unknown>;

// Nothing when the message does not fit the packet or its payload breaks its type's rule.
std::optional<ClientMessage> decode_client_message(std::span<const std::uint8_t> packet);

}  // namespace quorblend::host
