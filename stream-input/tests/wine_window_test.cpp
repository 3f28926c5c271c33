// What the Windows back end injects reaches a window of this program: key downs and ups and
// characters as window messages, pointer moves as the cursor position. Runs under Wine with its own
// X server (Xvfb) in CI, and on a Windows desktop as it is.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <thread>
#include <vector>

#include "stream_input/cursor.hpp"
#include "stream_input/injector.hpp"
#include "stream_input/key_repeat.hpp"
#include "qbtest/wait.hpp"

namespace quorblend::input {
namespace {

struct Seen {
  std::vector<WPARAM> key_downs, key_ups;  // scan codes
  std::vector<WPARAM> chars;
};
Seen* g_seen = nullptr;

LRESULT CALLBACK record_proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  if (g_seen) {
    const WPARAM scan = (static_cast<std::uint32_t>(l) >> 16) & 0xFF;
    if (msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN) g_seen->key_downs.push_back(scan);
    if (msg == WM_KEYUP || msg == WM_SYSKEYUP) g_seen->key_ups.push_back(scan);
    if (msg == WM_CHAR) g_seen->chars.push_back(w);
  }
  return DefWindowProcW(hwnd, msg, w, l);
}

class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSW wc{};
    wc.lpfnWndProc = record_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuorblendInputTest";
    wc.hCursor = LoadCursorW(nullptr, IDC_IBEAM);
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"input", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400,
                            300, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(hwnd_, nullptr);
    ShowWindow(hwnd_, SW_SHOW);
    SetForegroundWindow(hwnd_);
    SetFocus(hwnd_);
    pump_for(std::chrono::milliseconds(300));
    // A click inside the window makes it the active one also where no window manager hands out the
    // focus (a bare X server under Wine).
    RECT r{};
    GetWindowRect(hwnd_, &r);
    Injector& injector = system_injector();
    injector.inject_input(PixelMove{(r.left + r.right) / 2, (r.top + r.bottom) / 2});
    injector.inject_input(MouseButton{MouseButtonId::Left, true});
    injector.inject_input(MouseButton{MouseButtonId::Left, false});
    pump_for(std::chrono::milliseconds(300));
    std::printf("foreground is the test window: %d\n", GetForegroundWindow() == hwnd_ ? 1 : 0);
    g_seen = &seen_;
  }
  void TearDown() override {
    g_seen = nullptr;
    if (hwnd_) DestroyWindow(hwnd_);
  }
  void pump_for(std::chrono::milliseconds ms) {
    const auto until = std::chrono::steady_clock::now() + ms;
    while (std::chrono::steady_clock::now() < until) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  template <class Pred>
  bool pump_until(Pred pred) {
    return qbtest::wait_until([&] {
      if (pred()) return true;
      pump_for(std::chrono::milliseconds(10));
      return false;
    });
  }

  HWND hwnd_ = nullptr;
  Seen seen_;
};

bool contains(const std::vector<WPARAM>& v, WPARAM w) { return std::find(v.begin(), v.end(), w) != v.end(); }

TEST_F(WindowFixture, injected_keys_and_characters_reach_the_focused_window) {
  Injector& injector = system_injector();
  injector.inject_input(KeyByVirtualKey{true, 'A'});
  injector.inject_input(KeyByVirtualKey{false, 'A'});
  // Keys travel by scan code: the message's scan code is what was injected (Wine 8 leaves the
  // virtual key of such a message 0, Windows fills it in).
  EXPECT_TRUE(pump_until([&] { return contains(seen_.key_downs, 0x1E) && contains(seen_.key_ups, 0x1E); }));
  injector.inject_input(KeyByPosition{true, 'Q'});
  injector.inject_input(KeyByPosition{false, 'Q'});
  EXPECT_TRUE(pump_until([&] { return contains(seen_.key_downs, 0x10) && contains(seen_.key_ups, 0x10); }));
  injector.inject_input(UnicodeChar{0xE9});
  EXPECT_TRUE(pump_until([&] { return contains(seen_.chars, 0xE9); }));
}

TEST_F(WindowFixture, injected_pointer_moves_place_the_cursor) {
  Injector& injector = system_injector();
  injector.inject_input(PixelMove{200, 180});
  POINT p{};
  EXPECT_TRUE(pump_until([&] { return GetCursorPos(&p) && std::abs(p.x - 200) <= 1 && std::abs(p.y - 180) <= 1; }))
      << p.x << "," << p.y;
  injector.inject_input(RelativeMove{15, 10});
  EXPECT_TRUE(pump_until([&] { return GetCursorPos(&p) && p.x > 200 && p.y > 180; })) << p.x << "," << p.y;
  // Clicks and wheels go through without harm to the window.
  injector.inject_input(MouseButton{MouseButtonId::Left, true});
  injector.inject_input(MouseButton{MouseButtonId::Left, false});
  injector.inject_input(Wheel{120, -120});
  pump_for(std::chrono::milliseconds(50));
}

TEST(WindowsInputSystem, settings_touch_pen_and_cursor_answers) {
  const KeyRepeatTiming timing = read_key_repeat_timing(system_input());
  EXPECT_GE(timing.delay.count(), 250);
  EXPECT_LE(timing.delay.count(), 1000);
  EXPECT_GE(timing.interval.count(), 33'000'000);
  EXPECT_LE(timing.interval.count(), 400'000'000);
  // Where this Windows has no touch injection or synthetic pen (Wine among them), the capability is 0
  // and touch and pen events are dropped without harm; on a real PC both work.
  Injector& injector = system_injector();
  const std::uint32_t capability = injector.pen_touch_capability();
  std::printf("touch and pen capability on this Windows: %u\n", capability);
  EXPECT_LE(capability, 1u);
  TouchEvent down;
  down.kind = pointer_kind::kDown;
  down.pointer_id = 1;
  down.x = 10;
  down.y = 10;
  injector.inject_input(down);
  injector.inject_input(PenEvent{pointer_kind::kHover, 0, 0xFF, false, 0, 0xFFFF, 10, 10});
  injector.release_touch();
  injector.release_pen();
  EXPECT_GE(system_cursor_size(system_input()), 1u);
  std::printf("cursor is the I-beam: %d\n", cursor_is_ibeam(system_input()) ? 1 : 0);
}

}  // namespace
}  // namespace quorblend::input
