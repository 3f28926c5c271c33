/*
 * Pins the byte layout of the DS4 report through its conversion functions. Most cases start from a
 * neutral report, apply a state, motion sample or touch to it, and compare single bytes, since the
 * functions update the report in place. Touch cases also carry a tracker from call to call, so the
 * order of their steps matters. The last test goes the other way and parses an output report.
 */
#include <gtest/gtest.h>

#include "stream_pads/ds4_report.hpp"

namespace quorblend::pads {
namespace {

using namespace pad_button;

// Joins the two button bytes, low byte first: 0x08 and 0xF3 give 0xF308.
std::uint16_t buttons_word(const Ds4Report& r) { return static_cast<std::uint16_t>(r[4] | (r[5] << 8)); }

TEST(Ds4Report, NeutralReportAndNeutralStateDiffer) {
  const Ds4Report n = neutral_ds4_report();
  EXPECT_EQ((std::array<std::uint8_t, 4>{n[0], n[1], n[2], n[3]}), (std::array<std::uint8_t, 4>{0x80, 0x80, 0x80, 0x80}));
  EXPECT_EQ(buttons_word(n), 0x0008);
  EXPECT_EQ(n[29], 0x1B);
  EXPECT_EQ(n[32], 1);
  for (std::size_t at : {34, 38, 43, 47, 52, 56}) EXPECT_EQ(n[at], 0x80) << at;
  Ds4Report r = n;
  write_ds4_state(r, PadState{});
  // Y axes of a centred stick land on 0x7F, not 0x80.
  EXPECT_EQ((std::array<std::uint8_t, 4>{r[0], r[1], r[2], r[3]}), (std::array<std::uint8_t, 4>{0x80, 0x7F, 0x80, 0x7F}));
  EXPECT_EQ(buttons_word(r), 0x0008);
  EXPECT_EQ(r[6], 0);
}

TEST(Ds4Report, StateConversionTable) {
  struct Case {
    PadState in;
    std::array<std::uint8_t, 4> sticks;
    std::uint16_t buttons;
    std::uint8_t special, lt, rt;
  };
  // The low four bits of the button word are the direction, with 8 for none. Opposite directions
  // cancel, so up, down and right together give 2, just right. A trigger sets its own button bit
  // even at a value of 1. Y is flipped: 32767 becomes 0 and -32768 becomes 255.
  const Case cases[] = {
      {{kUp | kDown | kRight}, {0x80, 0x7F, 0x80, 0x7F}, 0x0002, 0, 0, 0},
      {{kUp | kDown | kLeft | kRight}, {0x80, 0x7F, 0x80, 0x7F}, 0x0008, 0, 0, 0},
      {{kUp | kLeft}, {0x80, 0x7F, 0x80, 0x7F}, 0x0007, 0, 0, 0},
      {{kDown | kLeft}, {0x80, 0x7F, 0x80, 0x7F}, 0x0005, 0, 0, 0},
      {{kX | kA | kB | kY}, {0x80, 0x7F, 0x80, 0x7F}, 0x00F8, 0, 0, 0},
      {{kLb | kRb | kBack | kStart | kL3 | kR3}, {0x80, 0x7F, 0x80, 0x7F}, 0xF308, 0, 0, 0},
      {{kGuide | kTouchpadClick}, {0x80, 0x7F, 0x80, 0x7F}, 0x0008, 3, 0, 0},
      {{0, 0, 1}, {0x80, 0x7F, 0x80, 0x7F}, 0x0808, 0, 0, 1},
      {{0, 200, 0}, {0x80, 0x7F, 0x80, 0x7F}, 0x0408, 0, 200, 0},
      {{0, 0, 0, 32767, 32767, -32768, -32768}, {255, 0, 0, 255}, 0x0008, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Ds4Report r = neutral_ds4_report();
    write_ds4_state(r, c.in);
    EXPECT_EQ((std::array<std::uint8_t, 4>{r[0], r[1], r[2], r[3]}), c.sticks) << c.in.buttons;
    EXPECT_EQ(buttons_word(r), c.buttons) << c.in.buttons;
    EXPECT_EQ(r[6], c.special);
    EXPECT_EQ(r[7], c.lt);
    EXPECT_EQ(r[8], c.rt);
  }
}

TEST(Ds4Report, TimestampOneSecondAfterPlugging) {
  // Fits a 16-bit counter of 187500 steps a second: 187500 - 2 * 65536 = 56428. A negative time is
  // held at 0.
  EXPECT_EQ(ds4_timestamp(std::chrono::seconds(1)), 56428);
  EXPECT_EQ(ds4_timestamp(std::chrono::seconds(-3)), 0);
}

TEST(Ds4Report, MotionScaling) {
  Ds4Report r{};
  scale_ds4_motion(r, 2, 0, 0, 0);
  EXPECT_EQ(r[12] | (r[13] << 8), 1);
  scale_ds4_motion(r, 1, 0, 9.80665f, 0);
  EXPECT_EQ(static_cast<std::int16_t>(r[20] | (r[21] << 8)), 8032);
  EXPECT_EQ(static_cast<std::int16_t>(r[18] | (r[19] << 8)), -298);  // -297.5 rounds away from zero
  // Values beyond the 16-bit range must stop at its ends instead of wrapping round to the opposite
  // sign.
  scale_ds4_motion(r, 2, 1e6f, -1e6f, 0);
  EXPECT_EQ(static_cast<std::int16_t>(r[12] | (r[13] << 8)), 32767);
  EXPECT_EQ(static_cast<std::int16_t>(r[14] | (r[15] << 8)), -32768);
  const Ds4Report before = r;
  // An unknown motion type must leave the report untouched.
  scale_ds4_motion(r, 3, 1, 1, 1);
  EXPECT_EQ(r, before);
}

TEST(Ds4Report, TouchContacts) {
  TouchTracker t;
  Ds4Report r = neutral_ds4_report();
  EXPECT_TRUE(track_ds4_touch(t, r, 1, 10, 1.5f, 0.5f));
  EXPECT_EQ(r[34], 0);  // tracking number 0, touching
  // X 1.5 is clamped to the right edge, 1919. Each position packs two 12-bit numbers into three
  // bytes: 1919 (0x77F) and 471 (0x1D7) are stored as 7F 77 1D.
  EXPECT_EQ(r[35] | ((r[36] & 0x0F) << 8), 1919);
  EXPECT_EQ((r[36] >> 4) | (r[37] << 4), 471);
  EXPECT_TRUE(track_ds4_touch(t, r, 1, 11, -0.2f, 0));
  EXPECT_EQ(r[38], 1);
  EXPECT_EQ(r[39] | ((r[40] & 0x0F) << 8), 0);
  EXPECT_FALSE(track_ds4_touch(t, r, 1, 12, 0.5f, 0.5f));  // a third finger
  EXPECT_EQ(r[33], 2);
  EXPECT_TRUE(track_ds4_touch(t, r, 2, 10, 0, 0));
  EXPECT_EQ(r[34], 0x80);
  EXPECT_EQ(r[35] | ((r[36] & 0x0F) << 8), 1919);  // a lifted contact keeps its position
  EXPECT_TRUE(track_ds4_touch(t, r, 1, 12, 0, 0));
  // The refused third finger used up no tracking number, so this contact gets 2.
  EXPECT_EQ(r[34], 2);  // the freed slot, the next tracking number
  EXPECT_FALSE(track_ds4_touch(t, r, 5, 12, 0, 0));
  EXPECT_FALSE(track_ds4_touch(t, r, 2, 99, 0, 0));
  // Type 7 lifts both contacts at once whatever the id. Bit 0x80 marks a lifted contact while its
  // number stays, so 2 becomes 0x82; repeating it finds nothing to lift.
  EXPECT_TRUE(track_ds4_touch(t, r, 7, 0, 0, 0));
  EXPECT_EQ(r[34], 0x82);
  EXPECT_EQ(r[38], 0x81);
  EXPECT_FALSE(track_ds4_touch(t, r, 7, 0, 0, 0));
}

TEST(Ds4Report, BatteryByteTable) {
  struct Case {
    std::uint8_t state, pct, current, want;
  };
  // The low digit is the charge in tens of percent, and states 3 and 4 add 0x10: 42 percent in
  // state 4 gives 0x14, 80 in state 6 gives 0x08.
  const Case cases[] = {{2, 55, 0x1B, 0x05}, {3, 100, 0, 0x1A}, {3, 255, 0x1B, 0x1B}, {0, 255, 0x1B, 0x0A},
                        {1, 10, 0, 0x1B},    {5, 0, 0, 0x1B},    {4, 42, 0, 0x14},    {6, 80, 0, 0x08}};
  for (const Case& c : cases) EXPECT_EQ(ds4_battery_byte(c.state, c.pct, c.current), c.want) << int(c.state);
}

TEST(Ds4Report, OutputReportParsedBack) {
  std::array<std::uint8_t, 72> b{};
  b[8] = 5;
  b[9] = 0x03;
  b[12] = 40;
  b[13] = 200;
  b[14] = 1, b[15] = 2, b[16] = 3;
  const auto out = parse_ds4_output(b);
  ASSERT_TRUE(out);
  // The pair is in the reverse of byte order: byte 13 comes first, then byte 12.
  EXPECT_EQ(out->rumble, (std::pair<std::uint8_t, std::uint8_t>{200, 40}));
  EXPECT_EQ(out->light, (std::array<std::uint8_t, 3>{1, 2, 3}));
  b[9] = 0;
  // With the flags cleared the report still parses, but carries no rumble; a different first id
  // below rejects it whole.
  EXPECT_FALSE(parse_ds4_output(b)->rumble);
  b[8] = 1;
  EXPECT_FALSE(parse_ds4_output(b));
}

}  // namespace
}  // namespace quorblend::pads
