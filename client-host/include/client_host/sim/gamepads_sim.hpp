#pragma once
// The simulated PC's game pads as Windows.Gaming.Input would list them: pads that appear after a number
// of looks, a record of every vibration set and of the time slept, and a failure on demand.

#include <vector>

#include "client_host/gamepad_probe.hpp"

namespace quorblend::shell::sim {

class SimGamepads : public GamepadSystem {
 public:
  std::uint32_t pads = 0;
  int looks_before_listed = 0;  // empty lists before the pads show
  std::optional<std::string> list_error;
  std::optional<std::string> vibration_error;
  int looks = 0;
  std::chrono::milliseconds slept{0};
  std::vector<GamepadVibration> vibrations;

  std::expected<std::uint32_t, std::string> pad_count() override;
  std::expected<std::unique_ptr<GamepadHandle>, std::string> first_pad() override;
  void sleep(std::chrono::milliseconds duration) override { slept += duration; }
};

}  // namespace quorblend::shell::sim
