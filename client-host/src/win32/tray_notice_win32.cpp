/*
 * Fills the shell's notification record for a balloon and turns tray callback codes into user
 * events. Showing a notice widens both texts, copies them into a fresh record and sends it to an
 * icon that must already exist, since the message is a modify. The click side keeps no state and
 * leaves the event's name to tray_click_event.
 */
#include "tray_notice_win32.hpp"

#include <algorithm>
#include <cstddef>

#include "client_host/window_loop.hpp"
#include "platform/text.hpp"

namespace quorblend::shell {
namespace {

// Copies as much of `text` as fits with its NUL, leaving a high surrogate out rather than alone.
template <std::size_t N>
void copy_cut(wchar_t (&into)[N], std::wstring_view text) {
  std::size_t n = std::min(text.size(), N - 1);
  // Only a real cut is trimmed: with N = 64 and 70 units, n is 63, or 62 when unit 62 is a high
  // surrogate.
  if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  std::copy_n(text.data(), n, into);
  into[n] = L'\0';
}

}  // namespace

NOTIFYICONDATAW tray_notice_data(HWND owner, UINT icon_id, std::wstring_view title, std::wstring_view text) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = owner;
  data.uID = icon_id;
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = NIIF_INFO;
  copy_cut(data.szInfoTitle, title);
  copy_cut(data.szInfo, text);
  return data;
}

bool show_tray_notice(HWND owner, UINT icon_id, std::string_view title, std::string_view text) {
  // The wide temporaries live until this statement ends, by which time the record holds its own
  // copies.
  NOTIFYICONDATAW data = tray_notice_data(owner, icon_id, platform::to_wide_nul(title).c_str(),
                                          platform::to_wide_nul(text).c_str());
  return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

std::optional<std::string> tray_message_event(UINT what) {
  switch (what) {
    case WM_LBUTTONUP: return tray_click_event(TrayButton::Left, TrayClick::Release);
    case WM_LBUTTONDOWN: return tray_click_event(TrayButton::Left, TrayClick::Press);
    case WM_LBUTTONDBLCLK: return tray_click_event(TrayButton::Left, TrayClick::DoubleClick);
    case WM_RBUTTONUP: return tray_click_event(TrayButton::Right, TrayClick::Release);
    case NIN_BALLOONUSERCLICK: return tray_click_event(TrayButton::Left, TrayClick::NoticeClick);
    default: return std::nullopt;
  }
}

}  // namespace quorblend::shell
