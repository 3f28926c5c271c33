// The filters every decoded event of a streaming client passes before the input relay: wheel amounts
// gathered into whole notches, touch and pen as the mouse, and the keys and buttons the client holds.

#include <algorithm>

#include "stream_host/session/input_decode.hpp"

namespace quorblend::host {

namespace {

namespace pk = input::pointer_kind;
using input::MouseButtonId;

// One axis of the wheel filter: what it sends now; the rest stays in the residue.
std::int16_t wheel_axis(std::int32_t amount, std::int32_t& residue) {
  // A zero amount leaves the residue alone, so a purely horizontal event doesn't disturb what the
  // vertical axis has gathered.
  if (amount == 0) return 0;
  // Turning the wheel the other way drops the old residue: with 100 gathered, an amount of -30
  // leaves -30, not 70.
  if ((residue < 0 && amount > 0) || (residue > 0 && amount < 0)) residue = 0;
  const std::int32_t sum = residue + amount;
  // Division truncates toward zero, so both directions need a full 120. The clamp keeps the result
  // inside 16 bits: 273 * 120 is 32760, one notch more would be 32880.
  const std::int32_t notches = std::clamp(sum / 120, -273, 273);
  // Residue 50 plus amount 100 sends 120 and keeps 30. Notches cut off by the clamp stay here too
  // and go out with later events.
  residue = sum - notches * 120;
  return static_cast<std::int16_t>(notches * 120);
}

// State machine over in.touch_mouse, which pen_as_mouse shares, so one contact at a time owns the
// emulated button.
void touch_as_mouse(const input::TouchEvent& t, SessionInput& in, FilteredEvents& out) {
  const input::PixelMove move{t.x, t.y};
  switch (in.touch_mouse) {
    case TouchMouseState::Idle:
      if (t.kind == pk::kDown) {
        // The move goes first so that the press lands where the finger is, not at the old cursor
        // position.
        out.push(move);
        out.push(input::MouseButton{MouseButtonId::Left, true});
        in.tracked_pointer = t.pointer_id;
        in.held_button = MouseButtonId::Left;
        in.touch_mouse = TouchMouseState::FingerDown;
      } else if (t.kind == pk::kHover) {
        out.push(move);
      }
      return;
    case TouchMouseState::FingerDown:
      // Tested before the pointer id, because cancel-all ends the press whichever pointer it
      // names.
      if (t.kind == pk::kCancelAll) {
        out.push(input::MouseButton{in.held_button, false});
        in.touch_mouse = TouchMouseState::Idle;
        return;
      }
      // Further fingers are ignored until the tracked one lifts or is cancelled.
      if (t.pointer_id != in.tracked_pointer) return;
      if (t.kind == pk::kMove) {
        out.push(move);
      } else if (t.kind == pk::kUp) {
        out.push(move);
        out.push(input::MouseButton{in.held_button, false});
        in.touch_mouse = TouchMouseState::Idle;
      } else if (t.kind == pk::kCancel) {
        out.push(input::MouseButton{in.held_button, false});
        in.touch_mouse = TouchMouseState::Idle;
      }
      return;
    case TouchMouseState::PenDown:
      // While the pen holds the button, touch can only end the press through cancel-all.
      if (t.kind == pk::kCancelAll) {
        out.push(input::MouseButton{in.held_button, false});
        in.touch_mouse = TouchMouseState::Idle;
      }
      return;
  }
}

void pen_as_mouse(const input::PenEvent& p, SessionInput& in, FilteredEvents& out) {
  // A finger that is down shuts the pen out entirely, hover moves included.
  if (in.touch_mouse == TouchMouseState::FingerDown) return;
  const input::PixelMove move{p.x, p.y};
  const bool pen_down = in.touch_mouse == TouchMouseState::PenDown;
  if (p.kind == pk::kHover || p.kind == pk::kMove) {
    out.push(move);
  } else if (!pen_down && p.kind == pk::kDown) {
    // Stored rather than read again on release, so the button let go is the one pressed even if
    // p.buttons changes mid-stroke.
    in.held_button = (p.buttons & 0x01) ? MouseButtonId::Right : MouseButtonId::Left;
    out.push(move);
    out.push(input::MouseButton{in.held_button, true});
    in.touch_mouse = TouchMouseState::PenDown;
  } else if (pen_down && p.kind == pk::kUp) {
    out.push(move);
    out.push(input::MouseButton{in.held_button, false});
    in.touch_mouse = TouchMouseState::Idle;
  } else if (pen_down && (p.kind == pk::kCancel || p.kind == pk::kHoverLeave || p.kind == pk::kCancelAll)) {
    // Released without a move; the position of a cancel or leave event isn't used.
    out.push(input::MouseButton{in.held_button, false});
    in.touch_mouse = TouchMouseState::Idle;
  }
}

// Both key forms reduce to the virtual key, so a press in one form is matched by a release in the
// other.
std::optional<std::pair<std::uint16_t, bool>> key_of(const InputEvent& e) {
  if (const auto* k = std::get_if<input::KeyByVirtualKey>(&e)) return std::pair{k->virtual_key, k->down};
  if (const auto* k = std::get_if<input::KeyByPosition>(&e)) return std::pair{k->virtual_key, k->down};
  return std::nullopt;
}

// Keys and buttons held; false when the event is dropped (a key-down of a key already held).
bool keep_books(const InputEvent& e, SessionInput& in, std::chrono::nanoseconds now) {
  if (const auto key = key_of(e)) {
    const std::uint16_t vk = key->first;
    const bool down = key->second;
    // Only events for which key_of gave a value enter in.held, so the dereference holds.
    auto same = [vk](const InputEvent& h) { return key_of(h)->first == vk; };
    const auto it = std::find_if(in.held.begin(), in.held.end(), same);
    if (down) {
      if (it != in.held.end()) return false;
      in.held.push_back(e);
      // The newest repeatable key takes over the repeat; pressing any other key leaves a running
      // repeat as it is.
      if (input::is_repeatable_key(vk)) {
        in.held_key = e;
        in.repeat_deadline = now + in.repeat.delay;
      }
    } else {
      if (it != in.held.end()) in.held.erase(it);
      // Only the release of the repeating key stops the repeat. A release without a recorded press
      // is still passed on.
      if (in.held_key && key_of(*in.held_key)->first == vk) {
        in.held_key.reset();
        in.repeat_deadline.reset();
      }
    }
    return true;
  }
  if (const auto* b = std::get_if<input::MouseButton>(&e)) {
    auto& held = in.mouse_buttons_held;
    const auto it = std::find(held.begin(), held.end(), b->button);
    // A second press isn't recorded twice, but unlike a repeated key-down the event itself still
    // goes through.
    if (b->down && it == held.end()) held.push_back(b->button);
    if (!b->down && it != held.end()) held.erase(it);
  }
  return true;
}

}  // namespace

// Works in two stages: translation into `first`, then keep_books on the result. The books
// therefore hold the emulated mouse button of a touch, not the touch itself.
void filter_input_event(const InputEvent& event, SessionInput& in, std::chrono::nanoseconds now, FilteredEvents& out) {
  FilteredEvents first;
  if (const auto* w = std::get_if<input::Wheel>(&event); w && !in.hires_scroll) {
    const std::int16_t v = wheel_axis(w->vertical, in.wheel_residue[0]);
    const std::int16_t h = wheel_axis(w->horizontal, in.wheel_residue[1]);
    // Nothing is sent while both axes are still short of a notch.
    if (v != 0 || h != 0) first.push(input::Wheel{v, h});
  } else if (const auto* t = std::get_if<input::TouchEvent>(&event); t && !in.native_pen_touch) {
    touch_as_mouse(*t, in, first);
  } else if (const auto* p = std::get_if<input::PenEvent>(&event); p && !in.native_pen_touch) {
    pen_as_mouse(*p, in, first);
  } else {
    first.push(event);
  }
  for (std::size_t i = 0; i < first.count; ++i) {
    if (keep_books(first.items[i], in, now)) out.push(first.items[i]);
  }
}

}  // namespace quorblend::host
