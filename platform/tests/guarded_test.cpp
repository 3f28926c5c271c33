/*
 * Checks a value kept behind a lock that becomes poisoned when a holder leaves by an exception.
 * From then on copy, replace and with refuse, while lock still gives access and reports the state.
 * The tests separate a holder's own failure from an unrelated exception already in flight, follow
 * a guard out of the scope that took it, and count increments from several threads.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/guarded.hpp"

namespace quorblend::platform {
namespace {

TEST(Guarded, copy_replace_and_with_on_a_sound_slot) {
  Guarded<std::string> slot(std::string("a"));
  EXPECT_EQ(slot.copy(), "a");
  EXPECT_TRUE(slot.replace("b"));
  // The callable's result comes back through with; for one that returns nothing, the result only
  // tells whether it ran.
  EXPECT_EQ(slot.with([](std::string& s) { return s.size(); }), 1u);
  EXPECT_TRUE(slot.with([](std::string& s) { s += "c"; }));
  EXPECT_EQ(slot.copy(), "bc");
  EXPECT_FALSE(slot.poisoned());
}

TEST(Guarded, a_holder_that_throws_poisons_the_slot_for_good) {
  Guarded<std::string> slot(std::string("a"));
  EXPECT_THROW(slot.with([](std::string& s) {
    // The change made before the throw is not rolled back, and this half-done value is what the
    // poison mark warns about.
    s = "half";
    throw std::runtime_error("holder failed");
  }),
               std::runtime_error);
  EXPECT_TRUE(slot.poisoned());
  EXPECT_EQ(slot.copy(), std::nullopt);
  EXPECT_FALSE(slot.replace("z"));
  EXPECT_FALSE(slot.with([](std::string&) {}));
  // The lock itself is still usable and the value is reachable for whoever goes on regardless.
  auto guard = slot.lock();
  EXPECT_TRUE(guard.poisoned());
  EXPECT_EQ(*guard, "half");
}

TEST(Guarded, a_guard_taken_during_unwinding_only_poisons_on_its_own_failure) {
  Guarded<int> slot(1);
  struct TouchesSlotWhileUnwinding {
    Guarded<int>& slot;
    // Runs while the exception is already in flight. A guard that only asked whether some
    // exception is active would poison the slot here, although its own work succeeds.
    ~TouchesSlotWhileUnwinding() {
      auto guard = slot.lock();
      *guard = 2;
    }
  };
  try {
    TouchesSlotWhileUnwinding touch{slot};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(slot.poisoned());
  EXPECT_EQ(slot.copy(), 2);
}

TEST(Guarded, a_moved_guard_keeps_the_lock_and_the_failure_mark) {
  Guarded<int> slot(1);
  auto take = [&slot] {
    auto guard = slot.lock();
    *guard = 2;
    // The guard leaves the lambda by move or elision. A moved-from guard must not release the
    // lock, and the one that arrives must still notice the exception thrown in its new scope.
    return guard;
  };
  EXPECT_THROW(
      {
        auto held = take();
        EXPECT_EQ(*held, 2);
        throw std::runtime_error("holder failed after the move");
      },
      std::runtime_error);
  EXPECT_TRUE(slot.poisoned());
}

TEST(Guarded, concurrent_changes_are_not_lost) {
  Guarded<int> slot(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 10000; ++n) slot.with([](int& v) { ++v; });
    });
  }
  // All threads must be done before the count is read: 8 threads of 10,000 increments make 80,000,
  // and an increment outside the lock could be lost.
  for (auto& t : threads) t.join();
  EXPECT_EQ(slot.copy(), 80000);
}

}  // namespace
}  // namespace quorblend::platform
