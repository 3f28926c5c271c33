#include "client_host/bridge.hpp"
#include "client_host/display_modes.hpp"
#ifndef _WIN32
#include "stream_host/sim/display_pc.hpp"
#endif

int main() {
  // The one-shot display modes run before anything else and end the program.
  if (auto mode = quorblend::shell::display_mode_from_args(quorblend::shell::command_line_arguments())) {
    return quorblend::shell::run_display_mode(*mode);
  }
#ifndef _WIN32
  // On the simulated PC the app finds a desktop monitor to capture and prepare, as on a real PC.
  quorblend::host::sim::seed_default_display_pc();
#endif
  return quorblend::shell::host_main();
}
