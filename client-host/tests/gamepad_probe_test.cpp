/*
 * Runs pad_vibration_test against SimGamepads, which counts looks, adds up the requested sleeps
 * and records vibrations, so timing is checked as totals. A nullopt result means success;
 * otherwise the result is the text to show. The counters carry over between calls on one
 * SimGamepads, so a test that reuses it clears them first.
 */
#include <gtest/gtest.h>

#include "client_host/gamepad_probe.hpp"
#include "client_host/sim/gamepads_sim.hpp"

namespace quorblend::shell {
namespace {

using namespace std::chrono_literals;
using sim::SimGamepads;

TEST(GamepadProbe, no_pad_after_twelve_looks_whatever_the_names) {
  // The unknown pair "xx"/"nada" must give the same no-pad text, so finding a pad comes before
  // judging the names.
  for (auto [motor, pattern] : {std::pair{"probe", ""}, std::pair{"lm", "suave"}, std::pair{"xx", "nada"}}) {
    SimGamepads pads;
    EXPECT_EQ(pad_vibration_test(pads, motor, pattern), std::string(kNoPadText));
    EXPECT_EQ(pads.looks, 12);
    EXPECT_EQ(pads.slept, 12 * 150ms);
    EXPECT_TRUE(pads.vibrations.empty());
  }
}

TEST(GamepadProbe, probe_succeeds_once_a_pad_is_listed_and_vibrates_nothing) {
  SimGamepads pads;
  pads.pads = 1;
  pads.looks_before_listed = 3;
  EXPECT_EQ(pad_vibration_test(pads, "probe", ""), std::nullopt);
  // Three empty looks, then the fourth finds the pad and ends the wait.
  EXPECT_EQ(pads.looks, 4);
  EXPECT_TRUE(pads.vibrations.empty());
  pads.list_error = "Clase no registrada";
  EXPECT_EQ(pad_vibration_test(pads, "probe", ""), "Clase no registrada");
}

TEST(GamepadProbe, patterns_play_on_one_motor_and_end_at_zero) {
  SimGamepads pads;
  pads.pads = 1;
  EXPECT_EQ(pad_vibration_test(pads, "rt", "pulso"), std::nullopt);
  // Must stop the test on a mismatch, because the loop below indexes the first seven entries.
  ASSERT_EQ(pads.vibrations.size(), 8u);
  for (std::size_t i = 0; i < 7; ++i) {
    // Even steps are on and odd ones off: 1, 0, 1, 0, 1, 0, 1, then the closing all-zero entry
    // makes eight.
    EXPECT_EQ(pads.vibrations[i], (GamepadVibration{0, 0, 0, i % 2 == 0 ? 1.0 : 0.0})) << i;
  }
  EXPECT_EQ(pads.vibrations.back(), GamepadVibration{});
  EXPECT_EQ(pads.slept, 700ms);

  pads.vibrations.clear();
  pads.slept = 0ms;
  EXPECT_EQ(pad_vibration_test(pads, "lm", "suave"), std::nullopt);
  EXPECT_EQ(pads.vibrations.front(), (GamepadVibration{0.35, 0, 0, 0}));
  EXPECT_EQ(pads.slept, 600ms);

  // An unknown pattern is told only once a pad is listed; an unknown motor at the first step, pad untouched.
  pads.vibrations.clear();
  EXPECT_EQ(pad_vibration_test(pads, "lm", "ola"), "patrón desconocido: ola");
  EXPECT_EQ(pad_vibration_test(pads, "zz", "fuerte"), "motor desconocido: zz");
  EXPECT_TRUE(pads.vibrations.empty());

  // A failing vibration stops the pattern; the motor is still set back to 0 (and fails again, ignored).
  pads.vibration_error = "el mando se fue";
  pads.slept = 0ms;
  EXPECT_EQ(pad_vibration_test(pads, "lm", "rafaga"), "el mando se fue");
  // The first vibration fails before any wait, so no sleep is added.
  EXPECT_EQ(pads.slept, 0ms);
}

}  // namespace
}  // namespace quorblend::shell
