/*
 * Builds the DualShock 4 input report in place and reads the output report that comes back. A
 * report starts from neutral_ds4_report; the state, motion and touch writers then overwrite their
 * own fields, so what one wrote stays until it writes again. Touch also needs a TouchTracker kept
 * alongside the report, since it remembers which pointer holds which of the two contact slots.
 */
#include "stream_pads/ds4_report.hpp"

#include <algorithm>
#include <cmath>

#include "platform/byte_order.hpp"

namespace quorblend::pads {
namespace {

// Keeps the high byte of the axis and makes it unsigned. With flip 0x80, the inputs -32768, 0 and
// 32767 give 0, 0x80 and 0xFF; with 0x7F the direction is reversed too, giving 0xFF, 0x7F and 0.
std::uint8_t stick_byte(std::int16_t axis, std::uint8_t flip) {
  return static_cast<std::uint8_t>((static_cast<std::uint16_t>(axis) >> 8) ^ flip);
}

// Rounded half away from zero in single precision, then held to the i16 range.
std::int16_t motion_field(float value) {
  const float r = std::round(value);
  if (!(r > -32768.0f)) return -32768;  // NaN lands here too
  if (r > 32767.0f) return 32767;
  return static_cast<std::int16_t>(r);
}

void put_i16(Ds4Report& r, std::size_t at, std::int16_t v) { platform::put_le16(r, at, static_cast<std::uint16_t>(v)); }

std::size_t contact_offset(std::size_t slot) { return slot == 0 ? ds4_offset::kContact1 : ds4_offset::kContact2; }

void write_position(Ds4Report& r, std::size_t slot, float x, float y) {
  // Two 12-bit coordinates share three bytes, the middle one holding the top of x and the bottom
  // of y. For x = y = 0.5, px is 960 (0x3C0) and py is 471 (0x1D7), stored as C0 73 1D.
  const auto px = static_cast<std::uint16_t>(std::lround(std::min(std::max(x, 0.0f), 1.0f) * 1919.0f));
  const auto py = static_cast<std::uint16_t>(std::lround(std::min(std::max(y, 0.0f), 1.0f) * 942.0f));
  const std::size_t at = contact_offset(slot) + 1;
  r[at] = static_cast<std::uint8_t>(px & 0xFF);
  r[at + 1] = static_cast<std::uint8_t>(((px >> 8) & 0x0F) | ((py & 0x0F) << 4));
  r[at + 2] = static_cast<std::uint8_t>(py >> 4);
}

}  // namespace

Ds4Report neutral_ds4_report() {
  Ds4Report r{};
  r[0] = r[1] = r[2] = r[3] = 0x80;
  platform::put_le16(r, ds4_offset::kButtons, 0x0008);
  r[ds4_offset::kBattery] = 0x1B;
  r[ds4_offset::kTouchPackets] = 1;
  // The top bit marks a contact as lifted, the same bit track_ds4_touch sets on release.
  for (std::size_t at : {34, 38, 43, 47, 52, 56}) r[at] = 0x80;
  return r;
}

void write_ds4_state(Ds4Report& r, const PadState& s) {
  using namespace pad_button;
  const auto pressed = [&](std::uint16_t bit) { return (s.buttons & bit) != 0 ? 1 : 0; };
  // Opposite directions cancel. Up with right gives -1 and 1, so kHat[0][2] = 1; all four pressed
  // give the centre, 8.
  const int vertical = pressed(kDown) - pressed(kUp);
  const int horizontal = pressed(kRight) - pressed(kLeft);
  static constexpr std::uint8_t kHat[3][3] = {{7, 0, 1}, {6, 8, 2}, {5, 4, 3}};
  std::uint16_t word = kHat[vertical + 1][horizontal + 1];
  if (s.buttons & kX) word |= 1u << 4;
  if (s.buttons & kA) word |= 1u << 5;
  if (s.buttons & kB) word |= 1u << 6;
  if (s.buttons & kY) word |= 1u << 7;
  if (s.buttons & kLb) word |= 1u << 8;
  if (s.buttons & kRb) word |= 1u << 9;
  // Any trigger travel sets the digital bit, on top of the analogue byte written below.
  if (s.left_trigger != 0) word |= 1u << 10;
  if (s.right_trigger != 0) word |= 1u << 11;
  if (s.buttons & kBack) word |= 1u << 12;
  if (s.buttons & kStart) word |= 1u << 13;
  if (s.buttons & kL3) word |= 1u << 14;
  if (s.buttons & kR3) word |= 1u << 15;
  r[0] = stick_byte(s.lx, 0x80);
  r[1] = stick_byte(s.ly, 0x7F);
  r[2] = stick_byte(s.rx, 0x80);
  r[3] = stick_byte(s.ry, 0x7F);
  platform::put_le16(r, ds4_offset::kButtons, word);
  r[ds4_offset::kSpecial] = static_cast<std::uint8_t>(pressed(kGuide) | (pressed(kTouchpadClick) << 1));
  r[ds4_offset::kLeftTrigger] = s.left_trigger;
  r[ds4_offset::kRightTrigger] = s.right_trigger;
}

std::uint16_t ds4_timestamp(std::chrono::nanoseconds since_plugged) {
  const std::int64_t us = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(since_plugged).count());
  // Three counts per 16 µs, so 1 ms gives 3000 >> 4 = 187. The cast keeps the low 16 bits, so the
  // stamp wraps about every 0.35 s.
  return static_cast<std::uint16_t>((static_cast<std::uint64_t>(us) * 3) >> 4);
}

void scale_ds4_motion(Ds4Report& r, std::uint8_t sensor, float x, float y, float z) {
  if (sensor == 2) {
    put_i16(r, ds4_offset::kGyro, motion_field(x * 17676.0f / 1080.0f + 1.0f));
    put_i16(r, ds4_offset::kGyro + 2, motion_field(y * 17771.0f / 1080.0f));
    put_i16(r, ds4_offset::kGyro + 4, motion_field(z * 17786.0f / 1080.0f));
  } else if (sensor == 1) {
    constexpr float g = 9.80665f;
    // Scale and offset are applied per axis: z at exactly 1 g gives 7994 - 512 = 7482. A sensor
    // other than 1 or 2 leaves the report alone.
    put_i16(r, ds4_offset::kAccel, motion_field(x / g * 16209.0f * 0.5f - 297.5f));
    put_i16(r, ds4_offset::kAccel + 2, motion_field(y / g * 16148.0f * 0.5f - 42.0f));
    put_i16(r, ds4_offset::kAccel + 4, motion_field(z / g * 15988.0f * 0.5f - 512.0f));
  }
}

bool track_ds4_touch(TouchTracker& t, Ds4Report& r, std::uint8_t type, std::uint32_t id, float x, float y) {
  std::optional<std::size_t> held;
  for (std::size_t i = 0; i < 2; ++i) {
    if (t.contacts[i].active && t.contacts[i].pointer_id == id) {
      held = i;
      break;
    }
  }
  switch (type) {
    case 1:
    case 3: {
      // A move from an unknown pointer claims a slot just as a press does; with both slots taken,
      // a third pointer is ignored.
      if (!held) {
        for (std::size_t i = 0; i < 2; ++i) {
          if (!t.contacts[i].active) {
            held = i;
            break;
          }
        }
        if (!held) return false;
        t.contacts[*held] = {true, id};
        // Writing the id with the top bit clear marks the contact as down. Ids run from 0 to 127
        // and then start again.
        r[contact_offset(*held)] = t.next_tracking & 0x7F;
        t.next_tracking = static_cast<std::uint8_t>((t.next_tracking + 1) % 128);
      }
      write_position(r, *held, x, y);
      ++r[ds4_offset::kTouchCounter];
      return true;
    }
    case 2:
    case 4:
      if (!held) return false;
      t.contacts[*held].active = false;
      r[contact_offset(*held)] |= 0x80;
      ++r[ds4_offset::kTouchCounter];
      return true;
    case 7: {
      const bool any = t.contacts[0].active || t.contacts[1].active;
      for (std::size_t i = 0; i < 2; ++i) {
        t.contacts[i].active = false;
        r[contact_offset(i)] |= 0x80;
      }
      // The counter moves only if something was really down, so a repeated cancel reports no
      // change.
      if (any) ++r[ds4_offset::kTouchCounter];
      return any;
    }
    default:
      return false;
  }
}

std::uint8_t ds4_battery_byte(std::uint8_t state, std::uint8_t percentage, std::uint8_t current) {
  if (state == 1 || state == 5) return 0x1B;
  std::uint8_t level;
  // A percentage above 100 counts as unknown and the low four bits of current are used instead.
  // State 3 at 50 % gives 5 | 0x10 = 0x15.
  if (percentage <= 100) {
    level = static_cast<std::uint8_t>(percentage / 10);
  } else {
    const std::uint8_t cap = (state == 3 || state == 4) ? 11 : 10;
    level = std::min<std::uint8_t>(current & 0x0F, cap);
  }
  const bool cable = state == 3 || state == 4;
  return static_cast<std::uint8_t>(level | (cable ? 0x10 : 0));
}

std::optional<Ds4Output> parse_ds4_output(std::span<const std::uint8_t> b) {
  // Byte 16 is the last one read, hence the minimum of 17. With neither flag set in byte 9 the
  // result is still valid, only with both fields empty.
  if (b.size() < 17 || b[8] != 5) return std::nullopt;
  Ds4Output out;
  if (b[9] & 0x01) out.rumble = std::pair{b[13], b[12]};
  if (b[9] & 0x02) out.light = std::array<std::uint8_t, 3>{b[14], b[15], b[16]};
  return out;
}

}  // namespace quorblend::pads
