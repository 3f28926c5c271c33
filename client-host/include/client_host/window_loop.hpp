#pragma once
// The window loop: every event of the main window, its web view and the tray icon goes to
// `WindowLoop::on_event` on the main thread. Window events come from Windows (close, resize, move,
// density change, the loop's idle points); user events are short texts posted from anywhere (tray,
// menu, the page's messages, the WindowHook). The loop hides the window into the tray and brings it
// back, carries out the menu's commands, follows the page's window buttons and puts the window back
// where it was after a streaming session moved the screens about.
//
// The window itself sits behind `ShellWindow`: Win32 with WebView2 and Shell_NotifyIconW on Windows,
// the simulated PC's recording window on Linux. Called on the main thread only.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client_host/window_geometry.hpp"
#include "zq/core/config.hpp"

namespace quorblend::shell {

// True while the window is on screen; the phone link and the pad code pause their page telemetry while
// it is false. Written only by the window loop.
std::atomic<bool>& ui_visible();
// False only after the page's close button hid the window into the tray, true again after "tray-show";
// the updater's idle rule reads it. Written only by the window loop.
std::atomic<bool>& window_shown();

// The main window's last good placement, physical pixels.
struct SavedPlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool maximized = false;
  std::uint32_t width = 0;   // client area
  std::uint32_t height = 0;
  friend bool operator==(const SavedPlacement&, const SavedPlacement&) = default;
};

// What the loop reads of the window at one moment.
struct WindowReading {
  bool visible = false;      // IsWindowVisible
  bool maximised = false;
  bool minimised = false;
  bool foreground = false;
  double scale = 1;
  std::uint32_t client_width = 0;
  std::uint32_t client_height = 0;
  PixelRect window;          // outer rectangle (GetWindowRect)
  PixelRect monitor;         // full rectangle of the nearest monitor
  std::optional<PixelRect> work_area;  // the primary monitor's; none when it cannot be read
};

// The tray menu's five items, in menu order.
enum class TrayItem : std::uint8_t { Show = 0, Settings, Logs, Autostart, Quit };
using TrayLabels = std::array<std::string, 5>;

class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual WindowReading read() = 0;
  // IsWindowVisible alone: the tray's idle points look at nothing else, several times a second, and a
  // whole reading asks Windows for the monitor, the work area and the foreground window too.
  virtual bool is_visible() = 0;
  // The window shell's visibility (the main window itself).
  virtual void set_visible(bool visible) = 0;
  virtual void set_minimised(bool minimised) = 0;
  virtual void set_maximised(bool maximised) = 0;
  virtual void set_client_size_logical(double width, double height) = 0;
  virtual void set_client_size_physical(std::uint32_t width, std::uint32_t height) = 0;
  virtual void set_outer_position(std::int32_t x, std::int32_t y) = 0;
  virtual void start_drag() = 0;
  // SetForegroundWindow; false when Windows refused.
  virtual bool set_foreground() = 0;
  // Taps the Alt key (SendInput), which lets the next foreground request through.
  virtual void tap_alt() = 0;
  // ShowWindow(SW_HIDE) on the main window.
  virtual void hide_now() = 0;
  // The web view: its container window, its controller's visibility, its memory target and a script.
  virtual void show_webview_container(bool shown) = 0;
  virtual void set_webview_visible(bool visible) = 0;
  virtual void set_webview_memory_low(bool low) = 0;
  virtual void run_page_script(std::string_view script) = 0;
  // The tray menu.
  virtual void set_tray_labels(const TrayLabels& labels) = 0;
  // A balloon beside the tray icon; a click on it comes back as "tray-show".
  virtual void show_tray_notice(std::string_view title, std::string_view text) = 0;
  virtual void set_autostart_checked(bool checked) = 0;
  // Starts Explorer on the folder without waiting; failures are ignored.
  virtual void open_folder(const std::filesystem::path& folder) = 0;
};

// The loop's window events.
struct WindowResized {};
struct WindowMoved {};
struct CloseRequested {};  // from Windows: Alt+F4, the taskbar
struct DensityChanged {
  double scale = 1;             // the new scale factor
  std::uint32_t proposed_width = 0;   // Windows' proposal for the client area
  std::uint32_t proposed_height = 0;
};
struct MainEventsCleared {};
struct RedrawEventsCleared {};
struct UserEvent {
  std::string text;
};
using LoopEvent = std::variant<WindowResized, WindowMoved, CloseRequested, DensityChanged, MainEventsCleared,
                               RedrawEventsCleared, UserEvent>;

struct LoopOutcome {
  // When the loop should wake at the latest: none waits for the next event.
  std::optional<std::chrono::milliseconds> wake_within;
  // A density change whose proposed client size the loop replaces.
  std::optional<ClientSize> client_size;
  // The process ends with exit code 0 now (nothing is torn down first).
  bool exit = false;
};

// What the loop calls outside the window.
struct LoopServices {
  std::function<zq::UserConfig()> load_config = [] { return zq::load_user_config(); };
  // The process's one serialised change of config.ini (`zq::update_user_config`); gives the record after it.
  std::function<zq::UserConfig(const std::function<bool(zq::UserConfig&)>&)> update_config =
      [](const std::function<bool(zq::UserConfig&)>& change) { return zq::update_user_config(change).config; };
  std::function<void(bool)> set_autostart;
  // The updater's install on quit.
  std::function<void()> install_update_at_exit;
  std::function<TrayLabels(std::string_view language)> tray_labels;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // The data folder's root (LOCALAPPDATA); none when the variable is missing.
  std::function<std::optional<std::filesystem::path>()> local_app_data;
};

// The page's "notice:<text>": a text for the tray's balloon while the window is out of sight.
inline constexpr std::string_view kNoticePrefix = "notice:";

// The documented way for another program (the installer, the uninstaller) to ask the running one to quit:
// WM_CLOSE sent to the tray's hidden window, the top-level window of this class, which posts this event.
// It ends the program as the tray's Quit does, without starting an update of its own on the way out.
inline constexpr std::string_view kQuitWindowClass = "QuorblendTray";
inline constexpr std::string_view kQuitRequestEvent = "quit-request";

inline constexpr std::chrono::milliseconds kHiddenWake{150};
inline constexpr std::chrono::seconds kReplacementWindow{8};
inline constexpr double kDefaultClientWidth = 1484;
inline constexpr double kDefaultClientHeight = 762;

class WindowLoop {
 public:
  WindowLoop(ShellWindow& window, LoopServices services, bool hidden, std::optional<SavedPlacement> first_placement);

  LoopOutcome on_event(const LoopEvent& event);

  void hide_window();
  void show_window();
  // Start-up's first placement, once the window is shown or hidden (nothing while hidden).
  void capture_first_placement() { capture_placement(); }

  bool hidden() const { return hidden_; }
  bool in_session() const { return session_; }
  const std::optional<SavedPlacement>& saved_placement() const { return saved_; }
  bool replacing() const { return deadline_.has_value(); }

 private:
  void capture_placement();
  void log_geometry(std::string_view label);
  void centre();
  void replacement_step();
  void hide_into_tray_steps();
  LoopOutcome handle_user(const std::string& text, LoopOutcome outcome);

  ShellWindow& window_;
  LoopServices services_;
  bool hidden_;
  bool session_ = false;
  std::optional<SavedPlacement> saved_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Fills `placement` from the window when it is worth saving, else leaves it as it is.
void capture_window_placement(ShellWindow& window, std::optional<SavedPlacement>& placement);
void centre_window(ShellWindow& window);
void log_window_geometry(std::string_view label, ShellWindow& window);

// The tray menu's labels in a language: its own, else English, else the label key itself.
TrayLabels tray_labels(std::string_view language);

// Turning tray clicks and menu choices into user events.
enum class TrayButton : std::uint8_t { Left, Right, Middle };
// NoticeClick: a click on the tray icon's balloon, whatever the button.
enum class TrayClick : std::uint8_t { Press, Release, DoubleClick, Enter, Move, Leave, NoticeClick };
// "tray-show" for a released left click and a click on the balloon; nothing for every other tray event.
std::optional<std::string> tray_click_event(TrayButton button, TrayClick click);
// The event of the menu item with this identifier; an empty text for one that matches none.
std::string menu_item_event(std::uint32_t id, const std::array<std::uint32_t, 5>& item_ids);

}  // namespace quorblend::shell
