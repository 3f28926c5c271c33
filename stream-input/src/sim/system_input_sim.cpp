// The Linux build injects into the simulated PC's input side.
#include "stream_input/sim/sim_input.hpp"

namespace quorblend::input {

InputSystem& system_input() {
  static sim::SimInputSystem system;
  return system;
}

}  // namespace quorblend::input
