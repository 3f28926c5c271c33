// The tray balloon: the record handed to Shell_NotifyIconW, field by field as the shell documents it,
// the real call on an icon of a real window, and the tray callback's words as user events.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "win32/tray_notice_win32.hpp"

namespace quorblend::shell {
namespace {

TEST(TrayNotice, the_record_changes_only_the_balloon) {
  const HWND owner = reinterpret_cast<HWND>(static_cast<INT_PTR>(0x1234));
  const NOTIFYICONDATAW data = tray_notice_data(owner, 7, L"Quorblend", L"«roth» quiere emparejarse");
  EXPECT_EQ(data.cbSize, sizeof(NOTIFYICONDATAW));
  EXPECT_EQ(data.hWnd, owner);
  EXPECT_EQ(data.uID, 7u);
  EXPECT_EQ(data.uFlags, static_cast<UINT>(NIF_INFO)) << "the icon, its tip and its callback stay as added";
  EXPECT_EQ(data.dwInfoFlags, static_cast<DWORD>(NIIF_INFO));
  EXPECT_EQ(std::wstring(data.szInfoTitle), L"Quorblend");
  EXPECT_EQ(std::wstring(data.szInfo), L"«roth» quiere emparejarse");
}

TEST(TrayNotice, long_texts_are_cut_to_the_record_and_never_inside_a_pair) {
  struct Case {
    const char* name;
    std::wstring text;
    std::size_t kept;
  };
  const std::wstring pair = L"\xD83D\xDE00";  // one character outside the BMP
  const Case cases[] = {
      {"fits", std::wstring(255, L'a'), 255},
      {"cut at 255", std::wstring(300, L'a'), 255},
      {"a pair across the cut is left out whole", std::wstring(254, L'a') + pair, 254},
      {"a pair before the cut is kept", std::wstring(253, L'a') + pair + L"b", 255},
  };
  for (const Case& c : cases) {
    const NOTIFYICONDATAW data = tray_notice_data(nullptr, 1, c.text, c.text);
    const std::wstring text(data.szInfo);
    EXPECT_EQ(text.size(), c.kept) << c.name;
    EXPECT_EQ(text, c.text.substr(0, c.kept)) << c.name;
    EXPECT_EQ(std::wstring(data.szInfoTitle).size(), std::min<std::size_t>(c.kept, 63)) << c.name;
  }
}

TEST(TrayNotice, the_callback_words_that_show_the_window) {
  EXPECT_EQ(tray_message_event(NIN_BALLOONUSERCLICK), "tray-show");
  EXPECT_EQ(tray_message_event(WM_LBUTTONUP), "tray-show");
  for (UINT other : {static_cast<UINT>(NIN_BALLOONSHOW), static_cast<UINT>(NIN_BALLOONTIMEOUT),
                     static_cast<UINT>(NIN_BALLOONHIDE), static_cast<UINT>(WM_MOUSEMOVE),
                     static_cast<UINT>(WM_LBUTTONDOWN), static_cast<UINT>(WM_RBUTTONUP)}) {
    EXPECT_EQ(tray_message_event(other), std::nullopt) << other;
  }
}

// The real call: an icon added to a window of ours, then the balloon on it. A shell without a
// notification area refuses the icon itself; then there is nothing to show a balloon on.
TEST(TrayNotice, the_shell_takes_the_balloon_on_an_added_icon) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = ::DefWindowProcW;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QuorblendTrayNoticeTest";
  ASSERT_NE(::RegisterClassW(&wc), 0);
  const HWND window = ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(window, nullptr);
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = window;
  icon.uID = 3;
  icon.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
  icon.uCallbackMessage = WM_APP + 2;
  icon.hIcon = ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  wcscpy_s(icon.szTip, L"Quorblend");
  if (!::Shell_NotifyIconW(NIM_ADD, &icon)) {
    ::DestroyWindow(window);
    GTEST_SKIP() << "this shell has no notification area";
  }
  EXPECT_TRUE(show_tray_notice(window, 3, "Quorblend", "«roth» quiere emparejarse"));
  ::Shell_NotifyIconW(NIM_DELETE, &icon);
  ::DestroyWindow(window);
}

}  // namespace
}  // namespace quorblend::shell
