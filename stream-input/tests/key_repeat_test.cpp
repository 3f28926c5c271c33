#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "stream_input/key_repeat.hpp"
#include "stream_input/sim/sim_input.hpp"
#include "qbtest/wait.hpp"

namespace quorblend::input {
namespace {

using namespace std::chrono_literals;

TEST(KeyRepeatTiming, follows_the_keyboard_settings) {
  struct Case { std::optional<std::uint32_t> delay, speed; std::chrono::milliseconds want_delay; std::int64_t want_ns; };
  const Case cases[] = {
      {0, 31, 250ms, 33'333'333}, {3, 0, 1000ms, 400'000'000}, {7, 40, 1000ms, 33'333'333},
      {1, 15, 500ms, static_cast<std::int64_t>(1e9 / (15 * 27.5 / 31 + 2.5))},
      {std::nullopt, 31, 500ms, 33'000'000}, {2, std::nullopt, 500ms, 33'000'000},
  };
  for (const Case& c : cases) {
    const auto t = key_repeat_timing_from(c.delay, c.speed);
    EXPECT_EQ(t.delay, c.want_delay);
    EXPECT_EQ(t.interval.count(), c.want_ns);
  }
  sim::SimInputSystem pc;
  pc.delay_setting = 0;
  pc.speed_setting = 31;
  EXPECT_EQ(read_key_repeat_timing(pc).delay, 250ms);
}

struct RepeatFixture : ::testing::Test {
  sim::SimInputSystem pc;
  Injector injector{pc};
  KeyRepeatState state;
  KeyRepeatTiming timing{500ms, 33ms};
  // Ticks every 10 ms from `from` to `to` (virtual clock); the instants of the repeats.
  std::vector<std::chrono::milliseconds> run(std::chrono::milliseconds from, std::chrono::milliseconds to) {
    std::vector<std::chrono::milliseconds> at;
    for (auto t = from; t <= to; t += 10ms) {
      if (key_repeat_tick(state, timing, injector, t)) at.push_back(t);
    }
    return at;
  }
  void key(std::uint16_t vk, bool down, std::chrono::milliseconds at) {
    inject_key_for_repeat(state, injector, KeyByVirtualKey{down, vk}, at);
  }
  std::vector<std::uint16_t> repeated_scans() {
    std::vector<std::uint16_t> out;
    for (const auto& r : pc.all_records()) out.push_back(r.scan);
    return out;
  }
};

TEST_F(RepeatFixture, a_held_key_repeats_after_the_delay_then_at_the_interval) {
  key(0x41, true, 3ms);
  const auto at = run(10ms, 603ms);
  ASSERT_FALSE(at.empty());
  EXPECT_GE(at[0], 503ms);
  EXPECT_LE(at[0], 513ms);
  // The first and about three more within 600 ms of holding (the 10 ms tick rounds each one up).
  EXPECT_GE(at.size(), 3u);
  EXPECT_LE(at.size(), 4u);
  key(0x41, false, 610ms);
  EXPECT_TRUE(run(620ms, 2000ms).empty());
}

TEST_F(RepeatFixture, modifiers_do_not_take_over_and_the_last_key_wins) {
  key(0x41, true, 0ms);
  key(0x10, true, 100ms);  // Shift
  key(0x10, false, 200ms);
  EXPECT_FALSE(run(500ms, 520ms).empty());
  EXPECT_EQ(state.held_key, 0x41);
  key(0x42, true, 600ms);
  key(0x41, false, 700ms);  // releasing A changes nothing
  pc.clear();
  const auto at = run(1100ms, 1200ms);
  EXPECT_FALSE(at.empty());
  for (auto scan : repeated_scans()) EXPECT_EQ(scan, 0x30);  // B's scan code
  key(0x42, false, 1210ms);
  EXPECT_TRUE(run(1220ms, 2000ms).empty());
  // A key-up with nothing held is ignored.
  note_key_for_repeat(state, 0x43, false, 2000ms);
  EXPECT_FALSE(state.since.has_value());
}

TEST_F(RepeatFixture, falling_behind_catches_up_one_repeat_per_tick) {
  key(0x41, true, 0ms);
  EXPECT_TRUE(key_repeat_tick(state, timing, injector, 900ms));
  EXPECT_EQ(*state.since, 33ms);
  EXPECT_TRUE(key_repeat_tick(state, timing, injector, 910ms));
  EXPECT_EQ(*state.since, 66ms);
}

// A repeat that comes due while the phone link is injecting the key-up must not land after it: the
// key-up's injection is held inside SendInput while the repeat thread ticks.
TEST_F(RepeatFixture, a_repeat_racing_the_key_up_never_leaves_the_key_down) {
  key(0x41, true, 0ms);
  std::mutex m;
  std::condition_variable cv;
  bool in_key_up = false, release = false;
  {
    std::lock_guard lock(pc.mutex);
    pc.on_send = [&](std::span<const InputRecord> records) {
      if (records.empty() || !(records[0].flags & input_flag::kKeyUp)) return;
      std::unique_lock l(m);
      in_key_up = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    };
  }
  std::thread up([&] { key(0x41, false, 600ms); });
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return in_key_up; });
  }
  // The repeat is due (600 ms held); it ticks while the key-up sits in SendInput.
  auto tick = std::async(std::launch::async, [&] { return key_repeat_tick(state, timing, injector, 600ms); });
  EXPECT_EQ(tick.wait_for(100ms), std::future_status::timeout);  // it waits for the key-up's lock
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  up.join();
  EXPECT_FALSE(tick.get());
  const auto records = pc.all_records();
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(records.back().flags & input_flag::kKeyUp);
}

TEST(KeyRepeatThread, repeats_on_its_own_and_stops) {
  sim::SimInputSystem pc;
  Injector injector(pc);
  platform::ManualSteadyClock clock;
  KeyRepeat repeat(injector, KeyRepeatTiming{250ms, 33ms}, clock);
  inject_key_for_repeat(repeat.state(), injector, KeyByVirtualKey{true, 0x44}, clock.now());
  clock.advance(300ms);
  qbtest::wait_until([&] { return pc.all_records().size() >= 2; });
  EXPECT_GE(pc.all_records().size(), 2u);
  repeat.stop();
}

// Between keys the thread sleeps; a key released and a new one pressed later still repeat, and a
// thread that never saw a key stops at once.
TEST(KeyRepeatThread, sleeps_between_keys_and_wakes_for_the_next_one) {
  sim::SimInputSystem pc;
  Injector injector(pc);
  platform::ManualSteadyClock clock;
  {
    KeyRepeat idle(injector, KeyRepeatTiming{250ms, 33ms}, clock);
  }
  KeyRepeat repeat(injector, KeyRepeatTiming{250ms, 33ms}, clock);
  inject_key_for_repeat(repeat.state(), injector, KeyByVirtualKey{true, 0x44}, clock.now());
  inject_key_for_repeat(repeat.state(), injector, KeyByVirtualKey{false, 0x44}, clock.now());
  clock.advance(1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pc.all_records().size(), 2u);  // released before its delay: no repeat
  inject_key_for_repeat(repeat.state(), injector, KeyByVirtualKey{true, 0x45}, clock.now());
  clock.advance(300ms);
  qbtest::wait_until([&] { return pc.all_records().size() >= 4; });
  EXPECT_GE(pc.all_records().size(), 4u);
  repeat.stop();
}

}  // namespace
}  // namespace quorblend::input
