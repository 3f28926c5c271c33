#pragma once
// The streaming client's input: the input packets inside control messages 0x0206 (the GameStream kinds
// and the extensions 0x55000001-0x55000007), turned into InputEvent values for the input relay, or into
// controller-slot changes and PadEvent values for the session's streaming pads, under the client's
// rights and the session's input options. Everything here runs on the session runtime's task.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "stream_host/stream/stream_params.hpp"
#include "stream_input/input_event.hpp"
#include "stream_input/key_repeat.hpp"

namespace quorblend::host {

using input::InputEvent;
using input::KeyRepeatTiming;
using input::PointerMapping;

// Input kinds (the packet's little-endian magic).
namespace input_magic {
inline constexpr std::uint32_t kKeyDown = 3, kKeyUp = 4, kAbsoluteMove = 5, kRelativeMove = 7;
inline constexpr std::uint32_t kButtonDown = 8, kButtonUp = 9, kScroll = 10, kMultiController = 12, kText = 23;
inline constexpr std::uint32_t kHorizontalScroll = 0x55000001, kTouch = 0x55000002, kPen = 0x55000003;
inline constexpr std::uint32_t kControllerArrival = 0x55000004, kControllerTouch = 0x55000005;
inline constexpr std::uint32_t kControllerMotion = 0x55000006, kControllerBattery = 0x55000007;
}  // namespace input_magic

// The state of one streaming-client pad.
struct PadState {
  std::uint32_t buttons = 0;  // the 16-bit buttons in the low half, the extra buttons in the high half
  std::int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
  std::uint8_t left_trigger = 0, right_trigger = 0;
  bool operator==(const PadState&) const = default;
};

// One change for the streaming pads; the variant's index is the event's tag.
namespace pad_event {
struct Arrival {
  std::uint8_t slot = 0, type = 0;  // type 1..4 as the client gave it, else 0
  std::uint16_t capabilities = 0;
  bool operator==(const Arrival&) const = default;
};
struct State {
  std::uint8_t slot = 0;
  PadState state;
  bool operator==(const State&) const = default;
};
struct Removal {
  std::uint8_t slot = 0;
  bool operator==(const Removal&) const = default;
};
struct Motion {
  std::uint8_t slot = 0, sensor = 0;  // 1 accelerometer, 2 gyroscope
  float x = 0, y = 0, z = 0;
  bool operator==(const Motion&) const = default;
};
struct Touch {
  std::uint8_t slot = 0, event_type = 0;
  std::uint32_t pointer_id = 0;
  float x = 0, y = 0;  // 0..1
  bool operator==(const Touch&) const = default;
};
struct Battery {
  std::uint8_t slot = 0, state = 0, percentage = 0;
  bool operator==(const Battery&) const = default;
};
}  // namespace pad_event
using PadEvent = std::variant<pad_event::Arrival, pad_event::State, pad_event::Removal, pad_event::Motion,
                              pad_event::Touch, pad_event::Battery>;
using PadEvents = std::vector<PadEvent>;

// The client's gamepad slots 0-3.
struct SlotLight {
  bool set = false;
  std::uint8_t red = 0, green = 0, blue = 0;
};
struct ControllerSlots {
  std::uint16_t present = 0;        // bit n: slot n holds a controller
  std::uint16_t light_capable = 0;  // bit n: slot n has an RGB light
  std::array<SlotLight, 4> light{};
  std::array<std::uint16_t, 4> motion_sensors{};  // 0x10 accelerometer, 0x20 gyroscope
  // Motion-rate requests for the session to send: sensor << 24 | slot << 16 | rate in Hz.
  std::vector<std::uint32_t> rate_requests;
  std::uint64_t bad_controller_numbers = 0;
  // The last rumble the session sent to the client, per slot (low, high frequency).
  std::array<std::pair<std::uint16_t, std::uint16_t>, 4> last_rumble{};
  bool is_present(std::uint8_t slot) const { return slot < 4 && (present & (1u << slot)); }
};

PadEvents add_controller_slot(ControllerSlots& slots, std::uint8_t slot, std::uint8_t type, std::uint16_t capabilities);
std::optional<PadEvent> remove_controller_slot(ControllerSlots& slots, std::uint8_t slot);
PadEvents sync_controller_mask(ControllerSlots& slots, std::uint8_t slot, std::uint16_t active_mask, const PadState& state);
// True when the colour was recorded as new (the session then tells the client, message 0x5502).
bool set_slot_led(ControllerSlots& slots, std::uint8_t slot, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
std::optional<PadEvent> controller_touch(ControllerSlots& slots, std::uint8_t slot, std::uint8_t event_type,
                                         std::uint32_t pointer_id, float x, float y);
std::optional<PadEvent> controller_motion(ControllerSlots& slots, std::uint8_t slot, std::uint8_t sensor, float x,
                                          float y, float z);
std::optional<PadEvent> controller_battery(ControllerSlots& slots, std::uint8_t slot, std::uint8_t state,
                                           std::uint8_t percentage);

enum class TouchMouseState : std::uint8_t { Idle, FingerDown, PenDown };

// Input counters per group and reliability: [pad, pointer, other][reliable, unreliable].
using InputCounts = std::array<std::array<std::uint64_t, 2>, 3>;
inline constexpr std::size_t kPadGroup = 0, kPointerGroup = 1, kOtherGroup = 2;

// The session's input record: the options the session sets at launch and the state the filters carry
// from one message to the next.
struct SessionInput {
  InputFlags effective;  // the client's effective rights for this session
  bool keys_by_position = false;
  bool right_alt_as_windows = false;
  bool hires_scroll = true;
  bool native_pen_touch = true;
  KeyRepeatTiming repeat;
  // Wheel amounts not yet sent (vertical, horizontal).
  std::array<std::int32_t, 2> wheel_residue{};
  TouchMouseState touch_mouse = TouchMouseState::Idle;
  std::uint32_t tracked_pointer = 0;
  input::MouseButtonId held_button = input::MouseButtonId::Left;
  std::vector<InputEvent> held;  // keys the client holds, in press order
  std::vector<input::MouseButtonId> mouse_buttons_held;
  // The repeat candidate and its deadline (the session repeats it while the client holds it).
  std::optional<InputEvent> held_key;
  std::optional<std::chrono::nanoseconds> repeat_deadline;
};

// What one input packet is handled with.
struct InputPacketContext {
  SessionInput& input;
  ControllerSlots& slots;
  InputCounts& counts;
  bool reliable = false;
  const Sender<InputEvent>* relay = nullptr;   // absent: counted, nothing produced
  const Sender<PadEvent>* pads = nullptr;      // absent: controller kinds are dropped
  std::optional<PointerMapping> mapping;       // one copy per message
  std::chrono::nanoseconds now{};
};

// `packet` is the input packet after its big-endian size (magic first).
void handle_input_packet(std::span<const std::uint8_t> packet, InputPacketContext& ctx);

// The filters alone, for one produced event; what comes out is appended to `out`.
struct FilteredEvents {
  std::array<InputEvent, 4> items{};
  std::size_t count = 0;
  void push(const InputEvent& e) { items[count++] = e; }
};
void filter_input_event(const InputEvent& event, SessionInput& input, std::chrono::nanoseconds now,
                        FilteredEvents& out);

}  // namespace quorblend::host
