#pragma once
// Repeat of a held key for the phone link: Windows repeats no injected key, so a thread
// ("quorblend-key-repeat") injects the held key again with the delay and rate of the PC's keyboard
// settings. The phone link injects its keys through `inject_key_for_repeat`, which injects and notes
// them under the same lock the repeat takes, so a repeat can never land after the key's key-up.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/clock.hpp"
#include "stream_input/injector.hpp"

namespace quorblend::input {

struct KeyRepeatTiming {
  std::chrono::milliseconds delay{500};      // before the first repeat
  std::chrono::nanoseconds interval{33'000'000};  // between repeats
  bool operator==(const KeyRepeatTiming&) const = default;
};

// From SPI_GETKEYBOARDDELAY (0..3) and SPI_GETKEYBOARDSPEED (0..31); 500 ms / 33 ms when either is
// missing.
KeyRepeatTiming key_repeat_timing_from(std::optional<std::uint32_t> delay_setting,
                                       std::optional<std::uint32_t> speed_setting);
KeyRepeatTiming read_key_repeat_timing(InputSystem& system);

struct KeyRepeatState {
  std::mutex mutex;
  std::condition_variable held;  // a key went down (or the thread is stopped): the thread ticks again
  std::uint16_t held_key = 0;
  std::optional<std::chrono::nanoseconds> since;  // none when no key is held
};

// Bookkeeping of one key the phone link injected (the caller injected it itself).
void note_key_for_repeat(KeyRepeatState& state, std::uint16_t virtual_key, bool down, std::chrono::nanoseconds now);

// Injects a key event of the phone link and notes it, under the state lock. Other events are injected
// as they are.
void inject_key_for_repeat(KeyRepeatState& state, Injector& injector, const InputEvent& event,
                           std::chrono::nanoseconds now);

// One tick of the repeat loop at `now`: true when the held key was injected again.
bool key_repeat_tick(KeyRepeatState& state, const KeyRepeatTiming& timing, Injector& injector,
                     std::chrono::nanoseconds now);

// The repeat thread: ticks every 10 ms while a key is held, sleeps without waking while none is, until
// stopped or destroyed.
class KeyRepeat {
 public:
  KeyRepeat(Injector& injector, KeyRepeatTiming timing, platform::SteadyClock& clock = platform::system_steady_clock());
  ~KeyRepeat();
  KeyRepeat(const KeyRepeat&) = delete;
  KeyRepeat& operator=(const KeyRepeat&) = delete;

  KeyRepeatState& state() { return *state_; }
  const KeyRepeatTiming& timing() const { return timing_; }
  void stop();

 private:
  std::shared_ptr<KeyRepeatState> state_;
  KeyRepeatTiming timing_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::thread thread_;
};

// Reads the timing and starts the thread over the process's injector; when the thread cannot start,
// keys simply do not repeat.
std::unique_ptr<KeyRepeat> start_key_repeat();

}  // namespace quorblend::input
