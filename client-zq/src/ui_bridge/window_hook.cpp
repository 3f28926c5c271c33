#include "zq/window_hook.hpp"

namespace quorblend::zq {

platform::Guarded<std::shared_ptr<const WindowHook>>& window_hook_slot() {
  static platform::Guarded<std::shared_ptr<const WindowHook>> slot;
  return slot;
}

void install_window_hook(std::shared_ptr<const WindowHook> hook) { window_hook_slot().replace(std::move(hook)); }

void call_window_hook() {
  // Copied under the lock and called after it, so a hook that takes the window loop's own lock can never
  // meet a second caller inside this slot.
  auto hook = window_hook_slot().copy();
  if (hook && *hook && **hook) (**hook)();
}

}  // namespace quorblend::zq
