#include "stream_input/sim/sim_input.hpp"

#include <algorithm>

namespace quorblend::input::sim {
namespace {

// Where Windows puts the pointer for one mouse record; false when the record does not move it.
bool move_cursor(const InputRecord& r, const VirtualScreen& s, std::int32_t& x, std::int32_t& y) {
  if (r.type != InputRecord::Type::Mouse || !(r.flags & input_flag::kMouseMove)) return false;
  if (r.flags & input_flag::kAbsolute) {
    // 0..65535 spans the virtual screen (the primary monitor without the virtual-desk flag, which the
    // simulated PC's single monitor is too), first pixel to last.
    const auto axis = [](std::int32_t v, std::int32_t origin, std::int32_t size) {
      const std::int64_t span = std::max<std::int32_t>(size, 2) - 1;
      return origin + static_cast<std::int32_t>((std::clamp<std::int64_t>(v, 0, 65535) * span + 32767) / 65535);
    };
    x = axis(r.dx, s.x, s.width);
    y = axis(r.dy, s.y, s.height);
  } else {
    x = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{x} + r.dx, s.x, s.x + std::max(s.width, 1) - 1));
    y = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{y} + r.dy, s.y, s.y + std::max(s.height, 1) - 1));
  }
  return true;
}

}  // namespace

std::uint32_t us_layout_scan_code(std::uint32_t vk) {
  // Digits, letters and the OEM keys share the table of keys by position.
  static constexpr std::uint8_t kDigits[] = {0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
  static constexpr std::uint8_t kLetters[] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                              0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  if (vk >= 0x30 && vk <= 0x39) return kDigits[vk - 0x30];
  if (vk >= 0x41 && vk <= 0x5A) return kLetters[vk - 0x41];
  if (vk >= 0x70 && vk <= 0x79) return 0x3B + (vk - 0x70);  // F1..F10
  switch (vk) {
    case 0x08: return 0x0E;  // Backspace
    case 0x09: return 0x0F;  // Tab
    case 0x0D: return 0x1C;  // Enter
    case 0x10: case 0xA0: return 0x2A;  // Shift, left Shift
    case 0xA1: return 0x36;  // right Shift
    case 0x11: case 0xA2: case 0xA3: return 0x1D;  // Control (right Control adds the extended flag)
    case 0x12: case 0xA4: case 0xA5: return 0x38;  // Alt
    case 0x13: return 0x45;  // Pause
    case 0x14: return 0x3A;  // Caps Lock
    case 0x1B: return 0x01;  // Escape
    case 0x20: return 0x39;  // Space
    case 0x21: return 0x49; case 0x22: return 0x51; case 0x23: return 0x4F; case 0x24: return 0x47;
    case 0x25: return 0x4B; case 0x26: return 0x48; case 0x27: return 0x4D; case 0x28: return 0x50;
    case 0x2D: return 0x52; case 0x2E: return 0x53;
    case 0x5B: return 0x5B; case 0x5C: return 0x5C; case 0x5D: return 0x5D;
    case 0x6A: return 0x37; case 0x6B: return 0x4E; case 0x6D: return 0x4A; case 0x6E: return 0x53; case 0x6F: return 0x35;
    case 0x7A: return 0x57; case 0x7B: return 0x58;  // F11, F12
    case 0x90: return 0x45;  // Num Lock
    case 0x91: return 0x46;  // Scroll Lock
    case 0xBA: return 0x27; case 0xBB: return 0x0D; case 0xBC: return 0x33; case 0xBD: return 0x0C;
    case 0xBE: return 0x34; case 0xBF: return 0x35; case 0xC0: return 0x29;
    case 0xDB: return 0x1A; case 0xDC: return 0x2B; case 0xDD: return 0x1B; case 0xDE: return 0x28; case 0xE2: return 0x56;
    default: return 0;  // media and browser keys, among others, have no scan code here
  }
}

std::uint32_t SimInputSystem::send_input(std::span<const InputRecord> records) {
  std::function<void(std::span<const InputRecord>)> hook;
  {
    std::lock_guard lock(mutex);
    hook = on_send;
  }
  if (hook) hook(records);
  bool moved = false;
  std::int32_t x = 0, y = 0;
  std::function<void(std::int32_t, std::int32_t)> moved_hook;
  {
    std::lock_guard lock(mutex);
    if (refuse_send) return 0;
    send_calls.emplace_back(records.begin(), records.end());
    for (const InputRecord& r : records) moved = move_cursor(r, screen, cursor_x, cursor_y) || moved;
    x = cursor_x;
    y = cursor_y;
    moved_hook = on_cursor_moved;
  }
  if (moved && moved_hook) moved_hook(x, y);
  return static_cast<std::uint32_t>(records.size());
}

VirtualScreen SimInputSystem::virtual_screen() {
  std::lock_guard lock(mutex);
  return screen;
}

bool SimInputSystem::initialize_touch_injection(std::uint32_t) {
  std::lock_guard lock(mutex);
  touch_inits++;
  return !touch_init_fails;
}

bool SimInputSystem::inject_touch(std::span<const TouchPointer> frame) {
  std::lock_guard lock(mutex);
  if (refuse_touch) return false;
  touch_frames.emplace_back(frame.begin(), frame.end());
  return true;
}

bool SimInputSystem::create_pen_device() {
  std::lock_guard lock(mutex);
  pen_devices++;
  return !pen_device_fails;
}

bool SimInputSystem::inject_pen(const PenPointer& report) {
  std::lock_guard lock(mutex);
  if (refuse_pen) return false;
  pen_reports.push_back(report);
  return true;
}

std::optional<std::uint32_t> SimInputSystem::keyboard_delay() {
  std::lock_guard lock(mutex);
  return delay_setting;
}

std::optional<std::uint32_t> SimInputSystem::keyboard_speed() {
  std::lock_guard lock(mutex);
  return speed_setting;
}

std::int32_t SimInputSystem::cursor_size() {
  std::lock_guard lock(mutex);
  return cursor_metric;
}

bool SimInputSystem::set_system_cursor(const CursorImage& image, std::uint32_t cursor_id) {
  std::lock_guard lock(mutex);
  if (refuse_cursor) return false;
  cursors[cursor_id] = image;
  return true;
}

bool SimInputSystem::reload_system_cursors() {
  std::lock_guard lock(mutex);
  cursor_reloads++;
  cursors.clear();
  return true;
}

bool SimInputSystem::cursor_is_ibeam() {
  std::lock_guard lock(mutex);
  return current_is_ibeam;
}

std::vector<InputRecord> SimInputSystem::all_records() const {
  std::lock_guard lock(mutex);
  std::vector<InputRecord> out;
  for (const auto& call : send_calls) out.insert(out.end(), call.begin(), call.end());
  return out;
}

void SimInputSystem::clear() {
  std::lock_guard lock(mutex);
  send_calls.clear();
  touch_frames.clear();
  pen_reports.clear();
}

}  // namespace quorblend::input::sim
