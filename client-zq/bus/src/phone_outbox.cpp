/*
 * Holds a bounded, process-wide queue of records for the phone. Text is first built into a record
 * and then takes the same path as state records: in at the back, out at the front, with the oldest
 * dropped when the queue is full.
 */
#include "zq/bus/phone_outbox.hpp"

#include <new>

#include "zq/link/records.hpp"
#include "zq/core/log.hpp"

namespace quorblend::zq {

void PhoneOutbox::push(platform::Bytes record) {
  auto queue = records_.lock();
  if (queue.poisoned()) return;
  // Dropping until the size is below the limit leaves room for this record, so the limit still
  // holds after the push.
  if (queue->size() >= kPhoneOutboxRecords) {
    log_message(kPhoneOutboxFullLog);
    while (queue->size() >= kPhoneOutboxRecords) queue->pop_front();
  }
  queue->push_back(std::move(record));
}

std::optional<platform::Bytes> PhoneOutbox::pop() {
  auto record = records_.with([](std::deque<platform::Bytes>& queue) -> std::optional<platform::Bytes> {
    if (queue.empty()) return std::nullopt;
    platform::Bytes oldest = std::move(queue.front());
    queue.pop_front();
    return oldest;
  });
  // The outer optional is empty when the queue could not be reached, the inner one when it held
  // nothing; callers see both as no record.
  return record ? std::move(*record) : std::nullopt;
}

void PhoneOutbox::clear() {
  (void)records_.with([](std::deque<platform::Bytes>& queue) { queue.clear(); });
}

PhoneOutbox& phone_outbox() {
  // Never destroyed, like the log it writes to: pad threads may still queue while statics go at exit.
  alignas(PhoneOutbox) static unsigned char storage[sizeof(PhoneOutbox)];
  static PhoneOutbox* const outbox = ::new (storage) PhoneOutbox();
  return *outbox;
}

void queue_state_for_phone(platform::Bytes record) { phone_outbox().push(std::move(record)); }

std::optional<platform::Bytes> pop_phone_outbox() { return phone_outbox().pop(); }

void clear_phone_outbox() { phone_outbox().clear(); }

platform::Bytes make_text_record(std::string_view text) { return link::build_text_record(text, 0, 0); }

void queue_text_for_phone(std::string_view text) { queue_state_for_phone(make_text_record(text)); }

}  // namespace quorblend::zq
