/*
 * Turns a gamepad into a mouse on a thread of its own. Other threads store the latest pad state in
 * a PadMouseShare and wake the loop; about every 8 ms the loop passes that state to
 * pad_mouse_tick, which changes a MouseModeState and returns events, and apply_mouse_output
 * injects them and swaps the system cursor. When no stick or gesture needs the passing of time,
 * the loop rests until the next wake. The mode state belongs to the loop thread alone and needs no
 * lock, and whatever is still held is let go when the loop ends.
 */
#include "stream_pads/pad_mouse.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "platform/log.hpp"
#include "platform/threads.hpp"
#include "stream_input/cursor.hpp"
#include "stream_input/injector.hpp"
#include "stream_pads/gip_state.hpp"

namespace quorblend::pads {
namespace {

using input::InputEvent;
using input::KeyByVirtualKey;
using input::MouseButton;
using input::MouseButtonId;

constexpr float kDeadZone = 0.12f;
constexpr std::uint16_t kAltKey = 0x12, kTabKey = 0x09;
// Used for the log only; it has to agree with kTick, as 1000 / 8 = 125.
constexpr int kTicksPerSecond = 125;
constexpr int kGestureSeconds = 3;
constexpr std::uint32_t kOcrIbeam = 32513;
constexpr std::chrono::nanoseconds kTick = std::chrono::milliseconds(8);
// Limits how far the pointer can jump after a stall: 50 ms counts as 6.25 ticks at most.
constexpr std::chrono::nanoseconds kLongestStep = std::chrono::milliseconds(50);

// Dead zone and square curve: the stick's deflection beyond 0.12, scaled to 0..1 and squared, along
// its direction.
std::pair<float, float> curve(std::int16_t a, std::int16_t b) {
  const float x = std::clamp(a / 32767.0f, -1.0f, 1.0f);
  const float y = std::clamp(b / 32767.0f, -1.0f, 1.0f);
  const float r = std::sqrt(x * x + y * y);
  // Also avoids dividing by zero below, and returns exact zeros, which pad_mouse_rests compares
  // against.
  if (r <= kDeadZone) return {0, 0};
  // The clamp keeps a diagonal, where r can reach 1.41, no faster than a straight push. Half
  // deflection gives (0.5 - 0.12) / 0.88 = 0.43, squared about 0.19.
  const float t = std::clamp((r - kDeadZone) / (1.0f - kDeadZone), 0.0f, 1.0f);
  return {t * t * x / r, t * t * y / r};
}

std::int32_t saturate_i32(float v) {
  // As a float this limit is really 2147483648, so whatever is below it fits and the cast is
  // defined.
  if (v >= 2147483647.0f) return 2147483647;
  if (v <= -2147483648.0f) return -2147483647 - 1;
  return static_cast<std::int32_t>(v);
}

std::int16_t wheel_units(float whole) {
  const auto notches = static_cast<std::int16_t>(std::clamp(whole, -32768.0f, 32767.0f));
  // One notch is 120 units. The product is taken unsigned so that it cannot overflow a signed
  // type: -1 becomes 65535 * 120, whose low 16 bits are -120.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(notches) * 120u);
}

// Tab goes up before Alt, the same order as in pad_mouse_tick. The state is cleared too, so a
// second call adds no events.
void release_mouse_inputs(MouseModeState& s, std::vector<InputEvent>& out) {
  for (int b = 0; b < 5; ++b) {
    if (s.buttons & (1u << b)) out.push_back(MouseButton{static_cast<MouseButtonId>(b), false});
  }
  if (s.tab_held) out.push_back(KeyByVirtualKey{false, kTabKey});
  if (s.alt_held) out.push_back(KeyByVirtualKey{false, kAltKey});
  s.buttons = 0;
  s.tab_held = false;
  s.alt_held = false;
}

// Blends from the bright fill at k = 0 to the dark edge at k = 1, where all three channels reach
// 16, for example 227 - 211.
std::uint8_t colour(float base, float dark_step, float k) {
  return static_cast<std::uint8_t>(std::clamp(base - dark_step * k, 0.0f, 255.0f));
}

void put_pixel(std::vector<std::uint8_t>& px, std::size_t i, float k) {
  px[i * 4 + 0] = colour(68, 52, k);    // blue
  px[i * 4 + 1] = colour(227, 211, k);  // green
  px[i * 4 + 2] = colour(215, 199, k);  // red
  px[i * 4 + 3] = 255;
}

std::chrono::nanoseconds clock_now(const PadMouseClock& c) {
  return c.clock ? c.clock->now() : platform::system_steady_clock().now();
}
void clock_sleep(const PadMouseClock& c, std::chrono::milliseconds d) {
  if (c.sleep) {
    c.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

std::uint64_t wakes_now(PadMouseShare& share) {
  std::lock_guard lock(share.wake_mutex);
  return share.wakes;
}

// Until the input changes after `seen`, the thread is stopped, or the longest rest passed.
void rest_until_input(PadMouseShare& share, const PadMouseClock& c, std::uint64_t seen) {
  // A caller's own rest or sleep replaces the real wait, so time can be driven from outside.
  if (c.rest) {
    c.rest(kPadMouseRestWait);
    return;
  }
  if (c.sleep) {
    c.sleep(std::chrono::milliseconds(8));
    return;
  }
  std::unique_lock lock(share.wake_mutex);
  // Comparing with seen catches input that arrived before the wait began; a bare wait would sleep
  // through that notification.
  share.wake.wait_for(lock, kPadMouseRestWait, [&] { return share.wakes != seen || !share.running.load(); });
}

void wake_thread(PadMouseShare& share) {
  {
    // The count changes under the mutex, so a waiter cannot test it and fall asleep between the
    // change and the notification.
    std::lock_guard lock(share.wake_mutex);
    ++share.wakes;
  }
  share.wake.notify_all();
}

}  // namespace

PadMouseInput pad_mouse_input_from_state(const PadState& s) {
  return PadMouseInput{gip_buttons_from_pad(s.buttons), s.lx, s.ly, s.rx, s.ry, s.right_trigger,
                       static_cast<std::uint8_t>((s.buttons & pad_button::kTouchpadClick) ? 1 : 0)};
}

void store_latest_pad_state(PadMouseShare& share, const PadMouseInput& input) {
  {
    // Only the newest state is kept, so one that is replaced before the next tick is never seen.
    // The slot is unlocked before the wake.
    auto slot = share.input.lock();
    if (slot.poisoned()) return;
    *slot = input;
  }
  wake_thread(share);
}

void stop_pad_mouse(PadMouseShare& share) {
  // Cleared before the wake, because the resting thread checks it once woken.
  share.running.store(false);
  wake_thread(share);
}

bool pad_mouse_rests(const MouseModeState& s, const PadMouseInput& in) {
  // A held L3 sends no new input, so the loop must keep ticking to notice when the 3 s are up.
  if (s.l3_since && !s.l3_done) return false;
  if (!s.on) return true;
  // Sticks within the dead zone produce nothing over time, and a button change arrives as new
  // input, so both can wait for a wake. The last tick has already handled the current buttons.
  return curve(in.rx, in.ry) == std::pair{0.0f, 0.0f} && curve(in.ly, in.lx) == std::pair{0.0f, 0.0f};
}

// Shared by the whole process, so that a new connection starts in the mode the last one was
// switched to.
std::atomic<bool>& pad_mouse_last_mode() {
  static std::atomic<bool> mode{false};
  return mode;
}

void toggle_pad_mouse(MouseModeState& s, MouseTick& tick) {
  s.on = !s.on;
  tick.mode_change = s.on;
  if (!s.on) {
    // Leaving the mode must not strand a pressed button or key, and the fractions are cleared so
    // that they do not leak into the next activation.
    release_mouse_inputs(s, tick.events);
    s.pointer_rest_x = s.pointer_rest_y = 0;
    s.wheel_rest_v = s.wheel_rest_h = 0;
  }
}

MouseTick pad_mouse_tick(MouseModeState& s, const PadMouseInput& in, std::chrono::nanoseconds now) {
  MouseTick tick;
  // The first call counts as one 8 ms tick. Later ones use the real time, never negative: 16 ms
  // gives 2 ticks and so twice the movement.
  const std::chrono::nanoseconds step =
      s.last_tick ? std::clamp(now - *s.last_tick, std::chrono::nanoseconds{0}, kLongestStep) : kTick;
  s.last_tick = now;
  const float ticks = std::chrono::duration<float>(step) / std::chrono::duration<float>(kTick);
  // Only the press toggles; share_seen blocks repeats until the control is released.
  if (in.share == 1 && !s.share_seen) toggle_pad_mouse(s, tick);
  s.share_seen = in.share != 0;
  const bool l3 = (in.buttons & gip_button::kL3) != 0;
  if (!l3) {
    s.l3_since.reset();
    s.l3_done = false;
  } else {
    if (!s.l3_since) s.l3_since = now;
    // l3_done makes the gesture fire once per hold. Letting go resets both fields, so a new hold
    // starts from zero.
    if (!s.l3_done && std::chrono::duration_cast<std::chrono::seconds>(now - *s.l3_since).count() >= kGestureSeconds) {
      s.l3_done = true;
      toggle_pad_mouse(s, tick);
    }
  }
  // Events from a switch-off in this very tick are already in the result and still go out.
  if (!s.on) return tick;
  tick.on = true;

  const auto [px, py] = curve(in.rx, in.ry);
  // Whole pixels are sent and the fraction is carried over: 2.6 moves 2 and leaves 0.6, so slow
  // movement is not lost. Full deflection makes 14 px per tick, or 1750 px/s.
  s.pointer_rest_x += px * 14.0f * ticks;
  // Subtracted because stick up is positive while screen y grows downwards.
  s.pointer_rest_y -= py * 14.0f * ticks;
  const float mx = std::trunc(s.pointer_rest_x), my = std::trunc(s.pointer_rest_y);
  s.pointer_rest_x -= mx;
  s.pointer_rest_y -= my;
  if (mx != 0 || my != 0) tick.events.push_back(input::RelativeMove{saturate_i32(mx), saturate_i32(my)});

  // The arguments are swapped so that the first result is the vertical one. Full deflection gives
  // 0.12 * 125 = 15 notches per second.
  const auto [wv, wh] = curve(in.ly, in.lx);
  s.wheel_rest_v += wv * 0.12f * ticks;
  s.wheel_rest_h += wh * 0.12f * ticks;
  const float nv = std::trunc(s.wheel_rest_v), nh = std::trunc(s.wheel_rest_h);
  s.wheel_rest_v -= nv;
  s.wheel_rest_h -= nh;
  if (nv != 0 || nh != 0) tick.events.push_back(input::Wheel{wheel_units(nv), wheel_units(nh)});

  // Two thresholds stop Alt from flickering: it goes down above 63 and up at 32 or less, so 50
  // keeps it held but does not press it.
  const std::uint8_t threshold = s.alt_held ? 32 : 63;
  if (!s.alt_held && in.right_trigger > 63) {
    s.alt_held = true;
    tick.events.push_back(KeyByVirtualKey{true, kAltKey});
  }
  // Evaluated after Alt goes down and before it goes up, so each Tab press falls inside the Alt
  // hold.
  const bool tab = (in.buttons & gip_button::kLb) && s.alt_held && in.right_trigger > threshold;
  if (tab != s.tab_held) {
    s.tab_held = tab;
    tick.events.push_back(KeyByVirtualKey{tab, kTabKey});
  }
  if (s.alt_held && in.right_trigger <= threshold) {
    s.alt_held = false;
    tick.events.push_back(KeyByVirtualKey{false, kAltKey});
  }

  std::uint16_t want = 0;
  // Holding L3 releases the mouse buttons, so none is pressed during the gesture.
  if (!l3) {
    if (in.buttons & gip_button::kX) want |= 1u << 0;
    if (in.buttons & gip_button::kB) want |= 1u << 1;
    if (in.buttons & gip_button::kR3) want |= 1u << 2;
    // LB serves as Tab while Alt is held. As alt_held was updated above, an LB still down when Alt
    // goes up becomes button 3 in the same tick.
    if ((in.buttons & gip_button::kLb) && !s.alt_held) want |= 1u << 3;
    if (in.buttons & gip_button::kRb) want |= 1u << 4;
  }
  for (int b = 0; b < 5; ++b) {
    const bool now_down = want & (1u << b);
    // Only differences from the previous tick become events, so holding a button sends a single
    // press.
    if (now_down == static_cast<bool>(s.buttons & (1u << b))) continue;
    tick.events.push_back(MouseButton{static_cast<MouseButtonId>(b), now_down});
    if (b == 0 && now_down) tick.clicked = true;
  }
  s.buttons = want;
  return tick;
}

std::vector<std::uint8_t> pad_mouse_circle(std::uint32_t n) {
  std::vector<std::uint8_t> px(std::size_t{n} * n * 4, 0);
  // Centre between pixels for an even n: 15.5 when n is 32.
  const float c = n / 2.0f - 0.5f;
  for (std::uint32_t y = 0; y < n; ++y) {
    for (std::uint32_t x = 0; x < n; ++x) {
      const float d = std::hypot(x - c, y - c);
      // Pixels up to a distance of 10 are drawn opaque and the rest stay transparent. The colour
      // is plain up to 7.5 and fully dark from 8.5, which forms the ring.
      const float g = std::clamp(10.5f - d, 0.0f, 1.0f);
      if (g < 0.5f) continue;
      put_pixel(px, std::size_t{y} * n + x, std::clamp(d - 7.5f, 0.0f, 1.0f));
    }
  }
  return px;
}

std::vector<std::uint8_t> pad_mouse_bar(std::uint32_t n) {
  std::vector<std::uint8_t> px(std::size_t{n} * n * 4, 0);
  // A 4 by 22 bar in the middle: with n = 32 it spans x 14 to 17 and y 5 to 26. The arithmetic is
  // signed because y0 goes negative when n is below 21.
  const int x0 = (static_cast<int>(n) - 4) / 2, x1 = x0 + 3;
  const int y0 = (static_cast<int>(n) - 22) / 2, y1 = y0 + 21;
  for (int y = 0; y < static_cast<int>(n); ++y) {
    for (int x = 0; x < static_cast<int>(n); ++x) {
      const float ox = static_cast<float>(std::max({x0 - x, x - x1, 0}));
      const float oy = static_cast<float>(std::max({y0 - y, y - y1, 0}));
      const float v = std::clamp(1.0f - std::hypot(ox, oy), 0.0f, 1.0f);
      if (v < 0.5f) continue;
      // Distance to the nearest edge: 0 on the border gives the dark colour, 1 or more the fill.
      const float e = static_cast<float>(std::min({x - x0, x1 - x, y - y0, y1 - y}));
      put_pixel(px, static_cast<std::size_t>(y) * n + static_cast<std::size_t>(x), std::clamp(1.0f - e, 0.0f, 1.0f));
    }
  }
  return px;
}

void apply_mouse_output(const MouseTick& tick, MouseModeState& s) {
  input::Injector& injector = input::system_injector();
  // Events go first, so the buttons and keys released by a switch-off are out before the cursor
  // changes.
  for (const InputEvent& e : tick.events) injector.inject_input(e);
  if (!tick.mode_change) return;
  input::InputSystem& system = injector.system();
  if (!*tick.mode_change) {
    // State 0 means that the cursor was replaced here and must be restored; 2 means that there is
    // nothing to undo.
    if (s.cursor_state == 0) {
      std::atomic<bool> done{false};
      input::restore_system_cursors(system, done);
    }
    s.cursor_state = 2;
    return;
  }
  const std::uint32_t n = input::system_cursor_size(system);
  if (input::set_system_cursor_from_rgba(system, pad_mouse_circle(n), n, input::kOcrNormal)) {
    // If the bar fails after the circle worked, the system cursors are restored rather than
    // leaving the two mixed.
    if (!input::set_system_cursor_from_rgba(system, pad_mouse_bar(n), n, kOcrIbeam)) {
      std::atomic<bool> done{false};
      input::restore_system_cursors(system, done);
    }
    s.cursor_state = 0;
  } else {
    s.cursor_state = 2;
    platform::log_message(
        "mando como ratón: Windows no ha dejado cambiar el puntero al círculo amarillo; el modo funciona igual");
  }
}

void run_pad_mouse(std::shared_ptr<PadMouseShare> share, std::string name, PadMouseClock clock) {
  run_pad_mouse_loop(std::move(share), std::move(name), std::move(clock), {});
}

void run_pad_mouse_loop(std::shared_ptr<PadMouseShare> share, std::string name, PadMouseClock clock,
                        PadMouseHooks hooks) {
  platform::set_current_thread_name("quorblend-pad-mouse");
  platform::log_message("mando como ratón: reloj en marcha (" + std::to_string(kTicksPerSecond) +
                        " latidos por segundo; el gesto son " + std::to_string(kGestureSeconds) + " s)");
  MouseModeState s;
  const auto mode_line = [&](bool on) {
    if (hooks.mode_changed) {
      hooks.mode_changed(on);
      return;
    }
    platform::log_message(on ? name + " como ratón: ACTIVADO; el juego ve el mando en reposo (Compartir, o L3 "
                                      "mantenido 3 s, lo apaga)"
                             : name + " como ratón: desactivado; el mando vuelve al juego");
  };
  // Resumes the earlier mode without a gesture, through the same toggle and cursor change as a
  // normal switch.
  if (share->start_on) {
    MouseTick tick;
    toggle_pad_mouse(s, tick);
    apply_mouse_output(tick, s);
    if (s.on) {
      share->mode_on.store(true);
      mode_line(true);
    }
  }
  std::chrono::nanoseconds second_start = clock_now(clock);
  std::uint64_t ticks = 0, moved = 0;
  int max_rx = 0, max_ry = 0;
  bool release_logged = false;
  bool resting = false;
  std::uint64_t seen = 0;
  s.last_tick = second_start;
  while (share->running.load()) {
    if (resting) {
      rest_until_input(*share, clock, seen);
      // Nothing moved while it rested: the time counts from here.
      s.last_tick = clock_now(clock);
      if (!share->running.load()) break;
    } else {
      clock_sleep(clock, std::chrono::milliseconds(8));
    }
    const auto now = clock_now(clock);
    const bool timing_before = s.l3_since.has_value();
    // Measured before the tick, which clears l3_since on release.
    const auto held_before = timing_before ? now - *s.l3_since : std::chrono::nanoseconds{};
    // Read before the input is copied. The other way round, a change between the two steps would
    // count as seen and the loop could rest on old input.
    seen = wakes_now(*share);
    PadMouseInput in;
    {
      auto slot = share->input.lock();
      // If the slot is poisoned, in stays at its defaults for this tick.
      if (!slot.poisoned()) in = *slot;
    }
    const MouseTick tick = pad_mouse_tick(s, in, now);
    apply_mouse_output(tick, s);
    if (s.on) {
      ++ticks;
      max_rx = std::max(max_rx, in.rx == -32768 ? 32768 : std::abs(in.rx));
      max_ry = std::max(max_ry, in.ry == -32768 ? 32768 : std::abs(in.ry));
      for (const auto& e : tick.events) {
        if (const auto* m = std::get_if<input::RelativeMove>(&e)) moved += static_cast<std::uint64_t>(std::abs(m->dx)) + std::abs(m->dy);
      }
      if (now - second_start >= std::chrono::seconds(1)) {
        if (max_rx > 0 || max_ry > 0 || moved > 0) {
          platform::log_message("mando como ratón: en 1 s el stick derecho llegó a |x| " + std::to_string(max_rx) +
                                " |y| " + std::to_string(max_ry) + " (de 32767; zona muerta 3932) y de aquí salieron " +
                                std::to_string(moved) + " px en " + std::to_string(ticks) + " latidos");
        }
        ticks = moved = 0;
        max_rx = max_ry = 0;
        second_start = now;
      }
    }
    const bool timing_after = s.l3_since.has_value();
    if (timing_before && !timing_after && !tick.mode_change && !release_logged) {
      char secs[32];
      std::snprintf(secs, sizeof secs, "%.1f", std::chrono::duration<double>(held_before).count());
      platform::log_message(std::string("mando como ratón: se soltó a los ") + secs + " s (hacen falta 3)");
      release_logged = true;
    }
    if (timing_after && !timing_before) {
      platform::log_message("mando como ratón: stick izquierdo pulsado; contando 3 s…");
      release_logged = false;
    }
    if (tick.mode_change) {
      share->mode_on.store(*tick.mode_change);
      pad_mouse_last_mode().store(*tick.mode_change);
      mode_line(*tick.mode_change);
    }
    if (tick.clicked) {
      // This pause holds up the whole loop. If the loop is not resting afterwards, the next step
      // would be about 68 ms and is cut to 50 ms.
      clock_sleep(clock, std::chrono::milliseconds(60));
      if (hooks.clicked) hooks.clicked();
    }
    resting = pad_mouse_rests(s, in);
  }
  share->mode_on.store(false);
  platform::log_message("mando como ratón: reloj parado (fin de la conexión)");
  MouseTick last;
  // The connection can end with buttons or keys down, so they are released here.
  // pad_mouse_last_mode is left alone, which lets the next connection resume the mode.
  release_mouse_inputs(s, last.events);
  for (const auto& e : last.events) input::system_injector().inject_input(e);
  if (s.cursor_state == 0) {
    std::atomic<bool> done{false};
    input::restore_system_cursors(input::system_injector().system(), done);
  }
}

PadMouseThread::PadMouseThread(std::string name, PadMouseClock clock) : share_(std::make_shared<PadMouseShare>()) {
  // Set before the thread exists, so the loop can read it without a lock.
  share_->start_on = pad_mouse_last_mode().load();
  try {
    thread_ = std::thread(run_pad_mouse, share_, std::move(name), std::move(clock));
  } catch (const std::system_error&) {
    // The pad works without the mode.
  }
}

PadMouseThread::~PadMouseThread() {
  stop_pad_mouse(*share_);
  // Not joinable if the thread could not be started. Joining makes sure that the releases and the
  // cursor restore are finished before destruction ends.
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<PadMouseThread> spawn_pad_mouse(std::string name, PadMouseClock clock) {
  return std::make_unique<PadMouseThread>(std::move(name), std::move(clock));
}

}  // namespace quorblend::pads
