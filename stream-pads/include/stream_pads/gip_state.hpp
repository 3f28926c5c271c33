#pragma once
// The page's pad tester model: a pad's state shaped after the Xbox One controller protocol's (GIP)
// input messages. The phone's USB pad is read from its GIP messages; the virtual pads fill one from
// their pad states. Owned by its feeder; nothing here is shared.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stream_pads/pad_state.hpp"

namespace quorblend::pads {

// Button bits in GIP order (bits 0 and 1 carry no name).
namespace gip_button {
inline constexpr std::uint16_t kMenu = 1u << 2, kView = 1u << 3, kA = 1u << 4, kB = 1u << 5, kX = 1u << 6,
                               kY = 1u << 7;
inline constexpr std::uint16_t kUp = 1u << 8, kDown = 1u << 9, kLeft = 1u << 10, kRight = 1u << 11;
inline constexpr std::uint16_t kLb = 1u << 12, kRb = 1u << 13, kL3 = 1u << 14, kR3 = 1u << 15;
}  // namespace gip_button

struct GipState {
  std::uint8_t mode = 0;  // 0 mute, 1 announcing, 2 live
  std::uint16_t buttons = 0;
  std::uint16_t left_trigger = 0, right_trigger = 0;  // 0..1023
  std::int16_t lx = 0, ly = 0, rx = 0, ry = 0;
  std::int8_t battery = -1;  // 0..3, -1 until a status message
  bool share = false;
  bool guide = false;
  std::uint64_t n = 0;       // input reports read
  std::uint64_t hb = 0;      // status messages read
  std::uint64_t others = 0;  // messages not interpreted
  std::vector<std::uint8_t> raw;    // first 32 bytes of the last input report
  std::vector<std::uint8_t> other;  // first 32 bytes of the last uninterpreted message
};

// Reads one GIP message (at least 4 bytes) into the state; true when it changed the state.
bool read_gip_message(GipState& state, std::span<const std::uint8_t> message);

// The PadState buttons in GIP order (Guide and the touchpad click are not part of it).
std::uint16_t gip_buttons_from_pad(std::uint16_t pad_buttons);

// A live state from a pad state, as the virtual pads show it to the tester: counts the report in n.
void update_gip_from_pad(GipState& state, const PadState& pad);

// The names of the pressed buttons of a GIP button word ("menu", "a", "lb" …), in bit order.
std::vector<std::string_view> gip_button_names(std::uint16_t buttons);

// The tester's JSON text.
std::string gip_state_json(const GipState& state);
// `other` as lower-case hex pairs joined by blanks; none when empty.
std::optional<std::string> gip_report_hex(const GipState& state);
// Appends "," when `out` is not empty, then the name in double quotes.
void append_json_name(std::string& out, std::string_view name);

}  // namespace quorblend::pads
