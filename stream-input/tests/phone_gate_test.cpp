/*
 * Checks how PhoneInputGate orders and queues events from the phone. Each admitted event updates
 * the newest sequence number and the late count, then is queued, except that relative moves are
 * summed until another kind of event flushes them ahead of itself.
 */
#include <gtest/gtest.h>

#include "stream_input/phone_gate.hpp"

namespace quorblend::input {
namespace {

TEST(PhoneGate, sequence_order_with_the_250_behind_rule) {
  struct Step { std::uint16_t seq; bool in_order; std::uint16_t newest; };
  struct Case { std::vector<Step> steps; };
  // After 300, number 49 is 251 behind and late, while 50 is exactly 250 behind and still in
  // order. Numbers wrap at 16 bits, so 4 is newer than 65535.
  const Case cases[] = {
      {{{10, true, 10}, {5, true, 10}, {10, true, 10}}},
      {{{300, true, 300}, {49, false, 300}, {50, true, 300}}},
      {{{65535, true, 65535}, {4, true, 4}}},
      {{{3, true, 3}, {65535, true, 3}}},
      {{{1000, true, 1000}, {1300, true, 1300}}},
  };
  for (const Case& c : cases) {
    PhoneInputGate gate;
    std::uint64_t late = 0;
    for (const Step& s : c.steps) {
      EXPECT_EQ(admit_input_event(gate, KeyByVirtualKey{true, 0x41}, s.seq), s.in_order) << s.seq;
      EXPECT_EQ(gate.newest, s.newest);
      if (!s.in_order) ++late;
    }
    EXPECT_EQ(gate.late_events, late);
    EXPECT_EQ(gate.queue.size(), c.steps.size());  // late events are still queued
  }
}

TEST(PhoneGate, relative_moves_merge_until_another_event) {
  PhoneInputGate gate;
  admit_input_event(gate, RelativeMove{1, 2}, 1);
  admit_input_event(gate, RelativeMove{4, 5}, 2);
  EXPECT_TRUE(gate.queue.empty());
  admit_input_event(gate, MouseButton{MouseButtonId::Left, true}, 3);
  EXPECT_EQ(gate.queue, (std::vector<InputEvent>{RelativeMove{5, 7}, MouseButton{MouseButtonId::Left, true}}));
  EXPECT_EQ(gate.merged_moves, 1u);
  EXPECT_FALSE(gate.move_pending);

  PhoneInputGate zero;
  admit_input_event(zero, RelativeMove{3, 0}, 1);
  admit_input_event(zero, RelativeMove{-3, 0}, 2);
  admit_input_event(zero, KeyByVirtualKey{true, 0x41}, 3);
  // The moves cancel out to zero, so no move is queued before the key.
  EXPECT_EQ(zero.queue, (std::vector<InputEvent>{KeyByVirtualKey{true, 0x41}}));
  EXPECT_FALSE(zero.move_pending);

  PhoneInputGate wrap;
  admit_input_event(wrap, RelativeMove{0x7FFFFFFF, 0}, 1);
  admit_input_event(wrap, RelativeMove{1, 0}, 2);
  // The sum wraps instead of overflowing a signed integer, which would be undefined behaviour.
  EXPECT_EQ(wrap.pending_dx, std::numeric_limits<std::int32_t>::min());
}

}  // namespace
}  // namespace quorblend::input
