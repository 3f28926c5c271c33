/*
 * Stands in for the gamepad system with pads that only record what they are told. The public
 * fields of SimGamepads script the counts and errors, and the vibrations a pad accepts are
 * collected there in order.
 */
#include "client_host/sim/gamepads_sim.hpp"

namespace quorblend::shell::sim {

namespace {

class SimPad : public GamepadHandle {
 public:
  explicit SimPad(SimGamepads& owner) : owner_(owner) {}
  std::expected<void, std::string> set_vibration(const GamepadVibration& v) override {
    if (owner_.vibration_error) return std::unexpected(*owner_.vibration_error);
    owner_.vibrations.push_back(v);
    return {};
  }

 private:
  // A reference to the SimGamepads that made the pad, which must outlive it.
  SimGamepads& owner_;
};

}  // namespace

std::expected<std::uint32_t, std::string> SimGamepads::pad_count() {
  if (list_error) return std::unexpected(*list_error);
  // With looks_before_listed at 2, the first two calls report no pads and the third reports them.
  // Calls that fail with list_error are not counted.
  return looks++ < looks_before_listed ? 0u : pads;
}

std::expected<std::unique_ptr<GamepadHandle>, std::string> SimGamepads::first_pad() {
  if (pads == 0) return std::unexpected(std::string("índice fuera de rango"));
  return std::unique_ptr<GamepadHandle>(std::make_unique<SimPad>(*this));
}

}  // namespace quorblend::shell::sim

namespace quorblend::shell {

// The simulated PC lists no pad until a test adds one.
GamepadSystem& platform_gamepads() {
  static sim::SimGamepads pads;
  return pads;
}

void subscribe_game_input() {}

}  // namespace quorblend::shell
