// The DPI calls found at run time, on a real window under Wine: where Windows has them they are the
// system's own, and where the look-up finds none (an older Windows) every call still answers with the
// older system's value and nothing fails.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "win32/dpi_win32.hpp"

namespace quorblend::shell {
namespace {

// Gives each test a real window that is never shown. The result of registering the class is not
// checked, because from the second test on the class already exists and registering it fails;
// creating the window is the real check.
class DpiWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSW wc{};
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuorblendDpiTest";
    ::RegisterClassW(&wc);
    window_ = ::CreateWindowExW(0, wc.lpszClassName, L"dpi", WS_POPUP | WS_THICKFRAME, 100, 100, 800, 600, nullptr,
                                nullptr, wc.hInstance, nullptr);
    ASSERT_NE(window_, nullptr) << ::GetLastError();
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed its assertion, and then there is no window to destroy.
    if (window_) ::DestroyWindow(window_);
  }
  HWND window_ = nullptr;
};

// The horizontal DPI of the whole screen, which is the value the older calls have to offer for
// every window and monitor.
UINT screen_dpi() {
  HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSX);
  ::ReleaseDC(nullptr, screen);
  return static_cast<UINT>(dpi);
}

TEST_F(DpiWindow, each_call_is_looked_up_in_its_documented_module) {
  std::set<std::string> asked;
  (void)find_dpi_calls([&](const wchar_t* module, const char* name) -> void* {
    // Records module and name together, so a function looked up in the wrong DLL fails the
    // comparison, and an unexpected module shows up as "?:". Since it is a set, looking a call up
    // twice does not matter.
    asked.insert((std::wstring(module) == L"user32.dll" ? "user32:" : std::wstring(module) == L"shcore.dll" ? "shcore:" : "?:") +
                 std::string(name));
    return nullptr;
  });
  const std::set<std::string> expected = {
      "user32:SetProcessDpiAwarenessContext", "user32:GetDpiForWindow",
      "user32:AdjustWindowRectExForDpi",      "user32:GetThreadDpiAwarenessContext",
      "user32:AreDpiAwarenessContextsEqual",  "user32:GetAwarenessFromDpiAwarenessContext",
      "shcore:GetDpiForMonitor"};
  EXPECT_EQ(asked, expected);
}

TEST_F(DpiWindow, without_the_calls_every_answer_is_the_older_systems) {
  const DpiCalls none = find_dpi_calls([](const wchar_t*, const char*) -> void* { return nullptr; });
  EXPECT_FALSE(set_per_monitor_awareness(none));
  EXPECT_EQ(window_dpi(none, window_), screen_dpi());
  EXPECT_EQ(monitor_dpi(none, ::MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY)), screen_dpi());
  const DWORD style = WS_POPUP | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_SYSMENU;
  RECT ours{0, 0, 1604, 826};
  // 144 is passed on purpose: without the per-DPI call it has to be ignored, and the result must
  // equal that of AdjustWindowRectEx, which takes no DPI.
  ASSERT_TRUE(adjust_window_rect(none, ours, style, 0, 144));
  RECT plain{0, 0, 1604, 826};
  ASSERT_TRUE(::AdjustWindowRectEx(&plain, style, FALSE, 0));
  EXPECT_TRUE(EqualRect(&ours, &plain));
  EXPECT_EQ(dpi_awareness_text(none), "DPI del sistema (Windows sin DPI por monitor)");
}

TEST_F(DpiWindow, where_windows_has_them_they_are_the_systems_own) {
  const DpiCalls& calls = dpi_calls();
  // These assertions come first because the pointers are called directly below, and a null one
  // would crash the test.
  ASSERT_NE(calls.dpi_for_window, nullptr) << "Wine offers GetDpiForWindow";
  ASSERT_NE(calls.adjust_window_rect_for_dpi, nullptr);
  ASSERT_NE(calls.dpi_for_monitor, nullptr);
  EXPECT_EQ(window_dpi(calls, window_), calls.dpi_for_window(window_));
  RECT ours{0, 0, 1604, 826};
  ASSERT_TRUE(adjust_window_rect(calls, ours, WS_POPUP | WS_THICKFRAME, 0, 96));
  // Starts from the same rectangle as ours, since both calls change theirs in place.
  RECT direct{0, 0, 1604, 826};
  ASSERT_TRUE(calls.adjust_window_rect_for_dpi(&direct, WS_POPUP | WS_THICKFRAME, FALSE, 0, 96));
  EXPECT_TRUE(EqualRect(&ours, &direct));
  EXPECT_NE(dpi_awareness_text(calls), "DPI del sistema (Windows sin DPI por monitor)");
}

}  // namespace
}  // namespace quorblend::shell
