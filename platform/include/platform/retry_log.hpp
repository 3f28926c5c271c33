#pragma once
// The log of a loop that retries.
// A failure is logged at once when it differs from the last one (or follows a success); the same
// failure again only once a wait has passed, 1 minute after the first line, then 10 minutes, then every
// hour, with how often it came since the first: "… (repetido 37 veces desde 10:02)".

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/log.hpp"

namespace quorblend::platform {

// Not thread-safe: one loop owns one.
class RetryLog {
 public:
  struct Options {
    const SteadyClock* clock = &system_steady_clock();
    // FILETIME now, in UTC, for the time of day the failure started (log lines are stamped in UTC).
    std::function<std::uint64_t()> utc_now = utc_now_filetime;
    std::function<void(std::string_view)> out = log_message;
  };

  RetryLog();
  explicit RetryLog(Options options);

  // A try failed: `failure` tells failures apart (the same text for the same failure), `line` is what
  // is logged for it.
  void failed(std::string_view failure, std::string_view line);
  // A try went through: the next failure is logged at once.
  void succeeded();
  // Whether the last try failed.
  bool failing() const { return failure_.has_value(); }

 private:
  Options options_;
  std::optional<std::string> failure_;
  std::uint64_t count_ = 0;  // of the current failure, the first one included
  std::string since_;        // "HH:MM" of its first time
  std::chrono::nanoseconds last_logged_{};
  std::chrono::nanoseconds gap_{};
};

}  // namespace quorblend::platform
