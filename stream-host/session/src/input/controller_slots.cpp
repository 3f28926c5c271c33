/*
 * Tracks which of four controller slots are in use and turns client reports into pad events for
 * the caller to send. The present mask decides whether a slot counts; its light, sensor and colour
 * state is cleared when the controller leaves. Arrivals and removals also queue sensor rate
 * requests, which send_motion_requests later sends to the client.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "stream_host/session/input_decode.hpp"

namespace quorblend::host {

namespace {
constexpr std::uint16_t kLight = 0x80, kAccelerometer = 0x10, kGyroscope = 0x20;

// Must come before a slot is used as a shift or an index. It also counts the refusal, so call it
// once per message.
bool bad_slot(ControllerSlots& slots, std::uint8_t slot) {
  if (slot < 4) return false;
  slots.bad_controller_numbers++;
  return true;
}
}  // namespace

PadEvents add_controller_slot(ControllerSlots& slots, std::uint8_t slot, std::uint8_t type, std::uint16_t capabilities) {
  // A repeated arrival changes nothing and queues no second rate request.
  if (bad_slot(slots, slot) || slots.is_present(slot)) return {};
  const auto bit = static_cast<std::uint16_t>(1u << slot);
  slots.present |= bit;
  if (capabilities & kLight) slots.light_capable |= bit;
  if (capabilities & (kAccelerometer | kGyroscope)) {
    slots.motion_sensors[slot] = capabilities & (kAccelerometer | kGyroscope);
    // Packs sensor, slot and rate into one word: slot 2 gives 0x01020064, which is sensor 1 at 100
    // Hz (0x64).
    if (capabilities & kAccelerometer) slots.rate_requests.push_back(0x01000064u | (std::uint32_t{slot} << 16));
    if (capabilities & kGyroscope) slots.rate_requests.push_back(0x02000064u | (std::uint32_t{slot} << 16));
  }
  return {pad_event::Arrival{slot, static_cast<std::uint8_t>(type >= 1 && type <= 4 ? type : 0), capabilities}};
}

std::optional<PadEvent> remove_controller_slot(ControllerSlots& slots, std::uint8_t slot) {
  if (!slots.is_present(slot)) return std::nullopt;
  const auto keep = static_cast<std::uint16_t>(~(1u << slot));
  slots.present &= keep;
  slots.light_capable &= keep;
  // Forgets the colour, so the next controller in this slot is treated as one whose light was
  // never set.
  slots.light[slot] = SlotLight{};
  const std::uint16_t sensors = std::exchange(slots.motion_sensors[slot], 0);
  // Rate 0 asks the client to stop a sensor that was requested at arrival.
  if (sensors & kAccelerometer) slots.rate_requests.push_back(0x01000000u | (std::uint32_t{slot} << 16));
  if (sensors & kGyroscope) slots.rate_requests.push_back(0x02000000u | (std::uint32_t{slot} << 16));
  return pad_event::Removal{slot};
}

// Removals come first, then an arrival if needed, then the state, so a pad exists before its state
// is sent. With slots 0 and 1 present, mask 0b0101 and slot 2, the result is removal of 1, arrival
// of 2, state of 2.
PadEvents sync_controller_mask(ControllerSlots& slots, std::uint8_t slot, std::uint16_t active_mask, const PadState& state) {
  if (bad_slot(slots, slot)) return {};
  PadEvents out;
  for (std::uint8_t s = 0; s < 4; ++s) {
    if (slots.is_present(s) && !(active_mask & (1u << s))) {
      if (auto removal = remove_controller_slot(slots, s)) out.push_back(*removal);
    }
  }
  if (active_mask & (1u << slot)) {
    if (!slots.is_present(slot)) {
      slots.present |= static_cast<std::uint16_t>(1u << slot);
      out.push_back(pad_event::Arrival{slot, 0, 0});
    }
    out.push_back(pad_event::State{slot, state});
  }
  return out;
}

// True means the colour is new and has been stored, so the caller must send it now: the same
// colour gives false next time. Black as the first colour is skipped.
bool set_slot_led(ControllerSlots& slots, std::uint8_t slot, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  if (!slots.is_present(slot) || !(slots.light_capable & (1u << slot))) return false;
  SlotLight& light = slots.light[slot];
  if (light.set && light.red == red && light.green == green && light.blue == blue) return false;
  if (!light.set && red == 0 && green == 0 && blue == 0) return false;
  light = SlotLight{true, red, green, blue};
  return true;
}

std::optional<PadEvent> controller_touch(ControllerSlots& slots, std::uint8_t slot, std::uint8_t event_type,
                                         std::uint32_t pointer_id, float x, float y) {
  if (bad_slot(slots, slot)) return std::nullopt;
  // NaN has to be refused here because clamp would let it through. Finite values outside the range
  // are pulled in: 1.2 becomes 1.0.
  if (!std::isfinite(x) || !std::isfinite(y) || !slots.is_present(slot)) return std::nullopt;
  return pad_event::Touch{slot, event_type, pointer_id, std::clamp(x, 0.0f, 1.0f), std::clamp(y, 0.0f, 1.0f)};
}

std::optional<PadEvent> controller_motion(ControllerSlots& slots, std::uint8_t slot, std::uint8_t sensor, float x,
                                          float y, float z) {
  if (bad_slot(slots, slot) || !slots.is_present(slot)) return std::nullopt;
  // Sensor 1 or 2 must match a capability announced at arrival; other numbers give 0 and are
  // dropped.
  const std::uint16_t needed = sensor == 1 ? kAccelerometer : sensor == 2 ? kGyroscope : 0;
  if (!needed || !(slots.motion_sensors[slot] & needed)) return std::nullopt;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return std::nullopt;
  return pad_event::Motion{slot, sensor, x, y, z};
}

std::optional<PadEvent> controller_battery(ControllerSlots& slots, std::uint8_t slot, std::uint8_t state,
                                           std::uint8_t percentage) {
  if (bad_slot(slots, slot) || !slots.is_present(slot)) return std::nullopt;
  return pad_event::Battery{slot, state, percentage};
}

}  // namespace quorblend::host
