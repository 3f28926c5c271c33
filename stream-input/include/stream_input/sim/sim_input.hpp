#pragma once
// The simulated PC's input side: it keeps each SendInput call as its records, each touch frame and each
// pen report, with switches that make Windows refuse them; a US-layout MapVirtualKeyW table, the
// virtual-screen metrics, the keyboard settings and a cursor table. Like Windows it moves the mouse
// pointer with the mouse records it takes, and tells whoever draws the pointer (the simulated screen).
// Tests read what it recorded. Thread-safe.

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "stream_input/input_system.hpp"

namespace quorblend::input::sim {

// MapVirtualKeyW(vk, MAPVK_VK_TO_VSC) of the US layout; 0 for keys without a scan code.
std::uint32_t us_layout_scan_code(std::uint32_t virtual_key);

class SimInputSystem final : public InputSystem {
 public:
  // --- switches and records; lock `mutex` for direct access while others inject ---
  mutable std::mutex mutex;
  std::vector<std::vector<InputRecord>> send_calls;
  std::vector<std::vector<TouchPointer>> touch_frames;
  std::vector<PenPointer> pen_reports;
  bool refuse_send = false;       // SendInput takes nothing
  bool touch_init_fails = false;  // InitializeTouchInjection fails
  bool refuse_touch = false;      // InjectTouchInput fails
  bool pen_device_fails = false;  // CreateSyntheticPointerDevice gives no device
  bool refuse_pen = false;        // InjectSyntheticPointerInput fails
  int touch_inits = 0;
  int pen_devices = 0;
  VirtualScreen screen{0, 0, 1920, 1080};
  std::optional<std::uint32_t> delay_setting{1};
  std::optional<std::uint32_t> speed_setting{31};
  std::int32_t cursor_metric = 32;
  // Cursor table: the installed image by cursor id; the current cursor's shape.
  std::map<std::uint32_t, CursorImage> cursors;
  bool refuse_cursor = false;
  int cursor_reloads = 0;
  bool current_is_ibeam = false;
  // Called inside SendInput before the call is recorded, without the lock (tests pause injections).
  std::function<void(std::span<const InputRecord>)> on_send;
  // The pointer on the virtual desktop (GetCursorPos): relative moves add to it (pointer acceleration
  // off), absolute ones place it on the virtual screen, both kept inside the virtual screen.
  std::int32_t cursor_x = 400, cursor_y = 300;
  // Called after a SendInput call that moved the pointer, with its new place, without the lock.
  std::function<void(std::int32_t x, std::int32_t y)> on_cursor_moved;

  std::uint32_t send_input(std::span<const InputRecord> records) override;
  std::uint32_t map_virtual_key(std::uint32_t virtual_key) override { return us_layout_scan_code(virtual_key); }
  VirtualScreen virtual_screen() override;
  bool initialize_touch_injection(std::uint32_t max_contacts) override;
  bool inject_touch(std::span<const TouchPointer> frame) override;
  bool create_pen_device() override;
  bool inject_pen(const PenPointer& report) override;
  std::optional<std::uint32_t> keyboard_delay() override;
  std::optional<std::uint32_t> keyboard_speed() override;
  std::int32_t cursor_size() override;
  bool set_system_cursor(const CursorImage& image, std::uint32_t cursor_id) override;
  bool reload_system_cursors() override;
  bool cursor_is_ibeam() override;

  // Every record of every SendInput call, in order.
  std::vector<InputRecord> all_records() const;
  void clear();
};

}  // namespace quorblend::input::sim
