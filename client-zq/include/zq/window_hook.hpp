#pragma once
// The window hook: how the UI server reaches the window loop on the main thread. Main installs it once
// the window loop exists; calling it posts "tray-show" there. Until then (and on Linux, where the app
// runs without a window) the slot is empty and a call does nothing.

#include <functional>
#include <memory>

#include "platform/guarded.hpp"

namespace quorblend::zq {

using WindowHook = std::function<void()>;

platform::Guarded<std::shared_ptr<const WindowHook>>& window_hook_slot();

// Replaces the installed hook (nothing empties the slot).
void install_window_hook(std::shared_ptr<const WindowHook> hook);

// Calls the installed hook outside the slot's lock; nothing happens when none is installed or the slot
// is poisoned.
void call_window_hook();

}  // namespace quorblend::zq
