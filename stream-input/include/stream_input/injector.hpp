#pragma once
// Injection of InputEvent values into Windows through an InputSystem. Mouse, wheel and keyboard events
// become one SendInput call each (so the records of one event are never interleaved with another's);
// touch events go through the contact table, which puts every finger that is down in each frame; pen
// events through the one synthetic pen. Safe to call from any thread: the relay task, the key-repeat
// thread, the phone link and the pad-as-mouse thread all inject through the process's injector.

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "stream_input/input_event.hpp"
#include "stream_input/input_system.hpp"

namespace quorblend::input {

inline constexpr std::uint32_t kMaxTouchContacts = 10;

// One finger that is down.
struct TouchContact {
  std::uint32_t pointer_id = 0;  // the client's
  std::int32_t x = 0, y = 0;
  std::uint16_t pressure = 0;
  std::uint16_t orientation = 0xFFFF;
  std::uint16_t contact_major = 0, contact_minor = 0;
  std::uint32_t slot = 0;  // 0..9: the pointer id Windows sees
  std::uint8_t state = pointer_kind::kDown;
  bool operator==(const TouchContact&) const = default;
};

// The last pen report Windows accepted.
struct PenState {
  bool in_range = false;
  bool in_contact = false;
  std::uint8_t buttons = 0;
  std::int32_t x = 0, y = 0;
  bool operator==(const PenState&) const = default;
};

// The records of a mouse, wheel or keyboard event; empty for touch, pen and a wheel of two zeros.
InputRecords build_input_records(const InputEvent& event, InputSystem& system);

// Normalised coordinate of a desktop pixel on one axis of the virtual screen.
std::uint16_t normalise_axis(std::int32_t pixel, std::int32_t origin, std::int32_t size);

// The Windows record of a touch contact and of a pen report (pure).
TouchPointer touch_pointer_for(const TouchContact& contact);
PenPointer pen_pointer_for(std::uint8_t kind, bool eraser, std::uint8_t buttons, std::int32_t x, std::int32_t y,
                           std::uint16_t pressure, std::uint16_t rotation, std::uint8_t tilt, const PenState& last);

class Injector {
 public:
  explicit Injector(InputSystem& system) : system_(system) {}
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  void inject_input(const InputEvent& event);
  // One touch frame of the given contacts; false for an empty list or a refused frame.
  bool inject_touch_frame(std::span<const TouchContact> contacts);
  void inject_pen(std::uint8_t kind, bool eraser, std::uint8_t buttons, std::int32_t x, std::int32_t y,
                  std::uint16_t pressure, std::uint16_t rotation, std::uint8_t tilt);

  // Session end: every contact lifted as cancelled in one frame (the count), and the pen taken out
  // of range when it was in range or touching (true when it was), its state cleared.
  std::size_t release_touch();
  bool release_pen();
  // 1 when touch injection and the synthetic pen both work on this PC, else 0.
  std::uint32_t pen_touch_capability();

  std::vector<TouchContact> contacts() const;
  PenState pen_state() const;
  InputSystem& system() { return system_; }

 private:
  void inject_touch_event(const TouchEvent& event);
  bool touch_ready();  // under touch_mutex_
  bool pen_ready();    // under pen_mutex_
  bool inject_frame_locked(std::span<const TouchContact> contacts);

  InputSystem& system_;
  // Frames are built and injected under this lock, so two sources' frames reach Windows whole and in
  // the order their events were applied to the table.
  mutable std::mutex touch_mutex_;
  std::vector<TouchContact> contacts_;
  int touch_readiness_ = -1;  // -1 not tried, 0 failed, 1 ready
  mutable std::mutex pen_mutex_;
  PenState pen_;
  int pen_readiness_ = -1;
};

// The process's injector over system_input().
Injector& system_injector();

}  // namespace quorblend::input
