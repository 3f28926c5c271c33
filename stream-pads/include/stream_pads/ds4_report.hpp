#pragma once
// The DualShock 4 input report a DualShock 4 target on the pad bus is fed whole (sticks, buttons,
// motion, touch contacts, battery, a running timestamp), and the output report through which Windows
// sends rumble and the light-bar colour back. Multi-byte fields are little-endian.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "stream_pads/pad_state.hpp"

namespace quorblend::pads {

inline constexpr std::size_t kDs4ReportBytes = 63;
using Ds4Report = std::array<std::uint8_t, kDs4ReportBytes>;

namespace ds4_offset {
inline constexpr std::size_t kButtons = 4, kSpecial = 6, kLeftTrigger = 7, kRightTrigger = 8, kTimestamp = 9;
inline constexpr std::size_t kGyro = 12, kAccel = 18, kBattery = 29, kTouchPackets = 32, kTouchCounter = 33;
inline constexpr std::size_t kContact1 = 34, kContact2 = 38;
}  // namespace ds4_offset

// Sticks 0x80, hat released, on cable and full, one touch packet, no contact touching.
Ds4Report neutral_ds4_report();

// Writes report bytes 0-8 (sticks, buttons with the hat, the special byte, triggers) from the state.
void write_ds4_state(Ds4Report& report, const PadState& state);

// The report timestamp for the time since the target was plugged: units of 16/3 µs, low 16 bits.
std::uint16_t ds4_timestamp(std::chrono::nanoseconds since_plugged);

// Sensor 1 accelerometer (m/s²), 2 gyroscope (degrees per second); other sensors change nothing.
void scale_ds4_motion(Ds4Report& report, std::uint8_t sensor, float x, float y, float z);

// Two touch contacts of one target and the next tracking number (7 bits).
struct TouchTracker {
  struct Contact {
    bool active = false;
    std::uint32_t pointer_id = 0;
  };
  std::array<Contact, 2> contacts{};
  std::uint8_t next_tracking = 0;
};

// Event types: 1 down, 2 up, 3 move, 4 cancel, 7 cancel all; x and y from 0 to 1 across the pad.
// True when the report changed.
bool track_ds4_touch(TouchTracker& tracker, Ds4Report& report, std::uint8_t event_type, std::uint32_t pointer_id,
                     float x, float y);

// The battery and cable byte for a battery state (0 unknown, 1 no battery, 2 discharging, 3 charging,
// 4 on cable not charging, 5 full) and a percentage (above 100 unknown).
std::uint8_t ds4_battery_byte(std::uint8_t state, std::uint8_t percentage, std::uint8_t current);

// What one output report (the 72-byte output-wait buffer) asks for.
struct Ds4Output {
  std::optional<std::pair<std::uint8_t, std::uint8_t>> rumble;  // (large, small)
  std::optional<std::array<std::uint8_t, 3>> light;             // red, green, blue
};
inline constexpr std::size_t kDs4OutputWaitBytes = 72;
// Nothing unless the buffer holds an output report with id 5.
std::optional<Ds4Output> parse_ds4_output(std::span<const std::uint8_t> wait_buffer);

}  // namespace quorblend::pads
