// The simulated PC's shell: the Run value lands in the simulated registry, and the window loop runs over
// the simulated window, fed by the user-event queue (the WindowHook posts into it).
#include <cstdio>

#include "client_host/shell.hpp"
#include "client_host/sim/shell_window_sim.hpp"
#include "client_host/webview_runtime.hpp"
#include "client_host/window_loop.hpp"
#include "platform/sim/registry_control.hpp"
#include "zq/core/log.hpp"
#include "zq/updater/updater.hpp"

namespace quorblend::shell {

// The link in /proc leads to the running binary; an error gives no path, and autostart_reg_args
// then builds no command to add the value.
std::optional<std::filesystem::path> own_executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

void run_system_reg(const std::vector<std::string>& args) {
  // What reg.exe does with the two command lines the shell gives it.
  if (args.size() < 4 || args[2] != "/v") return;
  std::string_view key = args[1];
  // Only the current user's root is simulated; a key under another root is dropped without a word.
  // For "HKCU\Software\X" the simulated registry gets "Software\X".
  if (!key.starts_with("HKCU\\")) return;
  key.remove_prefix(5);
  // The positions follow autostart_reg_args: add, key, /v, name, /t, REG_SZ, /d, data, /f. So
  // args[3] is the value's name and args[7] its data.
  if (args[0] == "add" && args.size() >= 8 && args[4] == "/t" && args[5] == "REG_SZ" && args[6] == "/d") {
    platform::sim::registry_set_text(platform::RegistryRoot::CurrentUser, key, args[3], args[7]);
  } else if (args[0] == "delete") {
    platform::sim::registry_delete_value(platform::RegistryRoot::CurrentUser, key, args[3]);
  }
}

std::string windows_ui_locale() { return "es-ES"; }

std::optional<RuntimeVersion> dll_file_version(const std::filesystem::path&) { return std::nullopt; }

// The loop below is left through end_process_now, which runs no destructors, so host_main never
// gets to join the bridge thread after this call.
int run_window_shell(const WindowShellStart& start) {
  sim::SimShellWindow window;
  window.state.monitor = {0, 0, 1920, 1080};
  window.state.work_area = PixelRect{0, 0, 1920, 1040};
  const InitialGeometry g = initial_window_geometry(window.state.monitor, 1.0);
  const LogicalSize inner = with_minimum_size(g);
  // Right and bottom start equal to left and top, an empty rectangle; setting the client size next
  // fills them in from this corner.
  window.state.window = {round_to_i32(g.left), round_to_i32(g.top), round_to_i32(g.left), round_to_i32(g.top)};
  window.set_client_size_logical(inner.width, inner.height);
  window.set_tray_labels(tray_labels(start.language));
  window.set_autostart_checked(start.config.start_with_windows);

  auto queue = std::make_shared<UserEventQueue>();
  // The hook shares ownership of the queue and may post from another thread; the loop below is
  // what takes the events out.
  install_window_hook(queue);
  LoopServices services;
  // Off the window thread: reg.exe may take its time.
  services.set_autostart = [queue = start.autostart](bool on) {
    // This is the autostart queue captured from start, not the user-event queue above. Without
    // one, the change is applied directly on the calling thread.
    if (queue) {
      queue->post(on);
    } else {
      set_autostart(on);
    }
  };
  services.install_update_at_exit = zq::install_update_at_exit;
  services.local_app_data = [] { return std::optional<std::filesystem::path>(); };
  WindowLoop loop(window, std::move(services), start.hidden, std::nullopt);
  if (start.hidden) {
    loop.hide_window();
  } else {
    loop.show_window();
  }
  loop.capture_first_placement();
  zq::log_message("interfaz: ventana lista (PC simulado)");

  // Empty at first, so the first take waits without limit until an event is posted.
  std::optional<std::chrono::milliseconds> wake;
  for (;;) {
    // When the limit runs out, take gives back an empty list and the two loop events below still
    // run, which is how timed work gets its turn.
    for (auto& text : queue->take(wake)) {
      const LoopOutcome out = loop.on_event(UserEvent{std::move(text)});
      // Ends the process at once; events left in the same batch are not handled.
      if (out.exit) end_process_now(0);
    }
    loop.on_event(MainEventsCleared{});
    // The loop's answer sets how long the next take may wait; no value means until the next event.
    wake = loop.on_event(RedrawEventsCleared{}).wake_within;
  }
}

}  // namespace quorblend::shell
