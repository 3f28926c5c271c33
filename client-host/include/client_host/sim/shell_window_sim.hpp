#pragma once
// The simulated PC's main window, web view and tray: a window with a state that tests set and read
// (visibility, maximised, sizes, monitor, scale) and a record of every call the window loop made.

#include <string>
#include <vector>

#include "client_host/window_loop.hpp"

namespace quorblend::shell::sim {

class SimShellWindow : public ShellWindow {
 public:
  WindowReading state;
  bool foreground_refused = false;  // SetForegroundWindow fails (Windows' focus rule)
  bool webview_container_shown = true;
  bool webview_visible = true;
  bool memory_low = false;
  TrayLabels labels;
  bool autostart_checked = false;
  std::vector<std::string> scripts;
  std::vector<std::filesystem::path> opened_folders;
  std::vector<std::string> calls;  // in order: "visible 1", "maximised 0", "client 1484x762", "pos 10,20", ...

  WindowReading read() override { return state; }
  bool is_visible() override { return state.visible; }
  void set_visible(bool visible) override;
  void set_minimised(bool minimised) override;
  void set_maximised(bool maximised) override;
  void set_client_size_logical(double width, double height) override;
  void set_client_size_physical(std::uint32_t width, std::uint32_t height) override;
  void set_outer_position(std::int32_t x, std::int32_t y) override;
  void start_drag() override { calls.push_back("drag"); }
  bool set_foreground() override;
  void tap_alt() override { calls.push_back("alt"); }
  void hide_now() override;
  void show_webview_container(bool shown) override { webview_container_shown = shown; }
  void set_webview_visible(bool visible) override { webview_visible = visible; }
  void set_webview_memory_low(bool low) override { memory_low = low; }
  void run_page_script(std::string_view script) override { scripts.emplace_back(script); }
  void set_tray_labels(const TrayLabels& l) override { labels = l; }
  void show_tray_notice(std::string_view title, std::string_view text) override {
    calls.push_back("notice " + std::string(title) + ": " + std::string(text));
  }
  void set_autostart_checked(bool checked) override { autostart_checked = checked; }
  void open_folder(const std::filesystem::path& folder) override { opened_folders.push_back(folder); }
};

}  // namespace quorblend::shell::sim
