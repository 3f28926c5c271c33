/*
 * Corrects the rectangle Windows proposes during a resize and passes other messages to the
 * procedure that was there before.
 */
#include "keep_aspect_win32.hpp"

#include "client_host/window_geometry.hpp"

namespace quorblend::shell {

namespace {
WNDPROC g_previous_proc = nullptr;
}  // namespace

LRESULT CALLBACK keep_aspect_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_SIZING && lparam != 0) {
    auto* r = reinterpret_cast<RECT*>(lparam);
    // For WM_SIZING, wparam names the dragged edge or corner.
    const PixelRect kept = keep_aspect(static_cast<std::uint32_t>(wparam), PixelRect{r->left, r->top, r->right, r->bottom});
    *r = RECT{kept.left, kept.top, kept.right, kept.bottom};
    // TRUE tells Windows the message was handled; the old procedure does not see it.
    return TRUE;
  }
  return ::CallWindowProcW(g_previous_proc, window, message, wparam, lparam);
}

void install_keep_aspect_proc(HWND window) {
  g_previous_proc =
      reinterpret_cast<WNDPROC>(::SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(keep_aspect_proc)));
}

}  // namespace quorblend::shell
