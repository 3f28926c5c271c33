#pragma once
// The tray icon's balloon: a notice shown beside the icon while the window is in the tray, and the tray
// callback's words turned into the loop's user events (a click on the balloon shows the window).

#include <windows.h>

#include <shellapi.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorblend::shell {

// The NIM_MODIFY record that shows a balloon on the icon `icon_id` of `owner`: only NIF_INFO, so the
// icon, its tip and its callback stay as added; the title and the text cut to what the record holds
// (63 and 255 characters and a NUL), never inside a surrogate pair; the standard information icon.
NOTIFYICONDATAW tray_notice_data(HWND owner, UINT icon_id, std::wstring_view title, std::wstring_view text);

// Shows the balloon (Shell_NotifyIconW with NIM_MODIFY); false when the shell refused it.
bool show_tray_notice(HWND owner, UINT icon_id, std::string_view title, std::string_view text);

// The user event of a tray callback (its lParam's low word, the icon added with the classic
// callback): "tray-show" for a released left click and for a click on the balloon; nothing else.
std::optional<std::string> tray_message_event(UINT what);

}  // namespace quorblend::shell
