/*
 * Turns one input packet from the client into pad events or desktop input events.
 * handle_input_packet checks the length, counts the packet and then splits the path: controller
 * packets go through the slot functions to the pads, while the rest need a relay and the matching
 * right before emit filters them and sends what is left. Byte order depends on the kind: mouse
 * fields are big-endian, while key, touch, pen and controller fields are little-endian.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>

#include "platform/text.hpp"
#include "stream_host/session/input_decode.hpp"
#include "core/wire.hpp"

namespace quorblend::host {

namespace {

namespace im = input_magic;
namespace pk = input::pointer_kind;
using input::MouseButtonId;

float le_f32(std::span<const std::uint8_t> b, std::size_t at) { return std::bit_cast<float>(wire::le32(b, at)); }
std::int16_t be_i16(std::span<const std::uint8_t> b, std::size_t at) { return static_cast<std::int16_t>(wire::be16(b, at)); }
std::int16_t le_i16(std::span<const std::uint8_t> b, std::size_t at) { return static_cast<std::int16_t>(wire::le16(b, at)); }

// Sizes exclude the 4-byte magic. The decoders read at fixed offsets with no checks of their own,
// so a field read further out needs a larger minimum here. Touch ends with a float at offset 24,
// hence 28. Text and unknown magics have no minimum.
std::size_t minimum_payload(std::uint32_t magic) {
  switch (magic) {
    case im::kKeyDown: case im::kKeyUp: return 4;
    case im::kAbsoluteMove: return 10;
    case im::kRelativeMove: return 4;
    case im::kButtonDown: case im::kButtonUp: return 1;
    case im::kScroll: case im::kHorizontalScroll: return 2;
    case im::kMultiController: return 24;
    case im::kTouch: case im::kPen: return 28;
    case im::kControllerArrival: return 8;
    case im::kControllerTouch: return 20;
    case im::kControllerMotion: return 16;
    case im::kControllerBattery: return 3;
    default: return 0;
  }
}

// Picks the counter for a packet; nullopt means it isn't counted. Unknown magics land in the other
// group.
std::optional<std::size_t> group_of(std::uint32_t magic) {
  switch (magic) {
    case im::kMultiController: return kPadGroup;
    case im::kRelativeMove: case im::kAbsoluteMove: case im::kTouch: return kPointerGroup;
    case im::kControllerArrival: case im::kControllerTouch: case im::kControllerMotion: case im::kControllerBattery:
      return std::nullopt;
    default: return kOtherGroup;
  }
}

// The client's touch and pen event types on the wire, as the host's kinds.
std::optional<std::uint8_t> pointer_kind_of(std::uint8_t wire) {
  // The wire value is the index, so the order matters: 0 is hover and 7 is cancel-all. Values from
  // 8 up are refused.
  static constexpr std::uint8_t kKinds[] = {pk::kHover, pk::kDown, pk::kUp, pk::kMove,
                                            pk::kCancel, pk::kButtonsOnly, pk::kHoverLeave, pk::kCancelAll};
  if (wire >= std::size(kKinds)) return std::nullopt;
  return kKinds[wire];
}

std::uint16_t pressure_of(float p) {
  if (!std::isfinite(p) || !(p > 0.0f)) return 0;
  // Scales to 0 to 1024, with at least 1 for real contact: 0.5 gives 512, and 0.0001 rounds to 0
  // but is raised to 1 so a light touch still has pressure.
  return static_cast<std::uint16_t>(std::clamp(std::round(static_cast<double>(p) * 1024.0), 1.0, 1024.0));
}

std::uint16_t contact_size_of(float v, std::uint32_t monitor_width) {
  if (!std::isfinite(v) || !(v > 0.0f)) return 0;
  // The size is a fraction of the monitor width: 0.01 on 1920 pixels gives 19. Clamping comes
  // before the cast because a double outside the 16-bit range can't be converted validly.
  return static_cast<std::uint16_t>(std::clamp(std::round(static_cast<double>(v) * monitor_width), 0.0, 65535.0));
}

void send_pad_events(InputPacketContext& ctx, PadEvents events) {
  for (auto& e : events) ctx.pads->send(std::move(e));
}

void handle_controller(std::uint32_t magic, std::span<const std::uint8_t> p, InputPacketContext& ctx) {
  // Without the gamepad right or a pad sink, packets stop before they reach the slots, so no slot
  // is taken or freed. The sends below rely on this null check.
  if (!ctx.input.effective.gamepad || !ctx.pads) return;
  ControllerSlots& slots = ctx.slots;
  std::optional<PadEvent> one;
  switch (magic) {
    case im::kMultiController: {
      PadState state;
      // The button bits come in two halves, the low 16 at offset 8 and the high 16 at offset 22:
      // 0x1000 and 0x0001 make 0x00011000.
      state.buttons = std::uint32_t{wire::le16(p, 8)} | (std::uint32_t{wire::le16(p, 22)} << 16);
      state.left_trigger = p[10];
      state.right_trigger = p[11];
      state.left_x = le_i16(p, 12);
      state.left_y = le_i16(p, 14);
      state.right_x = le_i16(p, 16);
      state.right_y = le_i16(p, 18);
      send_pad_events(ctx, sync_controller_mask(slots, static_cast<std::uint8_t>(wire::le16(p, 2) & 0xFF),
                                                wire::le16(p, 4), state));
      return;
    }
    case im::kControllerArrival:
      send_pad_events(ctx, add_controller_slot(slots, p[0], p[1], wire::le16(p, 2)));
      return;
    case im::kControllerTouch:
      one = controller_touch(slots, p[0], p[1], wire::le32(p, 4), le_f32(p, 8), le_f32(p, 12));
      break;
    case im::kControllerMotion:
      one = controller_motion(slots, p[0], p[1], le_f32(p, 4), le_f32(p, 8), le_f32(p, 12));
      break;
    case im::kControllerBattery:
      one = controller_battery(slots, p[0], p[1], p[2]);
      break;
    default: return;
  }
  if (one) ctx.pads->send(std::move(*one));
}

bool has_right(std::uint32_t magic, const InputFlags& rights) {
  switch (magic) {
    case im::kRelativeMove: case im::kAbsoluteMove: case im::kButtonDown: case im::kButtonUp: case im::kScroll:
    case im::kHorizontalScroll:
      return rights.mouse;
    case im::kKeyDown: case im::kKeyUp: case im::kText:
      return rights.keyboard;
    case im::kTouch: case im::kPen:
      return rights.touch;
    // Controller packets never get here, as their right is checked in handle_controller. A magic
    // without a case has no right and is dropped.
    default: return false;
  }
}

// The filter may hold an event back or give out several, so the count decides what is sent. The
// relay must not be null; handle_input_packet checks it.
void emit(const InputEvent& event, InputPacketContext& ctx) {
  FilteredEvents out;
  filter_input_event(event, ctx.input, ctx.now, out);
  for (std::size_t i = 0; i < out.count; ++i) ctx.relay->send(out.items[i]);
}

}  // namespace

void handle_input_packet(std::span<const std::uint8_t> packet, InputPacketContext& ctx) {
  if (packet.size() < 4) return;
  const std::uint32_t magic = wire::le32(packet, 0);
  const auto p = packet.subspan(4);
  if (p.size() < minimum_payload(magic)) return;
  // Index 0 counts reliable packets and 1 the others. Counting precedes the rights check, so input
  // that is later refused is included.
  if (const auto group = group_of(magic)) ctx.counts[*group][ctx.reliable ? 0 : 1]++;

  if (magic == im::kMultiController || (magic >= im::kControllerArrival && magic <= im::kControllerBattery)) {
    handle_controller(magic, p, ctx);
    return;
  }
  if (!ctx.relay || !has_right(magic, ctx.input.effective)) return;

  switch (magic) {
    case im::kRelativeMove:
      emit(input::RelativeMove{be_i16(p, 0), be_i16(p, 2)}, ctx);
      return;
    case im::kAbsoluteMove: {
      const std::int16_t width = be_i16(p, 6), height = be_i16(p, 8);
      // The client sends the size its coordinates refer to. Refusing zero or less avoids a
      // division by zero; x = 960 with width 1920 gives u = 0.5.
      if (!ctx.mapping || width <= 0 || height <= 0) return;
      const float u = static_cast<float>(be_i16(p, 0)) / static_cast<float>(width);
      const float v = static_cast<float>(be_i16(p, 2)) / static_cast<float>(height);
      const auto at = input::map_to_desktop_pixel(*ctx.mapping, u, v);
      emit(input::PixelMove{at.x, at.y}, ctx);
      return;
    }
    case im::kButtonDown: case im::kButtonUp: {
      static constexpr MouseButtonId kButtons[] = {MouseButtonId::Left, MouseButtonId::Middle, MouseButtonId::Right,
                                                   MouseButtonId::X1, MouseButtonId::X2};
      // Wire buttons run from 1 to 5, so 1 maps to index 0, the left button. The check keeps the
      // index inside the table.
      if (p[0] < 1 || p[0] > 5) return;
      emit(input::MouseButton{kButtons[p[0] - 1], magic == im::kButtonDown}, ctx);
      return;
    }
    case im::kScroll:
      emit(input::Wheel{be_i16(p, 0), 0}, ctx);
      return;
    case im::kHorizontalScroll:
      emit(input::Wheel{0, be_i16(p, 0)}, ctx);
      return;
    case im::kKeyDown: case im::kKeyUp: {
      // Keeps the low byte as the virtual key: 0x8041 becomes 0x41. The swap on the next line
      // turns right Alt (0xA5) into the left Windows key (0x5B).
      std::uint16_t vk = wire::le16(p, 1) & 0xFF;
      if (ctx.input.right_alt_as_windows && vk == 0xA5) vk = 0x5B;
      const bool down = magic == im::kKeyDown;
      // Bit 0 of the first byte makes the client's key go by virtual key even when the session
      // maps keys by position.
      if (ctx.input.keys_by_position && !(p[0] & 0x01)) {
        emit(input::KeyByPosition{down, vk}, ctx);
      } else {
        emit(input::KeyByVirtualKey{down, vk}, ctx);
      }
      return;
    }
    case im::kText: {
      const std::string_view text(reinterpret_cast<const char*>(p.data()), p.size());
      // The loop has no step of its own: next_code_point moves pos forward, and one event goes out
      // per code point.
      for (std::size_t pos = 0; pos < text.size();) emit(input::UnicodeChar{platform::next_code_point(text, pos)}, ctx);
      return;
    }
    case im::kTouch: {
      const auto kind = pointer_kind_of(p[0]);
      if (!kind) return;
      // Cancel-all has no position, so it is handled before the mapping check and still goes out
      // when there is no mapping.
      if (*kind == pk::kCancelAll) {
        input::TouchEvent all{};
        all.kind = pk::kCancelAll;
        all.orientation = 0;
        emit(all, ctx);
        return;
      }
      if (!ctx.mapping) return;
      const auto at = input::map_to_desktop_pixel(*ctx.mapping, le_f32(p, 8), le_f32(p, 12));
      input::TouchEvent t;
      t.kind = *kind;
      t.pointer_id = wire::le32(p, 4);
      t.x = at.x;
      t.y = at.y;
      t.pressure = *kind == pk::kHover ? 0 : pressure_of(le_f32(p, 16));
      t.orientation = wire::le16(p, 2);
      // Both axes scale by the monitor width, so a round contact stays round on a wide screen.
      t.contact_major = contact_size_of(le_f32(p, 20), ctx.mapping->monitor_width);
      t.contact_minor = contact_size_of(le_f32(p, 24), ctx.mapping->monitor_width);
      emit(t, ctx);
      return;
    }
    case im::kPen: {
      const auto kind = pointer_kind_of(p[0]);
      if (!kind || !ctx.mapping) return;
      // Pen packets carry no pointer id, so the coordinates start at offset 4, not at 8 as for
      // touch.
      const auto at = input::map_to_desktop_pixel(*ctx.mapping, le_f32(p, 4), le_f32(p, 8));
      input::PenEvent pen;
      pen.kind = *kind;
      pen.eraser = p[1] == 2;
      pen.buttons = p[2];
      pen.x = at.x;
      pen.y = at.y;
      // Wire type 0 is hover, the first entry in pointer_kind_of, and a hovering pen reports no
      // pressure.
      pen.pressure = p[0] == 0 ? 0 : pressure_of(le_f32(p, 12));
      pen.rotation = wire::le16(p, 16);
      pen.tilt = p[18];
      emit(pen, ctx);
      return;
    }
    default: return;
  }
}

}  // namespace quorblend::host
