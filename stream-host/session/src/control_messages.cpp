/*
 * Frames the host's control messages and decodes the client's, both as a little-endian 16-bit
 * type, a little-endian 16-bit payload length and the payload. The builders fill a payload and
 * leave the header to build_control_message. decode_client_message keeps two refusals apart:
 * nullopt for a packet too short for its declared length or its type, and Unknown for a complete
 * message whose type isn't handled or whose content breaks a rule. No state is kept between calls.
 */
#include "stream_host/session/control_messages.hpp"

#include <algorithm>

#include "core/wire.hpp"

namespace quorblend::host {

using wire::put_le16;
using wire::put_le32;

std::vector<std::uint8_t> build_control_message(std::uint16_t type, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(4 + payload.size());
  put_le16(out, type);
  put_le16(out, static_cast<std::uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The parental codes need a client with the extension; without it both parental reasons fall
// through to the default code. A failed pipeline has its own code for either kind of client.
std::uint32_t termination_code(SessionEndReason reason, bool client_has_extension) {
  if (reason == SessionEndReason::ParentalWindowEnd && client_has_extension) return kTerminationParentalWindow;
  if (reason == SessionEndReason::ParentalTime && client_has_extension) return kTerminationParentalTime;
  if (reason == SessionEndReason::PipelineFailed) return kTerminationPipelineFailed;
  return kTerminationDefault;
}

std::vector<std::uint8_t> build_termination_message(std::uint32_t code) {
  std::vector<std::uint8_t> p;
  wire::put_be32(p, code);  // the one big-endian payload among the host's messages
  return build_control_message(control_type::kTermination, p);
}

std::vector<std::uint8_t> build_rumble_message(std::uint16_t controller, std::uint16_t low, std::uint16_t high) {
  // Four zero bytes come first, so the controller number sits at offset 4 of a 10-byte payload.
  std::vector<std::uint8_t> p(4, 0);
  put_le16(p, controller);
  put_le16(p, low);
  put_le16(p, high);
  return build_control_message(control_type::kRumble, p);
}

std::vector<std::uint8_t> build_led_message(std::uint16_t controller, std::uint8_t red, std::uint8_t green,
                                            std::uint8_t blue) {
  std::vector<std::uint8_t> p;
  put_le16(p, controller);
  p.push_back(red);
  p.push_back(green);
  p.push_back(blue);
  return build_control_message(control_type::kLedColour, p);
}

std::vector<std::uint8_t> build_motion_message(std::uint16_t controller, std::uint16_t rate_hz, std::uint8_t sensor) {
  std::vector<std::uint8_t> p;
  put_le16(p, controller);
  put_le16(p, rate_hz);
  p.push_back(sensor);
  return build_control_message(control_type::kMotionRequest, p);
}

std::vector<std::uint8_t> build_client_notice(ClientNoticeKind kind, std::uint64_t value) {
  std::vector<std::uint8_t> p;
  p.push_back(static_cast<std::uint8_t>(kind));
  // Saturates before narrowing: 4294967296 goes out as 4294967295, where a plain cast would send
  // 0.
  put_le32(p, static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFFu)));
  return build_control_message(control_type::kClientNotice, p);
}

std::vector<std::uint8_t> build_hdr_message(const HdrNotice& hdr) {
  std::vector<std::uint8_t> p;
  p.push_back(hdr.enabled ? 1 : 0);
  // With HDR off the values go out as zeros, so the payload keeps its length and carries no
  // leftover figures.
  for (std::uint16_t v : hdr.values) put_le16(p, hdr.enabled ? v : 0);
  return build_control_message(control_type::kHdrMode, p);
}

namespace {
std::uint16_t cap16(std::uint64_t v) { return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 0xFFFF)); }
std::uint32_t cap32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu)); }
}  // namespace

// The payload is 48 bytes and its fields are known by position alone, so adding or resizing one
// moves those after it. Microseconds divided by 100 give tenths of a millisecond: 16667 becomes
// 166, or 16.6 ms.
std::vector<std::uint8_t> build_stream_report(const StreamReportFigures& f) {
  std::vector<std::uint8_t> p;
  p.reserve(48);
  const bool frames = f.frame_time_samples > 0;
  const bool stages = f.stage_time_samples > 0;
  put_le16(p, 1000);
  // Without samples the minimum is sent as 0 whatever its field holds, and the averages below
  // avoid dividing by zero.
  put_le16(p, frames ? cap16(f.frame_time_min_us / 100) : 0);
  put_le16(p, frames ? cap16(f.frame_time_sum_us / f.frame_time_samples / 100) : 0);
  put_le16(p, cap16(f.frame_time_max_us / 100));
  put_le16(p, stages ? cap16(f.stage_time_sum_us / f.stage_time_samples / 100) : 0);
  put_le16(p, cap16(f.stage_time_max_us / 100));
  put_le16(p, cap16(f.longest_send_us / 100));
  put_le16(p, cap16(std::uint64_t{f.sends} * 10));
  put_le32(p, f.frame_time_samples);
  put_le32(p, f.stage_time_samples);
  put_le32(p, f.sends);
  put_le32(p, cap32(f.bytes_produced));
  // Unsigned subtraction would wrap to a huge number if the wire count were the smaller one, so
  // that case gives 0.
  put_le32(p, cap32(f.bytes_on_wire > f.bytes_produced ? f.bytes_on_wire - f.bytes_produced : 0));
  put_le16(p, cap16(f.encoder_bitrate_kbps / 10));
  // Converts bytes to tens of kilobits, the unit of the field before it: 2500000 bytes are 20000
  // kilobits, sent as 2000.
  put_le16(p, cap16(f.bytes_produced * 8 / 1000 / 10));
  p.push_back(static_cast<std::uint8_t>(std::clamp<std::uint32_t>(f.fec_percent, 5, 60)));
  p.push_back(0xFF);
  put_le16(p, cap16(f.extra_packets));
  put_le16(p, cap16(f.loop_events));
  put_le16(p, cap16(f.late_frames));
  return build_control_message(control_type::kStreamReport, p);
}

std::optional<ClientMessage> decode_client_message(std::span<const std::uint8_t> packet) {
  if (packet.size() < 4) return std::nullopt;
  const std::uint16_t type = wire::le16(packet, 0);
  const std::size_t n = wire::le16(packet, 2);
  // Refusing a payload that was cut short keeps the reads below inside the packet. Bytes after the
  // declared length are ignored.
  if (packet.size() < 4 + n) return std::nullopt;
  const auto payload = packet.subspan(4, n);
  switch (type) {
    case control_type::kPing: return client_message::Ping{};
    case control_type::kInput:
      // The payload starts with a big-endian size that doesn't count its own four bytes: with n =
      // 14 it must be 10.
      if (n < 8) return std::nullopt;
      // A well-formed message whose input packet gives another size: seen, and its input dropped.
      if (wire::be32(payload, 0) != n - 4) return client_message::Unknown{type};
      return client_message::Input{payload.subspan(4)};
    case control_type::kRefInvalidation:
      if (n < 12) return std::nullopt;
      return client_message::RefInvalidation{wire::le32(payload, 0), wire::le32(payload, 8)};
    case control_type::kIdrRequest: return client_message::IdrRequest{};
    case control_type::kStart: return client_message::Start{};
    case control_type::kValue0350:
      if (n < 4) return std::nullopt;
      return client_message::Value0350{wire::le32(payload, 0)};
    // A request that breaks its rule is an unknown message: seen, and nothing asked for.
    case control_type::kDisplayRequest: {
      const bool hex = std::all_of(payload.begin(), payload.end(),
                                   [](std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
      if (n != 16 || !hex) return client_message::Unknown{type};
      return client_message::DisplayRequest{std::string(payload.begin(), payload.end())};
    }
    case control_type::kPcCommandRequest: {
      const bool ok = std::all_of(payload.begin(), payload.end(), [](std::uint8_t c) {
        return c == '-' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      });
      // all_of is true for an empty payload, so the lower bound needs its own check.
      if (n < 1 || n > 32 || !ok) return client_message::Unknown{type};
      return client_message::PcCommandRequest{std::string(payload.begin(), payload.end())};
    }
    case control_type::kLedColour:
      // The last field read ends at byte 16. This type has another layout in the other direction:
      // build_led_message sends five bytes.
      if (n < 16) return std::nullopt;
      return client_message::Controller5502{wire::be32(payload, 0), wire::be16(payload, 10), wire::be16(payload, 14)};
    default: return client_message::Unknown{type};
  }
}

}  // namespace quorblend::host
