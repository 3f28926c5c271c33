/*
 * Turns input events into records or pointer reports and hands them to an InputSystem. Mouse and
 * key events pass through build_input_records, which keeps no state, and go out as one batch.
 * Touch and pen events depend on what came before, so Injector keeps the fingers that are down and
 * the last accepted pen state, each under its own mutex. Touch and pen support is set up on first
 * use, and the outcome is remembered, failure included. The two release methods end whatever is
 * still held down.
 */
#include "stream_input/injector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace quorblend::input {

namespace {

using namespace input_flag;

// PC scan-code set 1 make codes of the US layout, for keys injected by position.
constexpr std::array<std::uint8_t, 10> kDigitScan{0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
// Indexed by letter from A, so Q (0x51) takes entry 16, which is 0x10.
constexpr std::array<std::uint8_t, 26> kLetterScan{0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                   0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                   0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

// Gives 0 for a key outside the tables, which makes push_key ask the system for its mapping
// instead.
std::uint8_t position_scan_code(std::uint16_t vk) {
  if (vk >= 0x30 && vk <= 0x39) return kDigitScan[vk - 0x30];
  if (vk >= 0x41 && vk <= 0x5A) return kLetterScan[vk - 0x41];
  switch (vk) {
    case 186: return 0x27;
    case 187: return 0x0D;
    case 188: return 0x33;
    case 189: return 0x0C;
    case 190: return 0x34;
    case 191: return 0x35;
    case 192: return 0x29;
    case 219: return 0x1A;
    case 220: return 0x2B;
    case 221: return 0x1B;
    case 222: return 0x28;
    case 226: return 0x56;
    default: return 0;
  }
}

// These keys share their scan code with another key, mostly on the numeric pad, and only the
// extended flag tells them apart. Left arrow (0x25) has scan code 0x4B, which without the flag is
// numpad 4.
bool is_extended_key(std::uint16_t vk) {
  return (vk >= 0x21 && vk <= 0x28) || vk == 0x2C || vk == 0x2D || vk == 0x2E || vk == 0x5B || vk == 0x5C ||
         vk == 0x5D || vk == 0x6F || vk == 0x90 || vk == 0xA3 || vk == 0xA5;
}

// Looks for a scan code first in the position table when asked to, then in the Print Screen case,
// then in the system's mapping. The virtual key itself is sent only when all of these give 0.
void push_key(InputRecords& out, InputSystem& system, std::uint16_t vk, bool down, bool by_position) {
  std::uint32_t scan = by_position ? position_scan_code(vk) : 0;
  bool extended = false;
  if (scan == 0) {
    if (vk == 0x2C) {
      scan = 0x37;  // Print Screen: its virtual key alone does not reach every app
      extended = true;
    } else {
      scan = system.map_virtual_key(vk) & 0xFFFF;
    }
  }
  InputRecord r;
  r.type = InputRecord::Type::Keyboard;
  if (scan == 0) {
    r.vk = vk;
    r.flags = down ? 0 : kKeyUp;
  } else {
    r.scan = static_cast<std::uint16_t>(scan);
    // With the scan-code flag Windows ignores the virtual key, so r.vk keeps its default here.
    r.flags = kKeyScanCode | ((extended || is_extended_key(vk)) ? kKeyExtended : 0) | (down ? 0 : kKeyUp);
  }
  out.push(r);
}

InputRecord mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
  InputRecord r;
  r.dx = dx;
  r.dy = dy;
  r.mouse_data = data;
  r.flags = flags;
  return r;
}

// Appends a press and a release for one UTF-16 unit, so a character outside the basic plane takes
// four records.
void push_unicode_unit(InputRecords& out, std::uint16_t unit) {
  InputRecord r;
  r.type = InputRecord::Type::Keyboard;
  r.scan = unit;
  r.flags = kKeyUnicode;
  out.push(r);
  r.flags = kKeyUnicode | kKeyUp;
  out.push(r);
}

// Converts a fraction of the stream into a desktop pixel on one axis, taking off the bars around
// the picture. With position 0.5, stream 1920, content from 240 with size 1440, and a 2560 monitor
// at 1920: (960 - 240) / 1440 * 2560 = 1280, plus 1920 gives 3200.
std::int32_t map_axis(float position, std::uint32_t stream, float content_origin, float content_size,
                      std::uint32_t monitor, std::int32_t monitor_origin) {
  // The negated test also catches a NaN size, and a monitor size of 0 would wrap around in monitor
  // - 1 below.
  if (!(content_size > 0.0f) || monitor == 0) return monitor_origin;
  float a = (position * static_cast<float>(stream) - content_origin) / content_size * static_cast<float>(monitor);
  // clamp lets NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(a)) return monitor_origin;
  // A point on the bars lands on the nearest edge; the last pixel of a 2560 monitor is 2559.
  a = std::clamp(a, 0.0f, static_cast<float>(monitor - 1));
  return static_cast<std::int32_t>(std::round(a)) + monitor_origin;
}

// Saturates at the int32 limits and turns NaN into 0, because casting a double that does not fit
// is undefined.
std::int32_t round_degrees(double radians) {
  const double d = std::round(radians * 180.0 / std::numbers::pi);
  if (std::isnan(d)) return 0;
  if (d >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (d <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(d);
}

// States after which inject_touch_event forgets the contact and its slot becomes free.
bool lifts(std::uint8_t state) {
  return state == pointer_kind::kUp || state == pointer_kind::kCancel || state == pointer_kind::kHoverLeave ||
         state == pointer_kind::kCancelAll;
}

}  // namespace

// False for modifier, lock, Windows and menu keys. note_locked skips such a press altogether, so
// pressing Shift while A is held leaves A repeating.
bool is_repeatable_key(std::uint16_t vk) {
  switch (vk) {
    case 16: case 17: case 18: case 20: case 91: case 92: case 93: case 144: case 145:
      return false;
    default:
      return !(vk >= 160 && vk <= 165);
  }
}

// The result is in virtual-desktop coordinates and can be negative for a monitor left of or above
// the primary one.
DesktopPoint map_to_desktop_pixel(const PointerMapping& m, float u, float v) {
  return {map_axis(u, m.stream_width, m.content_x, m.content_width, m.monitor_width, m.monitor_left),
          map_axis(v, m.stream_height, m.content_y, m.content_height, m.monitor_height, m.monitor_top)};
}

// Scales a pixel to the 0 to 65535 range of absolute mouse moves, rounding to nearest. Pixel -960
// on a desktop 1920 wide starting at -1920 is offset 960 of span 1919, giving (960 * 65535 + 959)
// / 1919 = 32785. The 64-bit arithmetic is needed because the product passes the 32-bit limit on
// wide desktops.
std::uint16_t normalise_axis(std::int32_t pixel, std::int32_t origin, std::int32_t size) {
  // The span is at least 1, so a size of 0 or 1 cannot cause a division by zero.
  const std::int64_t span = (size >= 3 ? size : 2) - 1;
  const std::int64_t v = std::clamp<std::int64_t>(std::int64_t{pixel} - origin, 0, span);
  return static_cast<std::uint16_t>((v * 65535 + span / 2) / span);
}

// The case numbers are the positions of the alternatives in InputEvent. Reordering that variant
// without changing them makes std::get throw. An index without a case yields no records.
InputRecords build_input_records(const InputEvent& event, InputSystem& system) {
  InputRecords out;
  switch (event.index()) {
    case 0: {
      const auto& e = std::get<RelativeMove>(event);
      out.push(mouse(e.dx, e.dy, 0, kMouseMove));
      break;
    }
    case 1: {
      const auto& e = std::get<NormalisedMove>(event);
      out.push(mouse(e.x, e.y, 0, kMouseMove | kVirtualDesk | kAbsolute));
      break;
    }
    case 2: {
      const auto& e = std::get<PixelMove>(event);
      // Read for each event, so a changed monitor layout applies to the next move.
      const VirtualScreen s = system.virtual_screen();
      out.push(mouse(normalise_axis(e.x, s.x, s.width), normalise_axis(e.y, s.y, s.height), 0,
                     kMouseMove | kVirtualDesk | kAbsolute));
      break;
    }
    case 3: {
      const auto& e = std::get<MouseButton>(event);
      switch (e.button) {
        case MouseButtonId::Left: out.push(mouse(0, 0, 0, e.down ? kLeftDown : kLeftUp)); break;
        case MouseButtonId::Right: out.push(mouse(0, 0, 0, e.down ? kRightDown : kRightUp)); break;
        case MouseButtonId::Middle: out.push(mouse(0, 0, 0, e.down ? kMiddleDown : kMiddleUp)); break;
        // Both X buttons share the same flags; the data value 1 or 2 says which one is meant.
        case MouseButtonId::X1: out.push(mouse(0, 0, 1, e.down ? kXDown : kXUp)); break;
        case MouseButtonId::X2: out.push(mouse(0, 0, 2, e.down ? kXDown : kXUp)); break;
      }
      break;
    }
    case 4: {
      const auto& e = std::get<Wheel>(event);
      // An axis at zero gets no record, and if both are zero inject_input sends nothing.
      if (e.vertical != 0) out.push(mouse(0, 0, e.vertical, kWheel));
      if (e.horizontal != 0) out.push(mouse(0, 0, e.horizontal, kHWheel));
      break;
    }
    case 5: {
      const auto& e = std::get<KeyByVirtualKey>(event);
      push_key(out, system, e.virtual_key, e.down, false);
      break;
    }
    case 6: {
      const auto& e = std::get<KeyByPosition>(event);
      push_key(out, system, e.virtual_key, e.down, true);
      break;
    }
    case 7: {
      std::uint32_t cp = std::get<UnicodeChar>(event).code_point;
      // Surrogates and values past the Unicode range are not characters, so U+FFFD stands in for
      // them.
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      if (cp > 0xFFFF) {
        // Splits into a surrogate pair. U+1F600 leaves 0xF600; its upper bits 0x3D give 0xD83D and
        // its lower ten bits 0x200 give 0xDE00.
        cp -= 0x10000;
        push_unicode_unit(out, static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
        push_unicode_unit(out, static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        push_unicode_unit(out, static_cast<std::uint16_t>(cp));
      }
      break;
    }
    default: break;
  }
  return out;
}

// Windows is given the slot as pointer id, not the sender's own id, which can be any number.
TouchPointer touch_pointer_for(const TouchContact& c) {
  TouchPointer p;
  p.pointer_id = c.slot;
  p.x = c.x;
  p.y = c.y;
  switch (c.state) {
    case pointer_kind::kDown: p.pointer_flags = pointer_flag::kDown | pointer_flag::kInRange | pointer_flag::kInContact; break;
    case pointer_kind::kUp: p.pointer_flags = pointer_flag::kUp; break;
    case pointer_kind::kCancel:
    case pointer_kind::kCancelAll: p.pointer_flags = pointer_flag::kUp | pointer_flag::kCanceled; break;
    // Every other state counts as a finger that stays on the screen.
    default: p.pointer_flags = pointer_flag::kUpdate | pointer_flag::kInRange | pointer_flag::kInContact; break;
  }
  // The mask tells Windows which optional values to believe. Zero area, orientation 0xFFFF and
  // zero pressure mean the sender gave none, though the fields below are filled in regardless.
  if (c.contact_major != 0) p.touch_mask |= pointer_flag::kTouchMaskContactArea;
  if (c.orientation != 0xFFFF) p.touch_mask |= pointer_flag::kTouchMaskOrientation;
  if (c.pressure != 0) p.touch_mask |= pointer_flag::kTouchMaskPressure;
  // Without a contact size the box is 4 by 4 pixels. With major 30 and minor 40 the halves are 15
  // and 20; a major of 1 would halve to 0, so 1 is the least.
  std::int32_t half_w = 2, half_h = 2;
  if (c.contact_major != 0) {
    half_w = std::max(c.contact_major / 2, 1);
    half_h = std::max(std::max(c.contact_major, c.contact_minor) / 2, 1);
  }
  p.left = c.x - half_w;
  p.right = c.x + half_w;
  p.top = c.y - half_h;
  p.bottom = c.y + half_h;
  p.orientation = c.orientation == 0xFFFF ? 0 : c.orientation % 360u;
  // Windows takes pressure from 0 to 1024.
  p.pressure = std::min<std::uint32_t>(c.pressure, 1024);
  return p;
}

// Builds one report without changing any state; last matters only to a buttons-only event.
PenPointer pen_pointer_for(std::uint8_t kind, bool eraser, std::uint8_t buttons, std::int32_t x, std::int32_t y,
                           std::uint16_t pressure, std::uint16_t rotation, std::uint8_t tilt, const PenState& last) {
  using namespace pointer_flag;
  PenPointer p;
  switch (kind) {
    case pointer_kind::kHover: p.pointer_flags = kUpdate | kInRange; break;
    case pointer_kind::kDown: p.pointer_flags = kDown | kInRange | kInContact; break;
    // The pen still hovers after lifting, so it stays in range until a hover-leave arrives.
    case pointer_kind::kUp: p.pointer_flags = kUp | kInRange; break;
    case pointer_kind::kMove: p.pointer_flags = kUpdate | kInRange | kInContact; break;
    case pointer_kind::kButtonsOnly:
      // Such an event says nothing about range or contact, so both carry over from the last
      // accepted report. Dropping them would lift a pen that is still drawing.
      p.pointer_flags = kUpdate | (last.in_range ? kInRange : 0) | (last.in_contact ? kInContact : 0);
      break;
    default: p.pointer_flags = kUpdate; break;  // the pen leaves range
  }
  if (buttons & 0x01) {
    p.pointer_flags |= kSecondButton;
    p.pen_flags |= kPenBarrel;
  }
  if (buttons & 0x02) p.pointer_flags |= kThirdButton;
  if (eraser) p.pen_flags |= kPenInverted | kPenEraser;
  if (pressure != 0) p.pen_mask |= kPenMaskPressure;
  // 0xFF means the tilt is unknown, and the mask then leaves both tilt axes out.
  if (tilt != 0xFF) {
    p.pen_mask |= kPenMaskTiltX | kPenMaskTiltY;
    // Splits a tilt away from upright and its direction into two axis angles. Tilt 45 with
    // rotation 90 gives tilt_x 45 and tilt_y 0. The limit of 89 keeps the tangent from blowing up
    // at 90.
    const double t = std::min<int>(tilt, 89) * std::numbers::pi / 180.0;
    const double r = (rotation == 0xFFFF ? 0 : rotation % 360) * std::numbers::pi / 180.0;
    p.tilt_x = round_degrees(std::atan(std::sin(r) * std::tan(t)));
    p.tilt_y = round_degrees(std::atan(std::cos(r) * std::tan(t)));
  }
  p.pressure = std::min<std::uint32_t>(pressure, 1024);
  p.x = x;
  p.y = y;
  return p;
}

// Touch and pen events leave early because they need stored state and take their own mutex; other
// events are sent without a lock here.
void Injector::inject_input(const InputEvent& event) {
  if (const auto* t = std::get_if<TouchEvent>(&event)) {
    inject_touch_event(*t);
    return;
  }
  if (const auto* p = std::get_if<PenEvent>(&event)) {
    inject_pen(p->kind, p->eraser, p->buttons, p->x, p->y, p->pressure, p->rotation, p->tilt);
    return;
  }
  const InputRecords records = build_input_records(event, system_);
  if (records.count == 0) return;
  // Refusals (a window of higher integrity has the focus) cannot be told apart from success by
  // anything the caller could act on, so the count is not looked at.
  (void)system_.send_input(records.span());
}

// A negative readiness means not tried yet. A failure is stored as 0 and not tried again. The
// caller must hold touch_mutex_.
bool Injector::touch_ready() {
  if (touch_readiness_ < 0) touch_readiness_ = system_.initialize_touch_injection(kMaxTouchContacts) ? 1 : 0;
  return touch_readiness_ == 1;
}

// Works like touch_ready, with pen_mutex_ held by the caller, so two threads cannot both create a
// device.
bool Injector::pen_ready() {
  if (pen_readiness_ < 0) pen_readiness_ = system_.create_pen_device() ? 1 : 0;
  return pen_readiness_ == 1;
}

// The caller must hold touch_mutex_. Contacts past kMaxTouchContacts are dropped, and an empty
// list returns false without reaching the system.
bool Injector::inject_frame_locked(std::span<const TouchContact> contacts) {
  if (contacts.empty() || !touch_ready()) return false;
  std::array<TouchPointer, kMaxTouchContacts> frame{};
  const std::size_t n = std::min<std::size_t>(contacts.size(), frame.size());
  for (std::size_t i = 0; i < n; ++i) frame[i] = touch_pointer_for(contacts[i]);
  return system_.inject_touch(std::span<const TouchPointer>(frame.data(), n));
}

// Sends the contacts as given and leaves contacts_ alone, so release_touch and contacts() know
// nothing of them.
bool Injector::inject_touch_frame(std::span<const TouchContact> contacts) {
  std::lock_guard lock(touch_mutex_);
  return inject_frame_locked(contacts);
}

// Applies one finger's change to contacts_, then sends a frame with all fingers, since Windows
// expects every active contact in each one.
void Injector::inject_touch_event(const TouchEvent& e) {
  std::lock_guard lock(touch_mutex_);
  if (!touch_ready()) return;
  switch (e.kind) {
    case pointer_kind::kDown: case pointer_kind::kUp: case pointer_kind::kMove: case pointer_kind::kCancel: break;
    case pointer_kind::kCancelAll: {
      // Empties the list before sending, so the fingers are forgotten even if the system refuses
      // the frame.
      auto all = std::exchange(contacts_, {});
      for (auto& c : all) c.state = pointer_kind::kCancel;
      inject_frame_locked(all);
      return;
    }
    default: return;  // hover, hover leave, buttons only: nothing for touch
  }
  auto it = std::find_if(contacts_.begin(), contacts_.end(), [&](const TouchContact& c) { return c.pointer_id == e.pointer_id; });
  if (it == contacts_.end()) {
    // A move or lift of a finger that is not down has nothing to act on.
    if (e.kind != pointer_kind::kDown) return;
    // Takes the lowest free slot: with 0, 1 and 2 in use and 1 lifted, the next finger gets 1.
    std::uint32_t slot = 0;
    while (slot < kMaxTouchContacts &&
           std::any_of(contacts_.begin(), contacts_.end(), [&](const TouchContact& c) { return c.slot == slot; })) {
      ++slot;
    }
    if (slot == kMaxTouchContacts) return;  // an eleventh finger waits until one lifts
    contacts_.push_back(TouchContact{e.pointer_id, e.x, e.y, e.pressure, e.orientation, e.contact_major,
                                     e.contact_minor, slot, pointer_kind::kDown});
    // push_back can move the storage, so the iterator is taken afresh.
    it = contacts_.end() - 1;
  } else {
    it->x = e.x;
    it->y = e.y;
    it->pressure = e.pressure;
    it->orientation = e.orientation;
    it->contact_major = e.contact_major;
    it->contact_minor = e.contact_minor;
    // A second down for a finger already on the screen becomes a move, as its contact has already
    // begun.
    it->state = e.kind == pointer_kind::kDown ? pointer_kind::kMove : e.kind;
  }
  // Cannot overflow: contacts_ holds distinct slots below kMaxTouchContacts.
  std::array<TouchContact, kMaxTouchContacts> frame{};
  std::size_t n = 0;
  for (auto c = contacts_.begin(); c != contacts_.end(); ++c) {
    frame[n] = *c;
    // The stored state of another finger may still be down from its first event; sending that
    // again would start the contact twice.
    if (c != it) frame[n].state = pointer_kind::kMove;
    ++n;
  }
  // Only after the copy, because the frame must still carry the lift. From here on the iterator is
  // invalid.
  std::erase_if(contacts_, [](const TouchContact& c) { return lifts(c.state); });
  inject_frame_locked(std::span<const TouchContact>(frame.data(), n));
}

// Holds the lock from reading pen_ to updating it, so each report builds on the one before.
void Injector::inject_pen(std::uint8_t kind, bool eraser, std::uint8_t buttons, std::int32_t x, std::int32_t y,
                          std::uint16_t pressure, std::uint16_t rotation, std::uint8_t tilt) {
  std::lock_guard lock(pen_mutex_);
  if (!pen_ready()) return;
  const PenPointer report = pen_pointer_for(kind, eraser, buttons, x, y, pressure, rotation, tilt, pen_);
  if (!system_.inject_pen(report)) return;  // a refused report leaves the state as it was
  // Taken from the flags sent, so a buttons-only event keeps the range and contact it inherited.
  pen_.in_range = (report.pointer_flags & pointer_flag::kInRange) != 0;
  pen_.in_contact = (report.pointer_flags & pointer_flag::kInContact) != 0;
  pen_.buttons = buttons;
  pen_.x = x;
  pen_.y = y;
}

// Returns how many fingers were held, whether or not the system accepted the cancel frame.
std::size_t Injector::release_touch() {
  std::lock_guard lock(touch_mutex_);
  auto all = std::exchange(contacts_, {});
  for (auto& c : all) c.state = pointer_kind::kCancel;
  inject_frame_locked(all);
  return all.size();
}

// Returns false if the pen was already away. The state is copied in its own scope because
// inject_pen locks pen_mutex_ itself.
bool Injector::release_pen() {
  PenState last;
  {
    std::lock_guard lock(pen_mutex_);
    last = pen_;
  }
  if (!last.in_range && !last.in_contact) return false;
  // Hover-leave falls to the default case of pen_pointer_for: an update at the last position with
  // neither range nor contact. 0xFFFF and 0xFF mark rotation and tilt as unknown.
  inject_pen(pointer_kind::kHoverLeave, false, 0, last.x, last.y, 0, 0xFFFF, 0xFF);
  std::lock_guard lock(pen_mutex_);
  pen_ = PenState{};
  return true;
}

// Gives 1 only if both touch and pen work. Asking sets them up if that has not happened yet; the
// two locks are taken in turn, not together.
std::uint32_t Injector::pen_touch_capability() {
  bool touch = false, pen = false;
  {
    std::lock_guard lock(touch_mutex_);
    touch = touch_ready();
  }
  {
    std::lock_guard lock(pen_mutex_);
    pen = pen_ready();
  }
  return touch && pen ? 1 : 0;
}

std::vector<TouchContact> Injector::contacts() const {
  std::lock_guard lock(touch_mutex_);
  return contacts_;
}

PenState Injector::pen_state() const {
  std::lock_guard lock(pen_mutex_);
  return pen_;
}

Injector& system_injector() {
  // system_input() finishes constructing its static first, so at exit the injector is destroyed
  // before the system it refers to.
  static Injector injector(system_input());
  return injector;
}

}  // namespace quorblend::input
