// The aspect lock on a real window: WM_SIZING sent to a window whose procedure keep_aspect_proc has
// replaced, the proposed rectangle read back, and every other message reaching the replaced procedure.
#include <windows.h>

#include <gtest/gtest.h>

#include "win32/keep_aspect_win32.hpp"

namespace quorblend::shell {
namespace {

constexpr UINT kProbe = WM_APP + 7;
int g_probes = 0;
int g_sizings_seen = 0;

LRESULT CALLBACK original_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kProbe) {
    ++g_probes;
    return static_cast<LRESULT>(wparam + static_cast<WPARAM>(lparam));
  }
  if (message == WM_SIZING) ++g_sizings_seen;
  return ::DefWindowProcW(window, message, wparam, lparam);
}

class KeepAspectWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSW wc{};
    wc.lpfnWndProc = original_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuorblendAspectTest";
    ::RegisterClassW(&wc);
    window_ = ::CreateWindowExW(0, wc.lpszClassName, L"aspect", WS_POPUP | WS_THICKFRAME, 100, 100, 1604, 855, nullptr,
                                nullptr, wc.hInstance, nullptr);
    ASSERT_NE(window_, nullptr) << ::GetLastError();
    install_keep_aspect_proc(window_);
  }
  void TearDown() override {
    if (window_) ::DestroyWindow(window_);
  }
  HWND window_ = nullptr;
};

TEST_F(KeepAspectWindow, a_dragged_edge_keeps_the_ratio_and_other_messages_pass_through) {
  struct Case {
    WPARAM edge;
    RECT proposed;
    RECT kept;
  };
  const Case cases[] = {
      // Right edge dragged to 1700 wide: 1700 / 1.875 = 906.67, rounded to 907.
      {WMSZ_RIGHT, {0, 0, 1700, 855}, {0, 0, 1700, 907}},
      {WMSZ_LEFT, {-96, 0, 1604, 855}, {-96, 0, 1604, 907}},
      // Top or bottom: the width follows the height (900 x 1.875 = 1687.5, half away from zero).
      {WMSZ_TOP, {0, -45, 1604, 855}, {0, -45, 1688, 855}},
      {WMSZ_BOTTOM, {10, 20, 1614, 920}, {10, 20, 1698, 920}},
      // The top corners move the top, not the bottom.
      {WMSZ_TOPLEFT, {0, 0, 1700, 855}, {0, -52, 1700, 855}},
      {WMSZ_TOPRIGHT, {0, 0, 1700, 855}, {0, -52, 1700, 855}},
      {WMSZ_BOTTOMLEFT, {0, 0, 1700, 855}, {0, 0, 1700, 907}},
      {WMSZ_BOTTOMRIGHT, {0, 0, 1700, 855}, {0, 0, 1700, 907}},
      {0, {0, 0, 1500, 10}, {0, 0, 1500, 800}},
  };
  for (const Case& c : cases) {
    RECT r = c.proposed;
    EXPECT_EQ(::SendMessageW(window_, WM_SIZING, c.edge, reinterpret_cast<LPARAM>(&r)), TRUE) << c.edge;
    EXPECT_EQ(r.left, c.kept.left) << c.edge;
    EXPECT_EQ(r.top, c.kept.top) << c.edge;
    EXPECT_EQ(r.right, c.kept.right) << c.edge;
    EXPECT_EQ(r.bottom, c.kept.bottom) << c.edge;
  }
  EXPECT_EQ(g_sizings_seen, 0) << "WM_SIZING is consumed";

  // Any other message reaches the replaced procedure with its parameters, and its answer comes back.
  EXPECT_EQ(::SendMessageW(window_, kProbe, 40, 2), 42);
  EXPECT_EQ(g_probes, 1);
  // A real resize through Windows still works (it goes through the replaced procedure).
  ASSERT_TRUE(::SetWindowPos(window_, nullptr, 0, 0, 1200, 640, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE));
  RECT outer{};
  ASSERT_TRUE(::GetWindowRect(window_, &outer));
  EXPECT_EQ(outer.right - outer.left, 1200);
  EXPECT_EQ(outer.bottom - outer.top, 640);
}

}  // namespace
}  // namespace quorblend::shell
