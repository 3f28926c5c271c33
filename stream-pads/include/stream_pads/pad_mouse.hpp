#pragma once
// A pad that drives the mouse pointer: the right stick moves it, the left stick scrolls, face and
// shoulder buttons click, the right trigger holds Alt and LB then gives Tab. Share, or L3 held 3 s,
// switches the mode; while it is on the game sees the pad at rest (the feeder sends neutral states)
// and the system arrow and text cursor are a yellow circle and bar.
//
// One thread "quorblend-pad-mouse" per share runs an 8 ms clock while there is something to do (the mode
// on with a stick out of its dead zone, or L3 being timed) and otherwise waits for the next input; the
// feeder writes the latest input into the share, the thread reads it. Movement follows the time that
// passed between ticks, so a late tick (a Windows sleep of 8 ms can take 15.6) moves the pointer as far
// as the ticks it stands for. stop_pad_mouse ends the thread within one tick.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/guarded.hpp"
#include "stream_input/input_event.hpp"
#include "stream_pads/pad_state.hpp"

namespace quorblend::pads {

// The pad-as-mouse view of one pad state: buttons in GIP order (gip_state.hpp), up positive.
struct PadMouseInput {
  std::uint16_t buttons = 0;
  std::int16_t lx = 0, ly = 0, rx = 0, ry = 0;
  std::uint8_t right_trigger = 0;
  std::uint8_t share = 0;
  bool operator==(const PadMouseInput&) const = default;
};

// From a bus pad's state: Share is the touchpad-click bit.
PadMouseInput pad_mouse_input_from_state(const PadState& state);

struct PadMouseShare {
  platform::Guarded<PadMouseInput> input;
  std::atomic<bool> mode_on{false};
  std::atomic<bool> running{true};
  bool start_on = false;
  // What wakes a resting thread: a count of stores and stops, under its own lock.
  std::mutex wake_mutex;
  std::condition_variable wake;
  std::uint64_t wakes = 0;
};

// Stores the input unless the share's lock is broken, and wakes the thread.
void store_latest_pad_state(PadMouseShare& share, const PadMouseInput& input);
// Clears `running` and wakes the thread, which ends within one tick.
void stop_pad_mouse(PadMouseShare& share);

// The mode last chosen by any pad-as-mouse thread (a pad plugged later starts in it).
std::atomic<bool>& pad_mouse_last_mode();

struct MouseModeState {
  std::optional<std::chrono::nanoseconds> l3_since;
  std::optional<std::chrono::nanoseconds> last_tick;  // none: the next tick counts as one 8 ms tick
  float pointer_rest_x = 0, pointer_rest_y = 0;
  float wheel_rest_v = 0, wheel_rest_h = 0;
  std::uint16_t buttons = 0;  // bit 0 left, 1 right, 2 middle, 3 back, 4 forward
  bool on = false;
  bool share_seen = false;
  bool l3_done = false;
  bool alt_held = false;
  bool tab_held = false;
  std::uint8_t cursor_state = 2;  // 0 replaced, 1 reloaded, 2 untouched
};

struct MouseTick {
  std::vector<input::InputEvent> events;
  bool on = false;
  bool clicked = false;
  std::optional<bool> mode_change;
};

// The pointer and the wheel move by the time since the last tick (at most 50 ms of it): 14 px and 0.12
// notches per 8 ms at full deflection.
MouseTick pad_mouse_tick(MouseModeState& state, const PadMouseInput& input, std::chrono::nanoseconds now);
// Nothing for the clock to do until the input changes: the mode off, or on with both sticks at rest,
// and L3 not being timed.
bool pad_mouse_rests(const MouseModeState& state, const PadMouseInput& input);
// Switches the mode (start_on, or a toggle outside a tick).
void toggle_pad_mouse(MouseModeState& state, MouseTick& tick);
// Injects the tick's events and swaps or restores the cursors on a mode change.
void apply_mouse_output(const MouseTick& tick, MouseModeState& state);

// The n x n yellow circle and bar, 0xAARRGGBB pixels as little-endian bytes.
std::vector<std::uint8_t> pad_mouse_circle(std::uint32_t n);
std::vector<std::uint8_t> pad_mouse_bar(std::uint32_t n);

// What the clock of one thread needs; tests give a manual clock and a sleep that advances it, and may
// give a rest that stands for the wait for the next input (called with kPadMouseRestWait; without one,
// a test clock's thread ticks on through its rests).
struct PadMouseClock {
  const platform::SteadyClock* clock = nullptr;          // none: the system's
  std::function<void(std::chrono::milliseconds)> sleep;  // none: the thread sleeps
  std::function<void(std::chrono::milliseconds)> rest = nullptr;  // none: as above
};
// The longest a resting thread waits before it looks again on its own.
inline constexpr std::chrono::milliseconds kPadMouseRestWait{1000};

// What a flavour of the thread does beyond the common clock: on a mode change (instead of the bus
// flavour's line naming the pad) and after a left click's 60 ms pause.
struct PadMouseHooks {
  std::function<void(bool on)> mode_changed;
  std::function<void()> clicked;
};

// The clock loop of both flavours.
void run_pad_mouse_loop(std::shared_ptr<PadMouseShare> share, std::string name, PadMouseClock clock,
                        PadMouseHooks hooks);

// The bus flavour's thread with its share: its end stops the thread and waits for it.
class PadMouseThread {
 public:
  PadMouseThread(std::string name, PadMouseClock clock);
  PadMouseThread(const PadMouseThread&) = delete;
  PadMouseThread& operator=(const PadMouseThread&) = delete;
  ~PadMouseThread();
  const std::shared_ptr<PadMouseShare>& share() const { return share_; }

 private:
  std::shared_ptr<PadMouseShare> share_;
  std::thread thread_;
};

// The bus flavour: a new share (running, mode off, start_on the last mode) and its thread, which names
// the pad in its log lines. A thread that cannot be made is not reported.
std::unique_ptr<PadMouseThread> spawn_pad_mouse(std::string name, PadMouseClock clock = {});
// The thread body of the bus flavour.
void run_pad_mouse(std::shared_ptr<PadMouseShare> share, std::string name, PadMouseClock clock);

}  // namespace quorblend::pads
