#pragma once
// Windows' own view of the pad for the page's tester: the first game pad that Windows.Gaming.Input
// lists, either only confirmed ("probe") or given a short vibration pattern on one of its four motors.
// Blocking (it waits for a pad and plays the pattern): the UI bridge runs it on the blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorblend::shell {

struct GamepadVibration {
  double left_motor = 0;
  double right_motor = 0;
  double left_trigger = 0;
  double right_trigger = 0;
  friend bool operator==(const GamepadVibration&, const GamepadVibration&) = default;
};

class GamepadHandle {
 public:
  virtual ~GamepadHandle() = default;
  virtual std::expected<void, std::string> set_vibration(const GamepadVibration& vibration) = 0;
};

// Windows.Gaming.Input on Windows; the simulated PC's pads here.
class GamepadSystem {
 public:
  virtual ~GamepadSystem() = default;
  // The current number of listed pads, or the Windows error's text.
  virtual std::expected<std::uint32_t, std::string> pad_count() = 0;
  // The first listed pad (GetAt 0).
  virtual std::expected<std::unique_ptr<GamepadHandle>, std::string> first_pad() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

inline constexpr int kPadLooks = 12;
inline constexpr std::chrono::milliseconds kPadLookPause{150};
inline constexpr std::string_view kNoPadText =
    "Windows aún no ha activado el mando como dispositivo de juego: su driver espera el anuncio del mando. La silueta "
    "funciona porque el puente lo lee directamente";

// "lm", "rm", "lt" or "rt" set to `level`, the other three to 0.
std::expected<void, std::string> set_gamepad_vibration(GamepadHandle& pad, std::string_view motor, double level);

// Nothing on success, else the text for the page.
std::optional<std::string> pad_vibration_test(GamepadSystem& system, std::string_view motor, std::string_view pattern);

// The system's Windows.Gaming.Input (the simulated PC's pads here).
GamepadSystem& platform_gamepads();

// Stores the GamepadTestHook that runs the test on the platform's pads.
void install_gamepad_test_hook();

// Game input subscription at start: handlers that do nothing to pad arrival and removal, the list read
// once; every failure ignored.
void subscribe_game_input();

}  // namespace quorblend::shell
