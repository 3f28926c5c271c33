#pragma once
// The normal start of the program and the pieces of it that do not need a window: the start choices
// read from the command line, start with Windows (the HKCU Run value, written by the system's reg.exe),
// the queue through which any thread posts user events to the window loop, and the entry that builds
// the window, tray and web view and runs the loop (Win32 on Windows, the simulated PC's window here).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zq/core/config.hpp"

namespace quorblend::shell {

// What the normal start takes from the command line and the configuration.
struct StartChoice {
  // "--minimized", "--hidden" or "--tray" anywhere, or start_hidden in the configuration.
  bool hidden = false;
  // The first argument that does not begin with "-" (an empty one counts); else the configured server.
  std::string phone_address;
};
StartChoice normal_start_choice(std::span<const std::string> args, const zq::UserConfig& config);

// The Run value: HKCU\Software\Microsoft\Windows\CurrentVersion\Run, "Quorblend", REG_SZ, the running
// executable's full path in double quotes followed by " --tray".
inline constexpr std::string_view kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValue = "Quorblend";

// reg.exe's arguments for the choice; empty (nothing to run) when starting with Windows is asked for
// and the executable's path is unknown.
std::vector<std::string> autostart_reg_args(bool start_with_windows, const std::optional<std::filesystem::path>& exe);

// Makes Windows follow the choice; waits for reg.exe; reports nothing.
void set_autostart(bool start_with_windows);

// The tray's and the page's choices of start with Windows, applied one after another in the order given
// on a thread of its own: reg.exe may take up to a minute, and the window thread must keep answering
// meanwhile. Two quick toggles end as the second one left them. Any thread may post; the destructor
// applies what is still queued and joins the thread.
class AutostartQueue {
 public:
  explicit AutostartQueue(std::function<void(bool)> apply = set_autostart);
  ~AutostartQueue();
  AutostartQueue(const AutostartQueue&) = delete;
  AutostartQueue& operator=(const AutostartQueue&) = delete;
  void post(bool start_with_windows);

 private:
  void run();
  std::function<void(bool)> apply_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<bool> choices_;
  bool stopping_ = false;
  std::thread thread_;
};

// Platform: the running executable's full path; runs System32's reg.exe (by its full path, without a
// console window, its output thrown away) and waits for it.
std::optional<std::filesystem::path> own_executable_path();
void run_system_reg(const std::vector<std::string>& args);

// The language of the texts Windows shows for the program (the tray menu, the message box), by the
// page's rule: the page's language as config.ini stores it, else the page's own choice for the Windows
// display language.
std::string windows_facing_language(const std::optional<std::string>& stored, std::string_view windows_locale);
// Platform: the user's Windows display language as a locale name ("en-US"); empty when Windows cannot
// say. The simulated PC's Windows is Spanish.
std::string windows_ui_locale();

// User events for the window loop, posted from any thread.
class UserEventQueue {
 public:
  // `wake` is called after each post (the Win32 loop posts itself a message there).
  explicit UserEventQueue(std::function<void()> wake = {}) : wake_(std::move(wake)) {}
  // False once the queue is closed.
  bool post(std::string text);
  void close();
  // Takes every pending event; waits for one at most `limit` (none: without a limit). Empty on time-out.
  std::vector<std::string> take(std::optional<std::chrono::milliseconds> limit);
  // Takes what is pending without waiting.
  std::vector<std::string> take_now();

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> events_;
  bool closed_ = false;
};

// The WindowHook: posts "tray-show" through the loop's queue (the UI server's "/__activate").
void install_window_hook(std::shared_ptr<UserEventQueue> queue);

struct WindowShellStart {
  bool hidden = false;
  // The tray's start with Windows goes through it (shared with the page's settings call).
  std::shared_ptr<AutostartQueue> autostart;
  std::uint16_t ui_port = 7580;
  std::string ui_token;  // the UI server's, carried by the page the window shows
  zq::UserConfig config;
  std::string language;  // of the tray menu and the message box (`windows_facing_language`)
};

// Builds the main window, the tray icon and menu and the web view, shows or hides the window and runs
// the window loop for the rest of the process; it does not return. When no web view runtime starts,
// "Error: <description>" goes to standard error and the log, a message box says so once, the window
// stays hidden and the tray stays: the page opens in the user's browser (at start unless hidden, and
// on the tray's show and settings items). The window or the tray failing is a panic ("ventana",
// "icono de bandeja") that ends the process with 101.
int run_window_shell(const WindowShellStart& start);

// Windows: per-monitor DPI awareness for the process, before any window exists. The manifest asks for
// the same; a failure (an older Windows, or the manifest set it already) is ignored.
void prefer_per_monitor_dpi();

// Ends the process at once with this exit code: nothing is torn down first.
[[noreturn]] void end_process_now(int code);

// Test entry: QUORBLEND_TEST_NO_WINDOW=1 runs the bridge thread (UI server, streaming host, updater)
// with no window, tray or web view, as the end-to-end tests drive the program. Not a user mode.
inline constexpr std::string_view kNoWindowTestVariable = "QUORBLEND_TEST_NO_WINDOW";
bool no_window_test_entry();

// The normal start: configuration, phone address, the Run value, ports, single instance, panic log,
// the bridge thread, then the window shell. Gives the exit code when it returns.
int host_main(std::span<const std::string> args);

}  // namespace quorblend::shell
