/*
 * Lays a pad state out as little-endian bytes and reads it back: buttons at 0, triggers at 2 and
 * 3, stick axes from 4. Both functions must use the same offsets, or a state would change on the
 * round trip.
 */
#include "stream_pads/pad_state.hpp"

#include "platform/byte_order.hpp"

namespace quorblend::pads {

std::array<std::uint8_t, kPadStateBytes> xusb_report(const PadState& s) {
  std::array<std::uint8_t, kPadStateBytes> out{};
  platform::put_le16(out, 0, s.buttons);
  out[2] = s.left_trigger;
  out[3] = s.right_trigger;
  // The cast keeps the bit pattern: -2 becomes 0xFFFE, stored as FE FF.
  platform::put_le16(out, 4, static_cast<std::uint16_t>(s.lx));
  platform::put_le16(out, 6, static_cast<std::uint16_t>(s.ly));
  platform::put_le16(out, 8, static_cast<std::uint16_t>(s.rx));
  platform::put_le16(out, 10, static_cast<std::uint16_t>(s.ry));
  return out;
}

PadState pad_state_from_bytes(std::span<const std::uint8_t, kPadStateBytes> b) {
  PadState s;
  s.buttons = platform::get_le16(b, 0);
  s.left_trigger = b[2];
  s.right_trigger = b[3];
  s.lx = static_cast<std::int16_t>(platform::get_le16(b, 4));
  s.ly = static_cast<std::int16_t>(platform::get_le16(b, 6));
  s.rx = static_cast<std::int16_t>(platform::get_le16(b, 8));
  s.ry = static_cast<std::int16_t>(platform::get_le16(b, 10));
  return s;
}

}  // namespace quorblend::pads
