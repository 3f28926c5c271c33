/*
 * Keeps a percentage made of a requested base plus a raised part that follows incoming reports. A
 * call to update() with reports lifts the raised part by one step, at most once per kRaiseHold; a
 * call without any lowers it by one step once kQuietSpan has passed since both the last report and
 * the last change. A Change comes back only when a step was taken.
 */
#include "stream_host/media/repair_share.hpp"

#include <algorithm>

namespace quorblend::host {

void RepairShare::set_request(std::uint32_t percent) {
  const std::uint32_t wanted = std::clamp(percent, kMinPercent, kMaxPercent);
  // A higher request uses up the raised part first, so the total does not jump: from 20 to 25 with
  // 10 raised leaves 5, still 30.
  if (wanted > request_) raised_ = raised_ > wanted - request_ ? raised_ - (wanted - request_) : 0;
  request_ = wanted;
}

std::uint32_t RepairShare::percent() const { return std::min(kMaxPercent, request_ + raised_); }

std::uint32_t RepairShare::key_percent() const {
  return raised_ == 0 ? percent() : std::min(kMaxPercent, percent() + kKeyExtra);
}

std::optional<RepairShare::Change> RepairShare::update(Clock::time_point now, std::uint64_t reports) {
  for (std::uint64_t i = 0; i < reports; ++i) recent_.push_back(now);
  while (!recent_.empty() && now - recent_.front() >= kQuietSpan) recent_.pop_front();
  const std::uint32_t before = percent();
  const auto seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kQuietSpan).count());
  if (reports > 0) {
    last_report_ = now;
    if (before < kMaxPercent && (!last_raise_ || now - *last_raise_ >= kRaiseHold)) {
      raised_ = std::min(raised_ + kRaiseStep, kMaxPercent - request_);
      last_raise_ = now;
      last_change_ = now;
      return Change{before, percent(), std::to_string(recent_.size()) + " en " + seconds + " s"};
    }
    return std::nullopt;
  }
  // A quiet span since the last report and since the last change: one step down.
  if (raised_ == 0 || now - last_change_ < kQuietSpan || (last_report_ && now - *last_report_ < kQuietSpan)) {
    return std::nullopt;
  }
  raised_ = raised_ > kLowerStep ? raised_ - kLowerStep : 0;
  last_change_ = now;
  return Change{before, percent(), "ninguna en " + seconds + " s"};
}

}  // namespace quorblend::host
