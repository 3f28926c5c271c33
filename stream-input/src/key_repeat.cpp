/*
 * Repeats a held key the way a keyboard does. Key events pass through inject_key_for_repeat, which
 * notes the newest held key in a shared state; a background thread sleeps until there is one, then
 * checks about every 10 ms and injects another key-down when it is due. One mutex guards that
 * state and stays locked while keys are injected.
 */
#include "stream_input/key_repeat.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "platform/threads.hpp"

namespace quorblend::input {

using namespace std::chrono_literals;

// Converts the Windows settings: delay 0 to 3 becomes 250 to 1000 ms, and speed 0 to 31 becomes
// 2.5 to 30 repeats a second, so speed 31 gives about 33 ms. If either is missing, both fall back
// to the defaults.
KeyRepeatTiming key_repeat_timing_from(std::optional<std::uint32_t> delay_setting,
                                       std::optional<std::uint32_t> speed_setting) {
  if (!delay_setting || !speed_setting) return KeyRepeatTiming{};
  KeyRepeatTiming t;
  t.delay = std::chrono::milliseconds(250 * (std::min<std::uint32_t>(*delay_setting, 3) + 1));
  const double rate = std::min<std::uint32_t>(*speed_setting, 31) * 27.5 / 31.0 + 2.5;
  t.interval = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate));
  return t;
}

KeyRepeatTiming read_key_repeat_timing(InputSystem& system) {
  return key_repeat_timing_from(system.keyboard_delay(), system.keyboard_speed());
}

namespace {
// The caller holds state.mutex. Only the newest key repeats: after A then B, releasing A changes
// nothing, and releasing B stops repeating without going back to A.
void note_locked(KeyRepeatState& state, std::uint16_t vk, bool down, std::chrono::nanoseconds now) {
  if (down) {
    if (!is_repeatable_key(vk)) return;
    state.held_key = vk;
    state.since = now;
    state.held.notify_all();
  } else if (state.since && state.held_key == vk) {
    state.since.reset();
  }
}
}  // namespace

void note_key_for_repeat(KeyRepeatState& state, std::uint16_t vk, bool down, std::chrono::nanoseconds now) {
  std::lock_guard lock(state.mutex);
  note_locked(state, vk, down, now);
}

void inject_key_for_repeat(KeyRepeatState& state, Injector& injector, const InputEvent& event,
                           std::chrono::nanoseconds now) {
  std::uint16_t vk = 0;
  bool down = false;
  if (const auto* k = std::get_if<KeyByVirtualKey>(&event)) {
    vk = k->virtual_key;
    down = k->down;
  } else if (const auto* p = std::get_if<KeyByPosition>(&event)) {
    vk = p->virtual_key;
    down = p->down;
  } else {
    injector.inject_input(event);
    return;
  }
  // Injecting under the lock keeps a due repeat from slipping in between this key-up and its
  // bookkeeping, which would leave the key down in Windows.
  std::lock_guard lock(state.mutex);
  note_locked(state, vk, down, now);
  injector.inject_input(event);
}

// Injects at most one repeat per call. since moves forward by one interval each time: with delay
// 500 and interval 33, a press at 0 repeats at 500, since becomes 33 and the next is due at 533. A
// late tick catches up over the following calls.
bool key_repeat_tick(KeyRepeatState& state, const KeyRepeatTiming& timing, Injector& injector,
                     std::chrono::nanoseconds now) {
  std::lock_guard lock(state.mutex);
  if (!state.since) return false;
  const auto elapsed = now > *state.since ? now - *state.since : 0ns;
  if (elapsed < timing.delay) return false;
  *state.since += std::min<std::chrono::nanoseconds>(elapsed, timing.interval);
  injector.inject_input(KeyByVirtualKey{true, state.held_key});
  return true;
}

// The thread shares ownership of the state and the flag but refers to injector and clock, which
// must outlive it.
KeyRepeat::KeyRepeat(Injector& injector, KeyRepeatTiming timing, platform::SteadyClock& clock)
    : state_(std::make_shared<KeyRepeatState>()), timing_(timing), running_(std::make_shared<std::atomic<bool>>(true)) {
  try {
    thread_ = std::thread([state = state_, running = running_, timing, &injector, &clock] {
      platform::set_current_thread_name("quorblend-key-repeat");
      while (running->load()) {
        {
          std::unique_lock lock(state->mutex);
          state->held.wait(lock, [&] { return !running->load() || state->since.has_value(); });
        }
        if (!running->load()) return;
        // Sleeps without the lock so key events can get in; the tick then checks again whether the
        // key is still held.
        std::this_thread::sleep_for(10ms);
        key_repeat_tick(*state, timing, injector, clock.now());
      }
    });
  } catch (const std::system_error&) {
    // No thread: keys do not repeat.
  }
}

// The flag changes under the mutex, or the thread could miss the wake-up between its check and its
// wait. A second call finds nothing to join.
void KeyRepeat::stop() {
  {
    std::lock_guard lock(state_->mutex);
    running_->store(false);
    state_->held.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

KeyRepeat::~KeyRepeat() { stop(); }

std::unique_ptr<KeyRepeat> start_key_repeat() {
  return std::make_unique<KeyRepeat>(system_injector(), read_key_repeat_timing(system_input()));
}

}  // namespace quorblend::input
