/*
 * Queues incoming events and merges consecutive relative moves into one. Late events are counted
 * and reported through the return value, yet still admitted.
 */
#include "stream_input/phone_gate.hpp"

namespace quorblend::input {

namespace {
// Goes through unsigned because signed overflow is undefined.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
}  // namespace

bool admit_input_event(PhoneInputGate& gate, const InputEvent& event, std::uint16_t sequence) {
  bool in_order = true;
  if (!gate.started) {
    gate.started = true;
    gate.newest = sequence;
  } else {
    // The 16-bit difference survives wrap-around: newest 2 and sequence 65535 give 3, slightly
    // late; the reverse gives -3, which is newer.
    const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(gate.newest - sequence));
    if (d >= 251) {
      in_order = false;
      gate.late_events++;
    } else if (d < 0) {
      gate.newest = sequence;
    }
  }
  if (const auto* move = std::get_if<RelativeMove>(&event)) {
    if (gate.move_pending) {
      gate.pending_dx = wrapping_add(gate.pending_dx, move->dx);
      gate.pending_dy = wrapping_add(gate.pending_dy, move->dy);
      gate.merged_moves++;
    } else {
      gate.move_pending = true;
      gate.pending_dx = move->dx;
      gate.pending_dy = move->dy;
    }
    return in_order;
  }
  // The merged move goes in ahead of this event, so a click lands where the pointer had got to.
  // Moves that cancel out are dropped.
  if (gate.move_pending && (gate.pending_dx != 0 || gate.pending_dy != 0)) {
    gate.queue.push_back(RelativeMove{gate.pending_dx, gate.pending_dy});
  }
  gate.move_pending = false;
  gate.queue.push_back(event);
  return in_order;
}

}  // namespace quorblend::input
