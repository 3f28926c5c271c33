/*
 * Checks how an Injector turns touch and pen events into the pointer reports the simulated system
 * receives. Touch keeps a table of contacts, and each injected frame is built from the whole
 * table, so one finger's event also repeats the others; pen reports depend on the last accepted
 * PenState. Initialisation failures, two threads injecting at once and the release at session end
 * are covered too. The record builders touch_pointer_for and pen_pointer_for are also tested on
 * their own.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "stream_input/injector.hpp"
#include "stream_input/sim/sim_input.hpp"

namespace quorblend::input {
namespace {

using namespace pointer_flag;
namespace k = pointer_kind;

// In Windows' pointer flags 0x2 means in range and 0x4 in contact, so down and update carry both
// and an up neither; a cancel is an up with 0x8000 added.
constexpr std::uint32_t kDownFlags = 0x10006, kUpdateFlags = 0x20006, kUpFlags = 0x40000, kCancelFlags = 0x48000;

TouchEvent touch(std::uint8_t kind, std::uint32_t id, std::int32_t x = 10, std::int32_t y = 20) {
  TouchEvent t;
  t.kind = kind;
  t.pointer_id = id;
  t.x = x;
  t.y = y;
  t.pressure = 512;
  return t;
}

struct TouchFixture : ::testing::Test {
  sim::SimInputSystem pc;
  Injector injector{pc};
  std::vector<TouchPointer> last_frame() {
    std::lock_guard lock(pc.mutex);
    // Gives an empty vector before the first frame, so check the size before indexing.
    return pc.touch_frames.empty() ? std::vector<TouchPointer>{} : pc.touch_frames.back();
  }
  std::size_t frames() {
    std::lock_guard lock(pc.mutex);
    return pc.touch_frames.size();
  }
};

TEST_F(TouchFixture, fingers_take_the_lowest_free_slot_and_every_frame_carries_all) {
  injector.inject_input(touch(k::kDown, 7, 100, 100));
  injector.inject_input(touch(k::kDown, 3, 200, 200));
  auto f = last_frame();
  ASSERT_EQ(f.size(), 2u);
  // The injected id is the slot, not the phone's id: finger 7 came first and has slot 0. Its down
  // went out in the earlier frame, so here it is only an update.
  EXPECT_EQ(f[0].pointer_id, 0u);
  EXPECT_EQ(f[0].pointer_flags, kUpdateFlags);
  EXPECT_EQ(f[1].pointer_id, 1u);
  EXPECT_EQ(f[1].pointer_flags, kDownFlags);
  // Moving finger 3: both contacts, 7 where it was.
  injector.inject_input(touch(k::kMove, 3, 250, 260));
  f = last_frame();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ((std::pair{f[0].x, f[0].pointer_flags}), (std::pair{100, kUpdateFlags}));
  EXPECT_EQ((std::tuple{f[1].x, f[1].y, f[1].pointer_flags}), (std::tuple{250, 260, kUpdateFlags}));
  // Finger 7 lifts; a new finger takes slot 0 again.
  injector.inject_input(touch(k::kUp, 7));
  // The lifted finger still appears in this one frame, with the up flag; its slot is free
  // afterwards.
  EXPECT_EQ(last_frame()[0].pointer_flags, kUpFlags);
  injector.inject_input(touch(k::kDown, 9));
  const auto contacts = injector.contacts();
  ASSERT_EQ(contacts.size(), 2u);
  // The table keeps order of arrival, not of slots: finger 9 reuses slot 0 but stands behind
  // finger 3, and frames follow the same order.
  EXPECT_EQ(contacts[1].pointer_id, 9u);
  EXPECT_EQ(contacts[1].slot, 0u);
  // A second down of a finger that is down moves it.
  injector.inject_input(touch(k::kDown, 9, 1, 1));
  EXPECT_EQ(last_frame()[1].pointer_flags, kUpdateFlags);
  // Unknown ids and hover-type events inject nothing.
  const auto before = frames();
  injector.inject_input(touch(k::kUp, 42));
  injector.inject_input(touch(k::kMove, 42));
  injector.inject_input(touch(k::kHover, 3));
  injector.inject_input(touch(k::kButtonsOnly, 3));
  EXPECT_EQ(frames(), before);
}

TEST_F(TouchFixture, cancel_all_lifts_every_contact_in_one_frame) {
  for (std::uint32_t id : {1u, 2u, 3u}) injector.inject_input(touch(k::kDown, id));
  // No finger has id 0, so the id plays no part in a cancel-all.
  injector.inject_input(touch(k::kCancelAll, 0));
  const auto f = last_frame();
  ASSERT_EQ(f.size(), 3u);
  for (const auto& p : f) EXPECT_EQ(p.pointer_flags, kCancelFlags);
  EXPECT_TRUE(injector.contacts().empty());
  const auto before = frames();
  injector.inject_input(touch(k::kCancelAll, 0));
  EXPECT_EQ(frames(), before);  // an empty table injects nothing
}

TEST_F(TouchFixture, an_eleventh_finger_waits_for_a_free_slot) {
  // Ten fingers fill all the slots, so the next down produces no frame.
  for (std::uint32_t id = 0; id < 10; ++id) injector.inject_input(touch(k::kDown, 100 + id));
  const auto before = frames();
  injector.inject_input(touch(k::kDown, 999));
  EXPECT_EQ(frames(), before);
  injector.inject_input(touch(k::kUp, 104));
  injector.inject_input(touch(k::kDown, 999));
  // Finger 104 was the fifth to arrive and had slot 4. The new contact joins the end of the table,
  // which is why back() finds it.
  EXPECT_EQ(injector.contacts().back().slot, 4u);
}

TEST(TouchRecord, contact_area_orientation_and_pressure) {
  struct Case { std::uint16_t major, minor, orientation, pressure; std::int32_t hw, hh; std::uint32_t mask, orient, press; };
  // Half the width is major / 2 and half the height is half the larger of major and minor, each at
  // least 1; without any size both are 2. So 9 by 30 gives 4 and 15, and 40 by 10 gives 20 and 20.
  // Orientation wraps at 360 (400 becomes 40) and 0xFFFF means none, while pressure is capped at
  // 1024 and 0 leaves its mask bit out.
  const Case cases[] = {
      {0, 0, 0xFFFF, 0, 2, 2, 0, 0, 0},
      {9, 30, 400, 2000, 4, 15, kTouchMaskContactArea | kTouchMaskOrientation | kTouchMaskPressure, 40, 1024},
      {1, 0, 0xFFFF, 1, 1, 1, kTouchMaskContactArea | kTouchMaskPressure, 0, 1},
      {40, 10, 90, 0, 20, 20, kTouchMaskContactArea | kTouchMaskOrientation, 90, 0},
  };
  for (const Case& c : cases) {
    TouchContact t{5, 100, 200, c.pressure, c.orientation, c.major, c.minor, 3, k::kMove};
    const TouchPointer p = touch_pointer_for(t);
    EXPECT_EQ(p.pointer_id, 3u);
    EXPECT_EQ((std::tuple{p.left, p.top, p.right, p.bottom}), (std::tuple{100 - c.hw, 200 - c.hh, 100 + c.hw, 200 + c.hh}));
    EXPECT_EQ(p.touch_mask, c.mask);
    EXPECT_EQ(p.orientation, c.orient);
    EXPECT_EQ(p.pressure, c.press);
  }
  // States 4 and 6 both end the contact as cancelled, and 9 shows that a state without its own
  // case is sent as an update.
  for (auto [state, flags] : {std::pair<std::uint8_t, std::uint32_t>{1, kDownFlags}, {2, kUpFlags}, {3, kUpdateFlags},
                              {4, kCancelFlags}, {5, kUpdateFlags}, {6, kCancelFlags}, {9, kUpdateFlags}}) {
    TouchContact t;
    t.state = state;
    EXPECT_EQ(touch_pointer_for(t).pointer_flags, flags) << int(state);
  }
}

TEST(TouchReadiness, a_failed_initialisation_drops_touch_for_good) {
  sim::SimInputSystem pc;
  pc.touch_init_fails = true;
  Injector injector(pc);
  injector.inject_input(touch(k::kDown, 1));
  injector.inject_input(touch(k::kDown, 2));
  EXPECT_TRUE(pc.touch_frames.empty());
  // Two downs but one attempt: the failure is remembered and not retried.
  EXPECT_EQ(pc.touch_inits, 1);
  // Only touch was made to fail, so the capability needs touch as well as the pen.
  EXPECT_EQ(injector.pen_touch_capability(), 0u);
}

TEST(TouchOrder, frames_from_two_sources_reach_windows_in_table_order) {
  // Two threads drive their own fingers; every frame Windows gets must show each finger at a position
  // no older than in the frame before it, which only holds when frames are injected in table order.
  sim::SimInputSystem pc;
  Injector injector(pc);
  // Each finger's x only grows, from 0 to 301, so a smaller x in a later frame means that frames
  // were swapped.
  auto drive = [&](std::uint32_t id) {
    injector.inject_input(touch(k::kDown, id, 0, 0));
    for (int i = 1; i <= 300; ++i) injector.inject_input(touch(k::kMove, id, i, 0));
    injector.inject_input(touch(k::kUp, id, 301, 0));
  };
  std::thread a(drive, 1), b(drive, 2);
  a.join();
  b.join();
  std::map<std::uint32_t, std::int32_t> seen;
  // Read without the lock, which is fine only because both threads have been joined.
  for (const auto& frame : pc.touch_frames) {
    for (const auto& p : frame) {
      auto [it, fresh] = seen.try_emplace(p.pointer_id, p.x);
      if (!fresh) {
        EXPECT_GE(p.x, it->second);
        it->second = p.x;
      }
      // Slots are reused: if one thread finishes before the other starts, the second finger takes
      // the same slot at x 0, which would look like a step back unless the old position is
      // forgotten.
      if (p.pointer_flags == kUpFlags) seen.erase(p.pointer_id);
    }
  }
}

TEST(PenReport, flags_masks_and_tilt) {
  const PenState none;
  auto p = pen_pointer_for(k::kHover, false, 0, 5, 6, 0, 90, 45, none);
  EXPECT_EQ(p.pointer_flags, 0x20002u);
  // Rotation 90 puts the whole tilt on x. Below, the unknown rotation 0xFFFF leaves it on positive
  // y, and 180 turns y negative.
  EXPECT_EQ((std::pair{p.tilt_x, p.tilt_y}), (std::pair{45, 0}));
  EXPECT_EQ(p.pen_mask, kPenMaskTiltX | kPenMaskTiltY);
  p = pen_pointer_for(k::kDown, false, 0x01, 5, 6, 2000, 0xFFFF, 90, none);
  // Button bit 0x01 shows up twice, as 0x20 in the pointer flags and as the barrel bit in the pen
  // flags.
  EXPECT_EQ(p.pointer_flags, 0x10006u | 0x20u);
  EXPECT_EQ(p.pen_flags, kPenBarrel);
  EXPECT_EQ(p.pressure, 1024u);
  EXPECT_EQ(p.tilt_y, 89);  // 90 is taken as 89
  EXPECT_EQ(p.pen_mask, kPenMaskPressure | kPenMaskTiltX | kPenMaskTiltY);
  p = pen_pointer_for(k::kUp, true, 0x02, 0, 0, 0, 0xFFFF, 0xFF, none);
  // Unlike a finger's up, a pen's up stays in range (0x2), since a lifted pen can go on hovering.
  EXPECT_EQ(p.pointer_flags, 0x40002u | 0x40u);
  EXPECT_EQ(p.pen_flags, kPenInverted | kPenEraser);
  EXPECT_EQ((std::tuple{p.pen_mask, p.tilt_x, p.tilt_y}), (std::tuple{0u, 0, 0}));
  for (std::uint8_t kind : {k::kCancel, k::kHoverLeave, k::kCancelAll}) {
    // An update that is neither in range nor in contact, which takes the pen away altogether.
    EXPECT_EQ(pen_pointer_for(kind, false, 0, 0, 0, 0, 0, 0xFF, none).pointer_flags, 0x20000u);
  }
  // A buttons-only report says nothing about contact, so range and contact come from the previous
  // state: both set gives 0x20006, none gives 0x20000.
  EXPECT_EQ(pen_pointer_for(k::kButtonsOnly, false, 0, 0, 0, 0, 0, 0xFF, PenState{true, true, 0, 0, 0}).pointer_flags, 0x20006u);
  EXPECT_EQ(pen_pointer_for(k::kButtonsOnly, false, 0, 0, 0, 0, 0, 0xFF, none).pointer_flags, 0x20000u);
  p = pen_pointer_for(k::kMove, false, 0, 0, 0, 0, 180, 30, none);
  EXPECT_EQ((std::pair{p.tilt_x, p.tilt_y}), (std::pair{0, -30}));
}

TEST(PenInjection, state_follows_accepted_reports_and_session_end_lifts_the_pen) {
  sim::SimInputSystem pc;
  Injector injector(pc);
  injector.inject_input(PenEvent{k::kDown, 0, 0xFF, false, 300, 0xFFFF, 40, 50});
  EXPECT_EQ(injector.pen_state(), (PenState{true, true, 0, 40, 50}));
  pc.refuse_pen = true;
  // Carries a new position, 41 and 51, so the check below would notice a refused report leaking
  // into the state.
  injector.inject_input(PenEvent{k::kUp, 0, 0xFF, false, 0, 0xFFFF, 41, 51});
  EXPECT_EQ(injector.pen_state(), (PenState{true, true, 0, 40, 50}));  // refused: unchanged
  pc.refuse_pen = false;
  // A buttons-only report after the down keeps the contact.
  injector.inject_input(PenEvent{k::kButtonsOnly, 1, 0xFF, false, 0, 0xFFFF, 40, 50});
  EXPECT_EQ(pc.pen_reports.back().pointer_flags, 0x20006u | 0x20u);
  EXPECT_TRUE(injector.release_pen());
  EXPECT_EQ(pc.pen_reports.back().pointer_flags, 0x20000u);
  // The closing report reuses the last accepted position, because no event supplies one.
  EXPECT_EQ((std::pair{pc.pen_reports.back().x, pc.pen_reports.back().y}), (std::pair{40, 50}));
  EXPECT_EQ(injector.pen_state(), PenState{});
  // The state was reset by the first release, so there is no pen left to lift.
  EXPECT_FALSE(injector.release_pen());
  // One device serves all the reports, including those after the refusal.
  EXPECT_EQ(pc.pen_devices, 1);
}

TEST(PenInjection, no_device_means_no_pen_and_no_capability) {
  sim::SimInputSystem pc;
  pc.pen_device_fails = true;
  Injector injector(pc);
  injector.inject_input(PenEvent{k::kDown, 0, 0xFF, false, 300, 0xFFFF, 40, 50});
  EXPECT_TRUE(pc.pen_reports.empty());
  // Touch was not made to fail here, so a missing pen alone also brings the capability to 0; with
  // both working it is 1.
  EXPECT_EQ(injector.pen_touch_capability(), 0u);
  sim::SimInputSystem good;
  Injector both(good);
  EXPECT_EQ(both.pen_touch_capability(), 1u);
}

TEST_F(TouchFixture, session_end_lifts_every_contact) {
  injector.inject_input(touch(k::kDown, 1));
  injector.inject_input(touch(k::kDown, 2));
  // Returns how many contacts were lifted, all in one frame of cancels; a second call finds the
  // table empty and returns 0.
  EXPECT_EQ(injector.release_touch(), 2u);
  const auto f = last_frame();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].pointer_flags, kCancelFlags);
  EXPECT_EQ(injector.release_touch(), 0u);
}

}  // namespace
}  // namespace quorblend::input
