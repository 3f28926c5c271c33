#pragma once
// The common pad state every remote pad is described in (a streaming client's, the phone's), in the
// XInput layout: what an Xbox 360 target receives as its report, byte for byte.

#include <array>
#include <cstdint>
#include <span>

namespace quorblend::pads {

namespace pad_button {
inline constexpr std::uint16_t kUp = 0x0001, kDown = 0x0002, kLeft = 0x0004, kRight = 0x0008;
inline constexpr std::uint16_t kStart = 0x0010, kBack = 0x0020, kL3 = 0x0040, kR3 = 0x0080;
inline constexpr std::uint16_t kLb = 0x0100, kRb = 0x0200, kGuide = 0x0400;
// Meaningful only for DualShock 4 targets; an Xbox 360 target receives the bit unchanged.
inline constexpr std::uint16_t kTouchpadClick = 0x0800;
inline constexpr std::uint16_t kA = 0x1000, kB = 0x2000, kX = 0x4000, kY = 0x8000;
}  // namespace pad_button

// All zero is the neutral state: nothing pressed, sticks centred. Positive Y is up.
struct PadState {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t lx = 0, ly = 0, rx = 0, ry = 0;
  bool operator==(const PadState&) const = default;
};

inline constexpr std::size_t kPadStateBytes = 12;

// The 12-byte XUSB report (little-endian), in field order.
std::array<std::uint8_t, kPadStateBytes> xusb_report(const PadState& state);
// The state from its 12 bytes; the caller has checked there are 12.
PadState pad_state_from_bytes(std::span<const std::uint8_t, kPadStateBytes> bytes);

enum class PadKind : std::uint8_t { Xbox360 = 0, DualShock4 = 1, None = 2 };

}  // namespace quorblend::pads
