/*
 * Vibrates one motor of the first gamepad in a named pattern, to test it on request through the
 * hook slot. The test waits for a pad to be listed, opens it, plays the steps one after another
 * with a sleep for each, and then sets the motor back to zero. It runs on the caller's thread,
 * which is held for the whole pattern. An empty optional means success, and a text says what
 * failed.
 */
#include "client_host/gamepad_probe.hpp"

#include <array>
#include <utility>

#include "zq/bus/slots.hpp"

namespace quorblend::shell {

namespace {

struct Step {
  double level;
  std::chrono::milliseconds duration;
};

// The returned span views a static array, so it stays valid after the return. "pulso" has seven
// steps of 100 ms, four on and three off, 700 ms in all.
std::optional<std::span<const Step>> pattern_steps(std::string_view name) {
  using std::chrono::milliseconds;
  static constexpr std::array<Step, 1> kSuave{{{0.35, milliseconds(600)}}};
  static constexpr std::array<Step, 7> kPulso{{{1.0, milliseconds(100)},
                                              {0.0, milliseconds(100)},
                                              {1.0, milliseconds(100)},
                                              {0.0, milliseconds(100)},
                                              {1.0, milliseconds(100)},
                                              {0.0, milliseconds(100)},
                                              {1.0, milliseconds(100)}}};
  static constexpr std::array<Step, 1> kFuerte{{{1.0, milliseconds(600)}}};
  static constexpr std::array<Step, 1> kRafaga{{{1.0, milliseconds(120)}}};
  if (name == "suave") return kSuave;
  if (name == "pulso") return kPulso;
  if (name == "fuerte") return kFuerte;
  if (name == "rafaga") return kRafaga;
  return std::nullopt;
}

}  // namespace

// Only the named motor's field is written, so the other three go out with the defaults of
// GamepadVibration. An unknown name is refused before the pad is touched.
std::expected<void, std::string> set_gamepad_vibration(GamepadHandle& pad, std::string_view motor, double level) {
  GamepadVibration v;
  if (motor == "lm") {
    v.left_motor = level;
  } else if (motor == "rm") {
    v.right_motor = level;
  } else if (motor == "lt") {
    v.left_trigger = level;
  } else if (motor == "rt") {
    v.right_trigger = level;
  } else {
    return std::unexpected("motor desconocido: " + std::string(motor));
  }
  return pad.set_vibration(v);
}

std::optional<std::string> pad_vibration_test(GamepadSystem& system, std::string_view motor, std::string_view pattern) {
  bool listed = false;
  for (int look = 0; look < kPadLooks && !listed; ++look) {
    const auto count = system.pad_count();
    // An error while listing ends the test at once; only a count of zero is worth another look.
    if (!count) return count.error();
    if (*count > 0) {
      listed = true;
    } else {
      system.sleep(kPadLookPause);
    }
  }
  if (!listed) return std::string(kNoPadText);
  auto pad = system.first_pad();
  if (!pad) return pad.error();
  // The call can succeed and still hand over a null pad, which must be caught before it is
  // dereferenced below.
  if (!*pad) return std::string("Windows no dio el mando");
  // "probe" only asks whether a pad can be opened: nothing vibrates and the pattern name is not
  // looked at.
  if (motor == "probe") return std::nullopt;
  const auto steps = pattern_steps(pattern);
  if (!steps) return "patrón desconocido: " + std::string(pattern);
  std::optional<std::string> failure;
  for (const Step& step : *steps) {
    if (auto set = set_gamepad_vibration(**pad, motor, step.level); !set) {
      failure = set.error();
      // Leaves the loop, not the function, so that the motor is still sent back to zero below.
      break;
    }
    system.sleep(step.duration);
  }
  (void)set_gamepad_vibration(**pad, motor, 0.0);
  return failure;
}

void install_gamepad_test_hook() {
  zq::gamepad_test_hook_slot().set(std::make_shared<const zq::GamepadTestHookSlot::Hook>(
      [](std::string_view motor, std::string_view pattern) { return pad_vibration_test(platform_gamepads(), motor, pattern); }));
}

}  // namespace quorblend::shell
