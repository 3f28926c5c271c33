/*
 * Checks how raw client messages become input events, in layers tested apart: packets decoded by
 * handle_input_packet, the controller slot functions, and filter_input_event, which decides what a
 * decoded event turns into. The last two tests drive handle_control_packet on a session state,
 * first with plain messages and then with sealed ones. Small builders lay out the wire bytes by
 * hand, so their field order is the format under test. State persists between calls inside one
 * test, so many checks depend on those before them.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "stream_host/session/input_decode.hpp"
#include "stream_host/session/session_state.hpp"
#include "core/wire.hpp"

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace pk = input::pointer_kind;
using input::MouseButtonId;

void put_f32(Bytes& b, float f) { wire::put_le32(b, std::bit_cast<std::uint32_t>(f)); }

// The input packet after its big-endian size: magic, then the body.
Bytes packet(std::uint32_t magic, const Bytes& body) {
  Bytes p;
  wire::put_le32(p, magic);
  for (std::uint8_t b : body) p.push_back(b);  // (mingw's g++ -O3 takes an insert of an empty body for an overread)
  return p;
}

// Two single bytes, the orientation, the id and five floats make 28 bytes, with the wider fields
// little-endian. Orientation precedes the id on the wire although it is the last parameter here.
Bytes touch_body(std::uint8_t type, std::uint32_t id, float x, float y, float pressure, float major = 0, float minor = 0,
                 std::uint16_t orientation = 0xFFFF) {
  Bytes b{type, 0};
  wire::put_le16(b, orientation);
  wire::put_le32(b, id);
  for (float f : {x, y, pressure, major, minor}) put_f32(b, f);
  return b;
}

Bytes pen_body(std::uint8_t type, std::uint8_t tool, std::uint8_t buttons, float x, float y, float pressure,
               std::uint16_t rotation = 0xFFFF, std::uint8_t tilt = 0xFF) {
  Bytes b{type, tool, buttons, 0};
  for (float f : {x, y, pressure}) put_f32(b, f);
  wire::put_le16(b, rotation);
  b.push_back(tilt);
  b.push_back(0);
  put_f32(b, 0);
  put_f32(b, 0);
  return b;
}

// Mouse fields are big-endian, unlike the touch, pen and controller ones. The cast keeps the two's
// complement bits, so -1 becomes FF FF.
Bytes be16s(std::initializer_list<std::int16_t> values) {
  Bytes b;
  for (auto v : values) wire::put_be16(b, static_cast<std::uint16_t>(v));
  return b;
}

// Builds a 24-byte controller packet with distinct trigger and stick values, so a swapped field
// shows up in the decoded state. buttons holds the low 16 bits of the button word and extra the
// high 16, at the very end.
Bytes multi(std::uint8_t slot, std::uint16_t mask, std::uint16_t buttons, std::uint16_t extra = 0) {
  Bytes b;
  wire::put_le16(b, 0);
  wire::put_le16(b, slot);
  wire::put_le16(b, mask);
  wire::put_le16(b, 0);
  wire::put_le16(b, buttons);
  b.push_back(10);
  b.push_back(20);
  for (std::int16_t v : {-1, 2, -3, 4}) wire::put_le16(b, static_cast<std::uint16_t>(v));
  wire::put_le16(b, 0);
  wire::put_le16(b, extra);
  return b;
}

struct Decode : ::testing::Test {
  SessionInput input;
  ControllerSlots slots;
  InputCounts counts{};
  std::pair<Sender<InputEvent>, Receiver<InputEvent>> relay = make_channel<InputEvent>();
  std::pair<Sender<PadEvent>, Receiver<PadEvent>> pads = make_channel<PadEvent>();
  // Maps a 1920x1080 picture onto a 2560x1440 monitor whose left edge is at -2560. The point 960,
  // 540 is half way in both directions: 0.5 * 2560 - 2560 = -1280 and 0.5 * 1440 = 720, the values
  // expected below.
  std::optional<PointerMapping> mapping = PointerMapping{0, 0, 1920, 1080, 1920, 1080, 2560, 1440, -2560, 0};
  bool with_relay = true;
  std::chrono::nanoseconds now = 1000s;

  // Drains the relay after the packet, so the result holds what this call produced. Pad events
  // stay queued until pad_events is called. With with_relay off the decoder gets a null relay,
  // which shows that counting does not depend on having somewhere to send.
  std::vector<InputEvent> feed(std::uint32_t magic, const Bytes& body, bool reliable = true) {
    InputPacketContext ctx{input, slots, counts, reliable, with_relay ? &relay.first : nullptr, &pads.first, mapping, now};
    handle_input_packet(packet(magic, body), ctx);
    std::vector<InputEvent> out;
    while (auto e = relay.second.try_receive()) out.push_back(*e);
    return out;
  }
  std::vector<PadEvent> pad_events() {
    std::vector<PadEvent> out;
    while (auto e = pads.second.try_receive()) out.push_back(*e);
    return out;
  }
};

using Events = std::vector<InputEvent>;

TEST_F(Decode, every_pointer_and_keyboard_kind) {
  struct Case { std::uint32_t magic; Bytes body; Events want; };
  // An empty expected list means the packet yields nothing: a reference size of zero or less gives
  // no scale, and button numbers outside 1 to 5 name no button. Text is UTF-8, so C3 A9 becomes
  // 0xE9 and E2 82 AC becomes 0x20AC, while a stray FF yields the replacement character 0xFFFD and
  // keeps the text before it.
  const Case cases[] = {
      {7, be16s({-1, 300}), {input::RelativeMove{-1, 300}}},
      {5, be16s({960, 540, 0, 1920, 1080}), {input::PixelMove{-1280, 720}}},
      {5, be16s({960, 540, 0, 0, 1080}), {}},     // no reference width
      {5, be16s({960, 540, 0, -5, 1080}), {}},
      {8, {1}, {input::MouseButton{MouseButtonId::Left, true}}},
      {8, {2}, {input::MouseButton{MouseButtonId::Middle, true}}},
      {9, {3}, {input::MouseButton{MouseButtonId::Right, false}}},
      {8, {4}, {input::MouseButton{MouseButtonId::X1, true}}},
      {9, {5}, {input::MouseButton{MouseButtonId::X2, false}}},
      {8, {0}, {}},
      {8, {6}, {}},
      {10, be16s({-120}), {input::Wheel{-120, 0}}},
      {0x55000001, be16s({60}), {input::Wheel{0, 60}}},
      {3, {0, 0x41, 0, 0}, {input::KeyByVirtualKey{true, 0x41}}},
      {4, {0, 0x41, 0x12, 0}, {input::KeyByVirtualKey{false, 0x41}}},  // only the low byte is the key
      {23, {0xC3, 0xA9, 0xE2, 0x82, 0xAC}, {input::UnicodeChar{0xE9}, input::UnicodeChar{0x20AC}}},
      {23, {'a', 0xFF}, {input::UnicodeChar{'a'}, input::UnicodeChar{0xFFFD}}},
      {23, {}, {}},
      {0x12345678, {1, 2, 3}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(feed(c.magic, c.body), c.want) << "magic " << c.magic;
  }
}

TEST_F(Decode, touch_and_pen_fields) {
  auto t = feed(0x55000002, touch_body(1, 77, 0.5f, 0.5f, 0.5f, 0.01f, 0.02f, 400));
  ASSERT_EQ(t.size(), 1u);
  // Pressure 0.5 becomes 512 on a scale of 1024. Both contact axes scale with the monitor width:
  // 0.01 * 2560 = 25.6 rounds to 26, and 0.02 * 2560 = 51.2 to 51.
  input::TouchEvent want{pk::kDown, 77, -1280, 720, 512, 400, 26, 51};
  EXPECT_EQ(std::get<input::TouchEvent>(t[0]), want);
  struct P { float in; std::uint16_t out; };
  // Above 1 the pressure is capped at 1024; negative and NaN input give 0. A tiny positive value,
  // 0.0001 * 1024 = 0.1, is raised to 1, so a light contact is not reported as having no pressure.
  for (const P& p : {P{2.0f, 1024}, P{0.0001f, 1}, P{-1.0f, 0}, P{std::nanf(""), 0}, P{0.0f, 0}}) {
    const auto e = feed(0x55000002, touch_body(3, 77, 0.5f, 0.5f, p.in));
    EXPECT_EQ(std::get<input::TouchEvent>(e.at(0)).pressure, p.out) << p.in;
  }
  // Hover carries no pressure; the wire's types 5, 6, 7 are buttons-only, hover-leave and cancel-all.
  EXPECT_EQ(std::get<input::TouchEvent>(feed(0x55000002, touch_body(0, 1, 0, 0, 0.9f)).at(0)).pressure, 0);
  EXPECT_EQ(std::get<input::TouchEvent>(feed(0x55000002, touch_body(5, 1, 0, 0, 0.9f)).at(0)).kind, pk::kButtonsOnly);
  EXPECT_EQ(std::get<input::TouchEvent>(feed(0x55000002, touch_body(6, 1, 0, 0, 0.9f)).at(0)).kind, pk::kHoverLeave);
  EXPECT_TRUE(feed(0x55000002, touch_body(8, 1, 0, 0, 0.9f)).empty());
  // Without a mapping only cancel-all gets through, with every other field zero.
  mapping.reset();
  EXPECT_TRUE(feed(0x55000002, touch_body(1, 1, 0.5f, 0.5f, 1)).empty());
  input::TouchEvent all{};
  all.kind = pk::kCancelAll;
  all.orientation = 0;
  EXPECT_EQ(feed(0x55000002, touch_body(7, 9, 0.5f, 0.5f, 1)), (Events{all}));
  EXPECT_TRUE(feed(0x55000003, pen_body(1, 0, 0, 0.5f, 0.5f, 1)).empty());
  EXPECT_TRUE(feed(5, be16s({1, 1, 0, 10, 10})).empty());
  mapping = PointerMapping{0, 0, 1920, 1080, 1920, 1080, 1920, 1080, 0, 0};
  // Under the mapping just set, 0.25 * 1920 = 480 and 0.5 * 1080 = 540. Tool 2 gives the true in
  // the expected event; rotation 90 and tilt 45 pass through.
  auto pen = feed(0x55000003, pen_body(1, 2, 0x01, 0.25f, 0.5f, 0.5f, 90, 45));
  input::PenEvent want_pen{pk::kDown, 0x01, 45, true, 512, 90, 480, 540};
  EXPECT_EQ(pen, (Events{want_pen}));
  EXPECT_EQ(std::get<input::PenEvent>(feed(0x55000003, pen_body(0, 1, 0, 0, 0, 0.7f)).at(0)).pressure, 0);
  // Positions far off the picture are clamped to the captured monitor.
  EXPECT_EQ(std::get<input::PenEvent>(feed(0x55000003, pen_body(3, 1, 0, 50.0f, -9.0f, 0.7f)).at(0)).x, 1919);
}

TEST_F(Decode, keys_by_position_right_alt_and_rights) {
  // Key-down and key-up are translated alike; otherwise releasing 0xA5 would leave 0x5B held. The
  // other Alt, 0xA4, is not touched.
  input.right_alt_as_windows = true;
  EXPECT_EQ(feed(3, {0, 0xA5, 0, 0}), (Events{input::KeyByVirtualKey{true, 0x5B}}));
  EXPECT_EQ(feed(4, {0, 0xA5, 0, 0}), (Events{input::KeyByVirtualKey{false, 0x5B}}));
  EXPECT_EQ(feed(3, {0, 0xA4, 0, 0}), (Events{input::KeyByVirtualKey{true, 0xA4}}));
  input.keys_by_position = true;
  EXPECT_EQ(feed(3, {0, 0x51, 0, 0}), (Events{input::KeyByPosition{true, 0x51}}));
  EXPECT_EQ(feed(3, {0x01, 0x52, 0, 0}), (Events{input::KeyByVirtualKey{true, 0x52}}));

  struct Right { InputFlags rights; std::uint32_t magic; Bytes body; };
  // Each row takes away one right and sends a packet that needs it: the first field covers mouse
  // movement, buttons and wheel, the second keys and text, the fourth touch and pen.
  const Right none[] = {
      {{0, 1, 1, 1}, 7, be16s({1, 1})},          {{0, 1, 1, 1}, 8, {1}},
      {{0, 1, 1, 1}, 10, be16s({120})},           {{1, 0, 1, 1}, 3, {0, 0x44, 0, 0}},
      {{1, 0, 1, 1}, 23, {'x'}},                  {{1, 1, 1, 0}, 0x55000002, touch_body(1, 5, 0, 0, 1)},
      {{1, 1, 1, 0}, 0x55000003, pen_body(1, 0, 0, 0, 0, 1)},
  };
  for (const Right& r : none) {
    input.effective = r.rights;
    const auto before = counts;
    EXPECT_TRUE(feed(r.magic, r.body).empty()) << r.magic;
    EXPECT_NE(counts, before) << r.magic;  // counted all the same
  }
}

TEST_F(Decode, counts_by_group_and_reliability) {
  feed(12, multi(0, 1, 0), true);
  feed(7, be16s({1, 1}), false);
  feed(5, be16s({1, 1, 0, 0, 0}), true);  // no reference size: nothing, but counted
  feed(0x55000002, touch_body(1, 1, 0, 0, 1), false);
  feed(8, {1}, true);
  feed(0x99, {}, false);
  feed(0x55000004, {0, 1, 0, 0, 0, 0, 0, 0}, true);  // controller arrivals are not counted
  feed(3, {0, 0x41, 0}, true);                          // under its minimum: dropped, not counted
  // Index 0 counts reliable packets and index 1 unreliable ones. The pointer group gets the
  // absolute move (reliable) plus the relative move and the touch (unreliable), hence 1 and 2. The
  // mouse button lands in the other group, together with the unknown magic.
  EXPECT_EQ(counts[kPadGroup], (std::array<std::uint64_t, 2>{1, 0}));
  EXPECT_EQ(counts[kPointerGroup], (std::array<std::uint64_t, 2>{1, 2}));
  EXPECT_EQ(counts[kOtherGroup], (std::array<std::uint64_t, 2>{1, 1}));
  with_relay = false;
  EXPECT_TRUE(feed(7, be16s({1, 1})).empty());
  EXPECT_EQ(counts[kPointerGroup][0], 2u);
}

TEST_F(Decode, controller_messages_go_to_the_pads_under_the_gamepad_right) {
  feed(0x55000004, {2, 9, 0xB0, 0x00, 0, 0, 0, 0});
  // The packet announces type 9, which is stored as 0. Both rate requests carry 0x64 in their low
  // half; the removal test further down expects the same pair with 0 there.
  EXPECT_EQ(pad_events(), (std::vector<PadEvent>{pad_event::Arrival{2, 0, 0xB0}}));
  EXPECT_EQ(slots.rate_requests, (std::vector<std::uint32_t>{0x01020064, 0x02020064}));
  feed(12, multi(2, 0b0100, 0x1234, 0x0001));
  // 0x1234 from the low field and 0x0001 from the high one join to 0x00011234. Slot 2 is already
  // present and its mask bit is set, so no arrival comes before the state.
  const PadState state{0x00011234, -1, 2, -3, 4, 10, 20};
  EXPECT_EQ(pad_events(), (std::vector<PadEvent>{pad_event::State{2, state}}));
  Bytes motion{2, 2, 0, 0};
  for (float f : {1.0f, 2.0f, 3.0f}) put_f32(motion, f);
  feed(0x55000006, motion);
  EXPECT_EQ(pad_events(), (std::vector<PadEvent>{pad_event::Motion{2, 2, 1, 2, 3}}));
  Bytes touch{2, 1, 0, 0};
  wire::put_le32(touch, 5);
  for (float f : {1.7f, 0.5f, 0.0f}) put_f32(touch, f);
  feed(0x55000005, touch);
  EXPECT_EQ(pad_events(), (std::vector<PadEvent>{pad_event::Touch{2, 1, 5, 1.0f, 0.5f}}));
  feed(0x55000007, {2, 1, 80});
  EXPECT_EQ(pad_events(), (std::vector<PadEvent>{pad_event::Battery{2, 1, 80}}));
  feed(0x55000007, {7, 1, 80});
  EXPECT_EQ(slots.bad_controller_numbers, 1u);
  input.effective.gamepad = 0;
  feed(12, multi(2, 0b0100, 1));
  EXPECT_TRUE(pad_events().empty());
  // The two are the packets with magic 12, including the one refused for lack of the right;
  // arrival, motion, touch and battery messages added nothing.
  EXPECT_EQ(counts[kPadGroup][0], 2u);
}

TEST(ControllerSlotsTest, arrivals_masks_and_removals) {
  ControllerSlots s;
  EXPECT_EQ(add_controller_slot(s, 2, 2, 0x00B0), (PadEvents{pad_event::Arrival{2, 2, 0xB0}}));
  EXPECT_TRUE(s.light_capable & 0b100);
  EXPECT_TRUE(add_controller_slot(s, 2, 1, 0x0010).empty());
  EXPECT_EQ(s.rate_requests.size(), 2u);
  EXPECT_TRUE(add_controller_slot(s, 4, 1, 0).empty());
  EXPECT_EQ(s.bad_controller_numbers, 1u);
  EXPECT_EQ(std::get<pad_event::Arrival>(add_controller_slot(s, 0, 5, 0)[0]).type, 0);

  ControllerSlots m;
  add_controller_slot(m, 0, 1, 0);
  add_controller_slot(m, 1, 1, 0);
  const PadState st{1, 0, 0, 0, 0, 0, 0};
  // The mask tells which controllers are still connected, bit n for slot n. 0b0010 lacks bit 0, so
  // slot 0 is removed before the state of slot 1 is delivered.
  EXPECT_EQ(sync_controller_mask(m, 1, 0b0010, st), (PadEvents{pad_event::Removal{0}, pad_event::State{1, st}}));
  // Bit 3 is set while slot 3 is empty, so an arrival with type and capabilities 0 is produced
  // ahead of the state.
  EXPECT_EQ(sync_controller_mask(m, 3, 0b1010, st), (PadEvents{pad_event::Arrival{3, 0, 0}, pad_event::State{3, st}}));
  // The sender's own bit is off, so its state is discarded, while the rest of the mask still
  // applies and slot 1 goes.
  EXPECT_EQ(sync_controller_mask(m, 2, 0b1000, st), (PadEvents{pad_event::Removal{1}}));
  // A bad number stops the packet before its mask is used; otherwise a mask of 0 would have
  // removed slot 3.
  EXPECT_TRUE(sync_controller_mask(m, 9, 0, st).empty());
  EXPECT_EQ(m.bad_controller_numbers, 1u);

  ControllerSlots r;
  add_controller_slot(r, 2, 1, 0x30);
  r.rate_requests.clear();
  EXPECT_EQ(remove_controller_slot(r, 2), std::optional<PadEvent>(pad_event::Removal{2}));
  EXPECT_EQ(r.rate_requests, (std::vector<std::uint32_t>{0x01020000, 0x02020000}));
  EXPECT_FALSE(remove_controller_slot(r, 2).has_value());
  EXPECT_FALSE(remove_controller_slot(r, 200).has_value());
}

TEST(ControllerSlotsTest, motion_touch_battery_and_light_rules) {
  ControllerSlots s;
  add_controller_slot(s, 1, 1, 0x10);
  EXPECT_FALSE(controller_motion(s, 1, 2, 1, 1, 1).has_value());  // no gyroscope announced
  EXPECT_TRUE(controller_motion(s, 1, 1, 1, 1, 1).has_value());
  EXPECT_FALSE(controller_motion(s, 1, 1, INFINITY, 1, 1).has_value());
  EXPECT_FALSE(controller_motion(s, 0, 1, 1, 1, 1).has_value());
  EXPECT_FALSE(controller_touch(s, 1, 0, 0, std::nanf(""), 0).has_value());
  EXPECT_FALSE(controller_battery(s, 3, 0, 0).has_value());
  EXPECT_FALSE(set_slot_led(s, 1, 255, 0, 0));  // no light
  add_controller_slot(s, 0, 1, 0x80);
  // The result is true when the colour differs from the last one recorded for the slot. A fresh
  // slot counts as black, so black first is no change, while black after red is one.
  EXPECT_FALSE(set_slot_led(s, 0, 0, 0, 0));    // first colour black
  EXPECT_TRUE(set_slot_led(s, 0, 255, 0, 0));
  EXPECT_FALSE(set_slot_led(s, 0, 255, 0, 0));
  EXPECT_TRUE(set_slot_led(s, 0, 0, 0, 0));
  EXPECT_FALSE(set_slot_led(s, 7, 1, 1, 1));
  remove_controller_slot(s, 0);
  add_controller_slot(s, 0, 1, 0x80);
  EXPECT_FALSE(set_slot_led(s, 0, 0, 0, 0));  // the recorded light went with the removal
}

struct Filters : ::testing::Test {
  SessionInput in;
  std::vector<InputEvent> run(const InputEvent& e, std::chrono::nanoseconds now = 0s) {
    FilteredEvents out;
    filter_input_event(e, in, now, out);
    return {out.items.begin(), out.items.begin() + static_cast<std::ptrdiff_t>(out.count)};
  }
};

TEST_F(Filters, wheel_gathers_whole_notches) {
  in.hires_scroll = false;
  struct Step { std::int16_t v, h; Events want; };
  // What does not fill a notch of 120 is carried over, separately for each axis and with its sign.
  // -250 gives -240 and leaves -10, so -110 completes another -120. In the last run, 100 waiting
  // on the horizontal axis survives a vertical notch and needs just 20 more.
  const std::vector<std::vector<Step>> runs = {
      {{40, 0, {}}, {40, 0, {}}, {40, 0, {input::Wheel{120, 0}}}},
      {{40, 0, {}}, {-40, 0, {}}},
      {{32767, 0, {input::Wheel{32760, 0}}}},
      {{-250, 0, {input::Wheel{-240, 0}}}, {-110, 0, {input::Wheel{-120, 0}}}},
      {{0, 100, {}}, {120, 0, {input::Wheel{120, 0}}}, {0, 20, {input::Wheel{0, 120}}}},
  };
  for (const auto& steps : runs) {
    in.wheel_residue = {};
    for (const Step& s : steps) EXPECT_EQ(run(input::Wheel{s.v, s.h}), s.want) << s.v << "," << s.h;
  }
  in.wheel_residue = {};
  run(input::Wheel{32767, 0});
  // 32767 = 273 * 120 + 7, so 32760 was sent and 7 stays behind.
  EXPECT_EQ(in.wheel_residue[0], 7);
  in.hires_scroll = true;
  EXPECT_EQ(run(input::Wheel{40, 0}), (Events{input::Wheel{40, 0}}));
}

input::TouchEvent finger(std::uint8_t kind, std::uint32_t id, std::int32_t x) {
  input::TouchEvent t;
  t.kind = kind;
  t.pointer_id = id;
  t.x = x;
  return t;
}
input::PenEvent pen(std::uint8_t kind, std::uint8_t buttons, std::int32_t x) {
  input::PenEvent p;
  p.kind = kind;
  p.buttons = buttons;
  p.x = x;
  return p;
}

TEST_F(Filters, touch_and_pen_drive_the_mouse) {
  in.native_pen_touch = false;
  const input::MouseButton left_down{MouseButtonId::Left, true}, left_up{MouseButtonId::Left, false};
  EXPECT_EQ(run(finger(pk::kHover, 1, 5)), (Events{input::PixelMove{5, 0}}));
  // The move comes before the press, so the click lands where the finger touched. Finger 1 then
  // owns the mouse until it lifts, which keeps a second finger or the pen from pulling the pointer
  // away.
  EXPECT_EQ(run(finger(pk::kDown, 1, 10)), (Events{input::PixelMove{10, 0}, left_down}));
  EXPECT_TRUE(run(finger(pk::kDown, 2, 99)).empty());  // a second finger is ignored
  EXPECT_TRUE(run(finger(pk::kMove, 2, 99)).empty());
  EXPECT_TRUE(run(pen(pk::kHover, 0, 50)).empty());     // so is the pen during a finger drag
  EXPECT_EQ(run(finger(pk::kMove, 1, 11)), (Events{input::PixelMove{11, 0}}));
  EXPECT_EQ(run(finger(pk::kUp, 1, 12)), (Events{input::PixelMove{12, 0}, left_up}));
  EXPECT_TRUE(in.mouse_buttons_held.empty());
  run(finger(pk::kDown, 4, 1));
  // A cancelled touch releases the button without moving the pointer, whereas a normal lift moves
  // first.
  EXPECT_EQ(run(finger(pk::kCancel, 4, 1)), (Events{left_up}));

  const input::MouseButton right_down{MouseButtonId::Right, true}, right_up{MouseButtonId::Right, false};
  // The pen button held at contact selects the right mouse button, and the choice lasts until
  // release: the later events carry no pen button, yet the lift sends right_up and not left_up.
  EXPECT_EQ(run(pen(pk::kDown, 0x01, 30)), (Events{input::PixelMove{30, 0}, right_down}));
  EXPECT_EQ(run(pen(pk::kMove, 0, 31)), (Events{input::PixelMove{31, 0}}));
  EXPECT_TRUE(run(pen(pk::kButtonsOnly, 0, 31)).empty());
  EXPECT_EQ(run(pen(pk::kUp, 0, 32)), (Events{input::PixelMove{32, 0}, right_up}));
  run(pen(pk::kDown, 0, 30));
  EXPECT_EQ(run(finger(pk::kCancelAll, 9, 0)), (Events{left_up}));  // a finger's cancel-all frees the pen's button
  run(pen(pk::kDown, 0, 30));
  EXPECT_EQ(run(pen(pk::kHoverLeave, 0, 30)), (Events{left_up}));
  EXPECT_EQ(in.touch_mouse, TouchMouseState::Idle);
  in.native_pen_touch = true;
  EXPECT_EQ(run(finger(pk::kDown, 1, 10)), (Events{finger(pk::kDown, 1, 10)}));
}

TEST_F(Filters, held_keys_buttons_and_the_repeat_candidate) {
  in.repeat = KeyRepeatTiming{500ms, 33ms};
  const input::KeyByVirtualKey a_down{true, 0x41}, a_up{false, 0x41}, shift_down{true, 0x10}, shift_up{false, 0x10};
  EXPECT_EQ(run(a_down, 10s), (Events{a_down}));
  EXPECT_TRUE(run(a_down, 11s).empty());  // a second key-down of a held key
  // The swallowed key-down at 11 s does not push the deadline, which stays at 10.5 s, counted from
  // the first press.
  EXPECT_EQ(*in.repeat_deadline, 10s + 500ms);
  run(shift_down);
  run(shift_up);
  // Pressing and releasing Shift in between leaves A as the key to repeat.
  EXPECT_EQ(in.held_key, std::optional<InputEvent>(a_down));
  EXPECT_EQ(in.held, (Events{a_down}));
  EXPECT_EQ(run(a_up), (Events{a_up}));
  EXPECT_FALSE(in.held_key.has_value());
  EXPECT_EQ(run(a_up), (Events{a_up}));  // always sent
  // By position and by virtual key are the same key.
  run(input::KeyByPosition{true, 0x42});
  EXPECT_TRUE(run(input::KeyByVirtualKey{true, 0x42}).empty());
  const input::MouseButton x1_up{MouseButtonId::X1, false};
  EXPECT_EQ(run(x1_up), (Events{x1_up}));
  run(input::MouseButton{MouseButtonId::Right, true});
  run(input::MouseButton{MouseButtonId::Right, true});
  EXPECT_EQ(in.mouse_buttons_held, std::vector<MouseButtonId>{MouseButtonId::Right});
}

}  // namespace
}  // namespace quorblend::host

namespace quorblend::host {
namespace {

// Loss-recovery requests through the control handling: ranges merge until the video thread takes
// them, and the keyframe request keeps the instant of the first one not yet served.
TEST(ControlRequests, invalidation_ranges_merge_and_the_first_keyframe_instant_stays) {
  SessionState s;
  s.video = std::make_shared<VideoControl>();
  auto invalidation = [](std::uint32_t first, std::uint32_t last) {
    Bytes p;
    wire::put_le32(p, first);
    wire::put_le32(p, 0);
    wire::put_le32(p, last);
    wire::put_le32(p, 0);
    return build_control_message(control_type::kRefInvalidation, p);
  };
  handle_control_packet(s, invalidation(5, 9), 1s);
  handle_control_packet(s, invalidation(3, 7), 2s);
  EXPECT_TRUE(s.video->invalidation_pending);
  // Ranges 5-9 and 3-7 merge into the smallest first and the largest last, 3-9.
  EXPECT_EQ((std::pair{s.video->invalidation_first, s.video->invalidation_last}), (std::pair{3u, 9u}));
  EXPECT_EQ(s.ref_invalidations, 2u);
  handle_control_packet(s, build_control_message(control_type::kIdrRequest, {}), 5s);
  handle_control_packet(s, build_control_message(control_type::kIdrRequest, {}), 6s);
  EXPECT_EQ(s.video->first_keyframe_request, std::optional<std::chrono::nanoseconds>(5s));
  EXPECT_TRUE(s.video->keyframe_wanted);
  EXPECT_EQ(s.idr_requests, 2u);
  // An input message with a size that is one short produces nothing and counts nothing.
  Bytes bad;
  // Magic and body take 4 + 4 = 8 bytes, while the prefix says 7.
  wire::put_be32(bad, 7);
  wire::put_le32(bad, 3);
  bad.insert(bad.end(), {0, 0x41, 0, 0});
  handle_control_packet(s, build_control_message(control_type::kInput, bad), 7s);
  EXPECT_EQ(s.input_counts, InputCounts{});
}

// What each kind of rejected packet counts, and which messages count as seen.
TEST(ControlRequests, counters_and_message_seen_by_kind_of_packet) {
  SessionState s;
  s.cipher = make_control_cipher(ControlKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  // A second cipher object plays the client and is built from the same key; the test itself picks
  // the sequence number of each packet.
  ControlCipher client = make_control_cipher(s.cipher->key);
  const auto text = [](std::string_view t) { return std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()); };
  struct Case {
    const char* what;
    Bytes message;
    bool seen;
  };
  // seen is true when the inner message is well formed and long enough for its type, even if its
  // content is refused or the type is unknown. The 3-byte case cannot hold a two-byte type and a
  // two-byte length; the one after it declares 5 bytes and carries 1.
  const Case cases[] = {
      {"display request in capitals", build_control_message(control_type::kDisplayRequest, text("0123456789ABCDEF")), true},
      {"display request of 15 digits", build_control_message(control_type::kDisplayRequest, text("0123456789abcde")), true},
      {"command in capitals", build_control_message(control_type::kPcCommandRequest, text("Abc")), true},
      {"empty command", build_control_message(control_type::kPcCommandRequest, {}), true},
      {"unknown type", build_control_message(0x9999, {}), true},
      {"inner message of 3 bytes", Bytes{0x00, 0x02, 0x00}, false},
      {"declared length past the end", Bytes{0x00, 0x02, 0x05, 0x00, 0x01}, false},
      {"invalidation too short", build_control_message(control_type::kRefInvalidation, Bytes(11, 0)), false},
      {"0x0350 too short", build_control_message(control_type::kValue0350, Bytes(3, 0)), false},
      {"0x5502 too short", build_control_message(control_type::kLedColour, Bytes(15, 0)), false},
  };
  std::uint32_t sequence = 1;
  for (const Case& c : cases) {
    s.message_flag = false;
    handle_control_packet(s, seal_as_client(client, sequence++, c.message), 1s);
    EXPECT_EQ(s.message_flag, c.seen) << c.what;
    // The seal is valid in each case and the sequence is new, so a malformed inner message counts
    // neither as a bad packet nor as a replay.
    EXPECT_EQ(std::pair(s.bad_packets, s.replayed_packets), (std::pair<std::uint64_t, std::uint64_t>(0, 0))) << c.what;
  }
  EXPECT_FALSE(s.requested_display_id.has_value());
  EXPECT_FALSE(s.requested_command_id.has_value());
  // A genuine packet again is a replay; a forged one with an old sequence is a bad packet.
  const Bytes ping = build_control_message(control_type::kPing, {});
  // Sequence 3 was already used by the third case, so this packet opens correctly and is then
  // recognised as a repeat.
  handle_control_packet(s, seal_as_client(client, 3, ping), 2s);
  EXPECT_EQ(s.replayed_packets, 1u);
  Bytes forged = seal_as_client(client, 4, ping);
  forged.back() ^= 0x01;
  handle_control_packet(s, forged, 3s);
  // Sequence 4 is old as well, but the flipped bit breaks authentication, and that outcome takes
  // precedence over the replay check: the bad count rises and the replay count stays at 1.
  EXPECT_EQ(std::pair(s.bad_packets, s.replayed_packets), (std::pair<std::uint64_t, std::uint64_t>(1, 1)));
}

}  // namespace
}  // namespace quorblend::host
