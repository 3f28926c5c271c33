/*
 * Keeps the first recorded vertical blank and a bounded history of later ones for readers on other
 * threads. The two have separate mutexes, which are not held together here.
 */
#include "stream_capture/vblank.hpp"

namespace quorblend::capture {

void VblankShared::record(std::int64_t t) {
  {
    std::lock_guard lock(first_mutex);
    if (!first) first = t;
  }
  count++;
  std::lock_guard lock(history_mutex);
  // Dropping the oldest before the push stops the history from growing past kVblankHistory.
  if (history.size() == kVblankHistory) history.pop_front();
  history.push_back(t);
}

std::vector<std::int64_t> VblankShared::history_copy() {
  std::lock_guard lock(history_mutex);
  return {history.begin(), history.end()};
}

std::optional<std::int64_t> VblankShared::first_instant() {
  std::lock_guard lock(first_mutex);
  return first;
}

std::optional<std::int64_t> latest_vblank(VblankShared& shared) {
  std::lock_guard lock(shared.history_mutex);
  if (shared.history.empty()) return std::nullopt;
  return shared.history.back();
}

}  // namespace quorblend::capture
