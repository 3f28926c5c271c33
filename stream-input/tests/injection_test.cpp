/*
 * Checks what an Injector passes to a simulated input system for mouse, wheel, key and character
 * events, along with the pure helpers for coordinates and repeatable keys. The mouse, key and
 * character tests use calls_for, which clears the recorded calls, injects one event and returns
 * what was recorded. Its outer vector holds the calls and the inner ones the records of each call,
 * so a comparison checks batching as well as content. The pointer test follows the simulated
 * cursor instead, whose position carries over from step to step.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "stream_input/injector.hpp"
#include "stream_input/sim/sim_input.hpp"

namespace quorblend::input {
namespace {

using namespace input_flag;
using R = InputRecord;

// Leaves type at the record's default, which the mouse expectations rely on; key() has to set it.
R mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
  R r;
  r.dx = dx;
  r.dy = dy;
  r.mouse_data = data;
  r.flags = flags;
  return r;
}
R key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  R r;
  r.type = R::Type::Keyboard;
  r.vk = vk;
  r.scan = scan;
  r.flags = flags;
  return r;
}

struct Fixture : ::testing::Test {
  sim::SimInputSystem pc;
  // Must stay declared after pc: members are built in declaration order and this one is
  // constructed from pc.
  Injector injector{pc};
  std::vector<std::vector<R>> calls_for(const InputEvent& e) {
    pc.clear();
    injector.inject_input(e);
    // Taken only after the injection has returned, and held until the recorded calls are copied
    // into the return value.
    std::lock_guard lock(pc.mutex);
    return pc.send_calls;
  }
};

TEST(DesktopPixel, maps_the_stream_picture_onto_the_monitor) {
  const PointerMapping m{0, 0, 1920, 1080, 1920, 1080, 2560, 1440, -2560, 0};
  EXPECT_EQ(map_to_desktop_pixel(m, 0.5f, 0.5f), (DesktopPoint{-1280, 720}));
  EXPECT_EQ(map_to_desktop_pixel(m, 1.0f, 1.0f), (DesktopPoint{-1, 1439}));  // clamped to the last pixel
  EXPECT_EQ(map_to_desktop_pixel(m, -3.0f, 0.0f), (DesktopPoint{-2560, 0}));
  // The picture starts at column 240 of a 1920-wide stream: 0.5 is column 960, so 720 into the
  // picture, and the monitor's own left edge at 100 is added to that.
  PointerMapping letterbox{240, 0, 1440, 1080, 1920, 1080, 1440, 1080, 100, 50};
  EXPECT_EQ(map_to_desktop_pixel(letterbox, 0.5f, 0.0f), (DesktopPoint{100 + 720, 50}));
  PointerMapping empty = m;
  // A picture of no width cannot be divided by, so the result falls back to the monitor's left
  // edge.
  empty.content_width = 0;
  EXPECT_EQ(map_to_desktop_pixel(empty, 0.5f, 0.5f).x, -2560);
  // NaN fails ordinary comparisons, so range checks alone need not catch it; it has to land on the
  // left edge too.
  EXPECT_EQ(map_to_desktop_pixel(m, std::nanf(""), 0.5f).x, -2560);
  PointerMapping no_monitor = m;
  no_monitor.monitor_width = 0;
  EXPECT_EQ(map_to_desktop_pixel(no_monitor, 0.5f, 0.5f).x, -2560);
}

TEST(DesktopPixel, normalises_over_the_virtual_screen) {
  struct Case { std::int32_t pixel, origin, size; std::uint16_t want; };
  // The last pixel has to reach 65535, so the divisor is size minus one: 960 * 65535 / 1919 is
  // about 32784.6 and rounds to 32785. Pixels outside the range are clamped to 0 or 65535. Sizes 1
  // and 0 behave as if the divisor were 1, which avoids a division by zero.
  for (const Case& c : {Case{960, 0, 1920, 32785}, Case{1919, 0, 1920, 65535}, Case{-5, 0, 1920, 0},
                        Case{5000, 0, 1920, 65535}, Case{-1920, -1920, 3840, 0}, Case{0, 0, 1, 0}, Case{1, 0, 0, 65535}}) {
    EXPECT_EQ(normalise_axis(c.pixel, c.origin, c.size), c.want) << c.pixel << " in " << c.size;
  }
}

TEST_F(Fixture, mouse_events_are_one_call_each) {
  EXPECT_EQ(calls_for(RelativeMove{-1, 7}), (std::vector<std::vector<R>>{{mouse(-1, 7, 0, kMouseMove)}}));
  // Already normalised values pass through unchanged; the flags mark the move as absolute over the
  // whole virtual desktop.
  EXPECT_EQ(calls_for(NormalisedMove{100, 65535}), (std::vector<std::vector<R>>{{mouse(100, 65535, 0, 0xC001)}}));
  // Pixels go through the normalisation first: on a 1920 by 1080 screen, column 960 becomes 32785
  // and the last row, 1079, becomes 65535.
  EXPECT_EQ(calls_for(PixelMove{960, 1079}), (std::vector<std::vector<R>>{{mouse(32785, 65535, 0, 0xC001)}}));
  struct Case { MouseButtonId b; bool down; R want; };
  // X1 and X2 share one pair of down and up flags, so mouse_data has to say which of them is
  // meant; the other buttons leave it 0.
  for (const Case& c : {Case{MouseButtonId::Left, true, mouse(0, 0, 0, 0x2)}, Case{MouseButtonId::Left, false, mouse(0, 0, 0, 0x4)},
                        Case{MouseButtonId::Right, true, mouse(0, 0, 0, 0x8)}, Case{MouseButtonId::Right, false, mouse(0, 0, 0, 0x10)},
                        Case{MouseButtonId::Middle, true, mouse(0, 0, 0, 0x20)}, Case{MouseButtonId::Middle, false, mouse(0, 0, 0, 0x40)},
                        Case{MouseButtonId::X1, true, mouse(0, 0, 1, 0x80)}, Case{MouseButtonId::X2, false, mouse(0, 0, 2, 0x100)}}) {
    EXPECT_EQ(calls_for(MouseButton{c.b, c.down}), (std::vector<std::vector<R>>{{c.want}}));
  }
  // Both wheels travel in one call; a wheel of zeros sends nothing.
  EXPECT_EQ(calls_for(Wheel{-120, 240}),
            (std::vector<std::vector<R>>{{mouse(0, 0, -120, kWheel), mouse(0, 0, 240, kHWheel)}}));
  // An axis of zero gets no record of its own, so only the horizontal one is left.
  EXPECT_EQ(calls_for(Wheel{0, 30}), (std::vector<std::vector<R>>{{mouse(0, 0, 30, kHWheel)}}));
  EXPECT_TRUE(calls_for(Wheel{0, 0}).empty());
}

TEST_F(Fixture, keys_go_by_scan_code_with_their_extended_flag) {
  struct Case { InputEvent e; R want; };
  // A key with a scan code is sent with vk 0, and one without is sent by vk with scan 0 and no
  // kKeyScanCode. Both Control keys share scan code 0x1D, so only kKeyExtended tells right from
  // left.
  const Case cases[] = {
      {KeyByPosition{true, 0x51}, key(0, 0x10, kKeyScanCode)},                        // Q by position
      {KeyByPosition{false, 0xDE}, key(0, 0x28, kKeyScanCode | kKeyUp)},              // ' by position
      {KeyByPosition{true, 0x70}, key(0, 0x3B, kKeyScanCode)},                        // F1 falls back to the table
      {KeyByVirtualKey{true, 0xA3}, key(0, 0x1D, kKeyScanCode | kKeyExtended)},       // right Control
      {KeyByVirtualKey{true, 0xA2}, key(0, 0x1D, kKeyScanCode)},                      // left Control
      {KeyByVirtualKey{false, 0x26}, key(0, 0x48, kKeyScanCode | kKeyExtended | kKeyUp)},  // up arrow
      {KeyByVirtualKey{true, 0x2C}, key(0, 0x37, kKeyScanCode | kKeyExtended)},       // Print Screen
      {KeyByPosition{true, 0x2C}, key(0, 0x37, kKeyScanCode | kKeyExtended)},
      {KeyByVirtualKey{true, 0xAF}, key(0xAF, 0, 0)},                                 // volume up: no scan code
      {KeyByVirtualKey{false, 0xAF}, key(0xAF, 0, kKeyUp)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calls_for(c.e), (std::vector<std::vector<R>>{{c.want}})) << c.e.index();
  }
}

TEST_F(Fixture, characters_are_unicode_records_in_one_call) {
  EXPECT_EQ(calls_for(UnicodeChar{0xE9}),
            (std::vector<std::vector<R>>{{key(0, 0xE9, kKeyUnicode), key(0, 0xE9, kKeyUnicode | kKeyUp)}}));
  // Above 0xFFFF a character needs two UTF-16 units: 0x1F600 - 0x10000 is 0xF600, whose upper ten
  // bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00. Each unit is pressed and released
  // before the next.
  EXPECT_EQ(calls_for(UnicodeChar{0x1F600}),
            (std::vector<std::vector<R>>{{key(0, 0xD83D, kKeyUnicode), key(0, 0xD83D, kKeyUnicode | kKeyUp),
                                          key(0, 0xDE00, kKeyUnicode), key(0, 0xDE00, kKeyUnicode | kKeyUp)}}));
  // A lone surrogate or a value past Unicode is never handed to Windows as such.
  EXPECT_EQ(calls_for(UnicodeChar{0xD800})[0][0].scan, 0xFFFD);
  // Unicode ends at 0x10FFFF, so this is the first value past it; the replacement character goes
  // out instead.
  EXPECT_EQ(calls_for(UnicodeChar{0x110000})[0][0].scan, 0xFFFD);
}

TEST_F(Fixture, a_refused_injection_is_not_an_error) {
  // The simulation records no refused call, so the test passes when inject_input returns normally
  // and the list stays empty.
  pc.refuse_send = true;
  injector.inject_input(KeyByVirtualKey{true, 0x41});
  EXPECT_TRUE(pc.send_calls.empty());
}

// The simulated PC moves its pointer as Windows does with the records it is given, on a virtual screen
// that starts left of the primary monitor, and tells the screen that draws it.
TEST_F(Fixture, the_simulated_pointer_follows_the_injected_moves_inside_the_virtual_screen) {
  {
    std::lock_guard lock(pc.mutex);
    // Columns run from -1280 to -1280 + 3200 - 1 = 1919 and rows from 0 to 1079; the edge steps
    // below end on these limits.
    pc.screen = VirtualScreen{-1280, 0, 3200, 1080};
  }
  std::vector<std::pair<std::int32_t, std::int32_t>> told;
  // The expectations read told right after inject_input, so this callback has to run before that
  // call returns.
  pc.on_cursor_moved = [&](std::int32_t x, std::int32_t y) { told.emplace_back(x, y); };
  // The order matters, because a relative move starts where the step before it ended: 100 - 300
  // gives -200 and 200 + 5 gives 205.
  const struct {
    const char* name;
    InputEvent event;
    std::int32_t x, y;
  } steps[] = {
      {"a pixel on the primary monitor", PixelMove{100, 200}, 100, 200},
      {"relative, left onto the other monitor", RelativeMove{-300, 5}, -200, 205},
      {"relative, past the bottom edge", RelativeMove{0, 5000}, -200, 1079},
      {"normalised, the far corner", NormalisedMove{65535, 0}, 1919, 0},
      {"normalised, the near corner", NormalisedMove{0, 65535}, -1280, 1079},
      {"relative, past the left edge", RelativeMove{-10, -1079}, -1280, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    injector.inject_input(s.event);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), std::make_pair(s.x, s.y));
  }
  // A button changes nothing; a move Windows refuses does not move the pointer.
  told.clear();
  injector.inject_input(MouseButton{MouseButtonId::Left, true});
  {
    std::lock_guard lock(pc.mutex);
    pc.refuse_send = true;
  }
  injector.inject_input(RelativeMove{50, 50});
  EXPECT_TRUE(told.empty());
  std::lock_guard lock(pc.mutex);
  // Still the position the last step left, so the refused move of 50 by 50 had no effect.
  EXPECT_EQ(std::make_pair(pc.cursor_x, pc.cursor_y), std::make_pair(-1280, 0));
}

TEST(RepeatableKeys, modifiers_and_locks_never_repeat) {
  // Besides modifiers and locks the list holds 93, the context-menu key, which must not repeat
  // either.
  for (std::uint16_t vk : {16, 17, 18, 20, 91, 92, 93, 144, 145, 160, 161, 162, 163, 164, 165}) {
    EXPECT_FALSE(is_repeatable_key(vk)) << vk;
  }
  // 159 and 166 sit just outside the run 160 to 165 of left and right modifiers, so a range check
  // that is off by one fails here.
  for (std::uint16_t vk : {0x41, 0x20, 0x0D, 0x26, 166, 159}) EXPECT_TRUE(is_repeatable_key(vk)) << vk;
}

}  // namespace
}  // namespace quorblend::input
