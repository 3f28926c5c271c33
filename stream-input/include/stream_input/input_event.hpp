#pragma once
// One input action for Windows, as every remote source expresses it (the streaming client's decoded
// packets, the phone link, key repeat, the pad-as-mouse mode), and the geometry that turns a client's
// position on the stream picture into a desktop pixel. Events are plain values: the variant's index is
// the event's fixed tag.

#include <cstdint>
#include <variant>

namespace quorblend::input {

// Touch and pen event kinds inside the host (the client's wire values are mapped onto these).
namespace pointer_kind {
inline constexpr std::uint8_t kHover = 0;
inline constexpr std::uint8_t kDown = 1;
inline constexpr std::uint8_t kUp = 2;
inline constexpr std::uint8_t kMove = 3;
inline constexpr std::uint8_t kCancel = 4;
inline constexpr std::uint8_t kHoverLeave = 5;
inline constexpr std::uint8_t kCancelAll = 6;
inline constexpr std::uint8_t kButtonsOnly = 7;
}  // namespace pointer_kind

enum class MouseButtonId : std::uint8_t { Left = 0, Right = 1, Middle = 2, X1 = 3, X2 = 4 };

struct RelativeMove {  // tag 0, mouse mickeys
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const RelativeMove&) const = default;
};
struct NormalisedMove {  // tag 1, 0..65535 over the whole virtual desktop
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const NormalisedMove&) const = default;
};
struct PixelMove {  // tag 2, virtual-desktop pixels
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PixelMove&) const = default;
};
struct MouseButton {  // tag 3
  MouseButtonId button = MouseButtonId::Left;
  bool down = false;
  bool operator==(const MouseButton&) const = default;
};
struct Wheel {  // tag 4, wheel units (120 = one notch)
  std::int16_t vertical = 0;
  std::int16_t horizontal = 0;
  bool operator==(const Wheel&) const = default;
};
struct KeyByVirtualKey {  // tag 5
  bool down = false;
  std::uint16_t virtual_key = 0;
  bool operator==(const KeyByVirtualKey&) const = default;
};
struct KeyByPosition {  // tag 6: the virtual key names the US-layout key whose position is meant
  bool down = false;
  std::uint16_t virtual_key = 0;
  bool operator==(const KeyByPosition&) const = default;
};
struct UnicodeChar {  // tag 7
  std::uint32_t code_point = 0;
  bool operator==(const UnicodeChar&) const = default;
};
struct TouchEvent {  // tag 8
  std::uint8_t kind = 0;
  std::uint32_t pointer_id = 0;
  std::int32_t x = 0, y = 0;          // desktop pixels
  std::uint16_t pressure = 0;         // 0..1024
  std::uint16_t orientation = 0xFFFF; // degrees, 0xFFFF unknown
  std::uint16_t contact_major = 0, contact_minor = 0;  // pixels
  bool operator==(const TouchEvent&) const = default;
};
struct PenEvent {  // tag 9
  std::uint8_t kind = 0;
  std::uint8_t buttons = 0;    // 0x01 barrel, 0x02 second button
  std::uint8_t tilt = 0xFF;    // degrees, 0xFF unknown
  bool eraser = false;
  std::uint16_t pressure = 0;  // 0..1024
  std::uint16_t rotation = 0xFFFF;
  std::int32_t x = 0, y = 0;   // desktop pixels
  bool operator==(const PenEvent&) const = default;
};

using InputEvent = std::variant<RelativeMove, NormalisedMove, PixelMove, MouseButton, Wheel, KeyByVirtualKey,
                                KeyByPosition, UnicodeChar, TouchEvent, PenEvent>;

inline std::uint8_t input_event_tag(const InputEvent& e) { return static_cast<std::uint8_t>(e.index()); }

// The geometry of the captured monitor inside the stream picture, published by the video thread.
struct PointerMapping {
  float content_x = 0, content_y = 0;          // origin of the captured image in the picture, stream pixels
  float content_width = 0, content_height = 0; // its size in the picture
  std::uint32_t stream_width = 0, stream_height = 0;
  std::uint32_t monitor_width = 0, monitor_height = 0;  // desktop pixels
  std::int32_t monitor_left = 0, monitor_top = 0;
  bool operator==(const PointerMapping&) const = default;
};

// u and v are fractions of the stream picture (0..1). A monitor of width or height 0 gives its
// left or top edge.
struct DesktopPoint {
  std::int32_t x = 0, y = 0;
  bool operator==(const DesktopPoint&) const = default;
};
DesktopPoint map_to_desktop_pixel(const PointerMapping& mapping, float u, float v);

// Keys that never repeat: Shift, Control, Alt and their sides, Caps/Num/Scroll Lock, Windows and Apps.
bool is_repeatable_key(std::uint16_t virtual_key);

}  // namespace quorblend::input
