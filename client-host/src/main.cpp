#include "client_host/bridge.hpp"
#include "client_host/display_modes.hpp"

int main() {
  // The one-shot display modes run before anything else and end the program.
  if (auto mode = quorblend::shell::display_mode_from_args(quorblend::shell::command_line_arguments())) {
    return quorblend::shell::run_display_mode(*mode);
  }
  return quorblend::shell::host_main();
}
