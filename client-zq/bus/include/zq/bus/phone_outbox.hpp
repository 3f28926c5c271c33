#pragma once
// Records waiting to go to the phone. Anything may queue one (the virtual pads, the pad watchdog, the
// clipboard bridge); the phone-link session takes them out oldest first and sends them. The queue
// keeps the 16 newest: nobody emptying it must not make it grow without end.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/guarded.hpp"

namespace quorblend::zq {

inline constexpr std::size_t kPhoneOutboxRecords = 16;
inline constexpr std::string_view kPhoneOutboxFullLog =
    "estado hacia el m\xC3\xB3vil: la cola se llena y nadie la vac\xC3\xAD" "a; se descarta lo viejo";

class PhoneOutbox {
 public:
  // Appends the record; on a full queue first logs that and drops the oldest. A broken queue drops the
  // record. Logs while holding the queue's lock (the log takes only locks of its own).
  void push(platform::Bytes record);
  // The oldest record; none when empty or broken.
  std::optional<platform::Bytes> pop();
  // Drops every record; a broken queue is left as it is.
  void clear();

  platform::Guarded<std::deque<platform::Bytes>>& slot() { return records_; }

 private:
  platform::Guarded<std::deque<platform::Bytes>> records_;
};

PhoneOutbox& phone_outbox();

void queue_state_for_phone(platform::Bytes record);
std::optional<platform::Bytes> pop_phone_outbox();
void clear_phone_outbox();

// The text record for the phone (type 0x48): the link record head with the payload length at 29, the
// text's length at 37 and at most 512 bytes of it from 39, cut at a character boundary; all
// integers little-endian, the sequence fields left zero for the sender.
platform::Bytes make_text_record(std::string_view text);

// Builds the text record and queues it.
void queue_text_for_phone(std::string_view text);

}  // namespace quorblend::zq
