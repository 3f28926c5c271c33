#pragma once
// The gate in front of the phone's pointer and keyboard events: notices events that arrive more than
// 250 behind the newest sequence number, and gathers consecutive relative moves into one. It only
// queues; its owner (the phone link) injects and empties the queue. No lock: one task at a time.

#include <cstdint>
#include <vector>

#include "stream_input/input_event.hpp"

namespace quorblend::input {

struct PhoneInputGate {
  std::vector<InputEvent> queue;
  std::uint64_t late_events = 0;
  std::uint64_t merged_moves = 0;
  bool move_pending = false;
  std::int32_t pending_dx = 0, pending_dy = 0;
  bool started = false;
  std::uint16_t newest = 0;
};

// True when the event is in order, false when late; the event is taken into the gate either way.
bool admit_input_event(PhoneInputGate& gate, const InputEvent& event, std::uint16_t sequence);

}  // namespace quorblend::input
