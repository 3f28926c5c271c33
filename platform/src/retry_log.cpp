/*
 * Thins out the log lines of something that keeps failing the same way: a new failure text is
 * logged at once, repeats only after a gap that grows from one minute to ten and then to an hour,
 * and a success forgets the failure.
 */
#include "platform/retry_log.hpp"

#include <utility>

namespace quorblend::platform {

RetryLog::RetryLog() : RetryLog(Options{}) {}

RetryLog::RetryLog(Options options) : options_(std::move(options)) {}

void RetryLog::failed(std::string_view failure, std::string_view line) {
  const std::chrono::nanoseconds now = options_.clock->now();
  if (!failure_ || *failure_ != failure) {
    failure_ = std::string(failure);
    count_ = 1;
    since_ = stamp_log_line_at(options_.utc_now(), "").substr(0, 5);
    last_logged_ = now;
    gap_ = std::chrono::minutes(1);
    options_.out(line);
    return;
  }
  // Counted before the gap check, so the number logged includes the repeats held back.
  ++count_;
  if (now - last_logged_ < gap_) return;
  last_logged_ = now;
  gap_ = gap_ < std::chrono::minutes(10) ? std::chrono::minutes(10) : std::chrono::nanoseconds(std::chrono::hours(1));
  options_.out(std::string(line) + " (repetido " + std::to_string(count_) + " veces desde " + since_ + ")");
}

void RetryLog::succeeded() { failure_.reset(); }

}  // namespace quorblend::platform
