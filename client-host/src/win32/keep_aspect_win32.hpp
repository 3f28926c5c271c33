#pragma once
// The main window's aspect lock: a window procedure put in front of the window's own, which keeps the
// rectangle Windows proposes while the user drags an edge at the page's ratio and hands every other
// message to the procedure it replaced.

#include <windows.h>

namespace quorblend::shell {

LRESULT CALLBACK keep_aspect_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Puts keep_aspect_proc in front of the window's procedure; the procedure it replaces is kept for the
// process (one main window).
void install_keep_aspect_proc(HWND window);

}  // namespace quorblend::shell
