/*
 * Finds a top-level window by its title and asks Windows to foreground it; true means one was
 * found.
 */
#include <windows.h>

#include "client_host/single_instance.hpp"
#include "platform/text.hpp"

namespace quorblend::shell {

bool bring_window_to_front(std::string_view title) {
  const platform::WideString wide = platform::to_wide_nul(title);
  HWND window = ::FindWindowW(nullptr, wide.c_str());
  if (window == nullptr) return false;
  ::SetForegroundWindow(window);
  return true;
}

}  // namespace quorblend::shell
