/*
 * Keeps records bound for the phone in a bounded queue that gives up its oldest entries when full,
 * and builds the text records that go into it. The free functions all work on one process-wide
 * outbox, and records leave in the order they came.
 */
#include "zq/phone_outbox.hpp"

#include <algorithm>
#include <new>

#include "zq/log.hpp"

namespace quorblend::zq {
namespace {

void put_u32_le(platform::Bytes& out, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_u16_le(platform::Bytes& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

void PhoneOutbox::push(platform::Bytes record) {
  auto queue = records_.lock();
  // A poisoned queue takes no more records: the new one is dropped without a log line.
  if (queue.poisoned()) return;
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
  // An empty queue and a locked call that gave no result both come out as nothing.
  return record ? std::move(*record) : std::nullopt;
}

void PhoneOutbox::clear() {
  (void)records_.with([](std::deque<platform::Bytes>& queue) { queue.clear(); });
}

PhoneOutbox& phone_outbox() {
  // Never destroyed, like the log it writes to: pad threads may still queue while statics go at exit.
  alignas(PhoneOutbox) static unsigned char storage[sizeof(PhoneOutbox)];
  // Static initialisation runs once even when several threads arrive together, so the storage is
  // constructed a single time.
  static PhoneOutbox* const outbox = ::new (storage) PhoneOutbox();
  return *outbox;
}

void queue_state_for_phone(platform::Bytes record) { phone_outbox().push(std::move(record)); }

std::optional<platform::Bytes> pop_phone_outbox() { return phone_outbox().pop(); }

void clear_phone_outbox() { phone_outbox().clear(); }

platform::Bytes make_text_record(std::string_view text) {
  const std::size_t n = std::min(text.size(), kTextRecordMaxBytes);
  platform::Bytes record(kTextRecordHeadBytes + n, 0);
  record[0] = kTextRecordType;
  // Both lengths count the text after the cut: for 5 bytes, 11 goes to bytes 29 to 32 and 5 to
  // bytes 37 and 38.
  put_u32_le(record, 29, static_cast<std::uint32_t>(n + 6));
  put_u16_le(record, 37, static_cast<std::uint16_t>(n));
  std::copy_n(text.begin(), n, record.begin() + kTextRecordHeadBytes);
  return record;
}

void queue_text_for_phone(std::string_view text) { queue_state_for_phone(make_text_record(text)); }

}  // namespace quorblend::zq
