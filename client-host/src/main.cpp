#include "client_host/display_modes.hpp"
#include "client_host/shell.hpp"
#include "platform/memory.hpp"
#ifndef _WIN32
#include "stream_host/pc/sim/display_pc.hpp"
#endif

namespace {

int run() {
  quorblend::platform::use_one_heap_for_all_threads();
  const auto args = quorblend::shell::command_line_arguments();
  // The one-shot modes run before anything else and end the program.
  if (auto mode = quorblend::shell::display_mode_from_args(args)) return quorblend::shell::run_display_mode(*mode);
#ifndef _WIN32
  // On the simulated PC the app finds a desktop monitor to capture and prepare, as on a real PC.
  quorblend::host::sim::seed_default_display_pc();
#endif
  return quorblend::shell::host_main(args);
}

// host_main has joined the threads it started and the runtime has ended its own, but a library's
// threads may still be on their way out: the process ends here, without the exit handlers that would
// free libcrypto's stores under them (the window's own quit ends the same way).
[[noreturn]] void end(int code) { quorblend::shell::end_process_now(code); }

}  // namespace

#ifdef _WIN32
#include <windows.h>
// A windowed program: Windows gives it no console.
// The arguments are read again as UTF-16 (GetCommandLineW).
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // Before any window exists; the manifest asks for the same, and a failure (an older Windows, or the
  // manifest already set it) is ignored.
  quorblend::shell::prefer_per_monitor_dpi();
  end(run());
}
#else
int main() { end(run()); }
#endif
