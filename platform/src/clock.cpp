/*
 * Turns a FILETIME, a count of 100 ns steps since 1601, into calendar fields, and hands out one
 * shared monotonic clock. The count is cut into whole days, which go through the calendar
 * arithmetic, and the milliseconds left over, which give the time of day. No time zone is applied.
 */
#include "platform/clock.hpp"

namespace quorblend::platform {
namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  // Moves day 0 to 0000-03-01: with years that start in March, the leap day comes last.
  z += 719468;
  // An era is 400 years, or 146097 days. The subtraction makes the division round down for
  // negative days.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts from March as 0, so 10 and 11 are January and February of the next calendar year.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0));
}

class SystemSteadyClock final : public SteadyClock {
 public:
  std::chrono::nanoseconds now() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
};

}  // namespace

CivilTime civil_from_filetime(std::uint64_t filetime) {
  const std::uint64_t total_ms = filetime / 10'000;
  const std::int64_t days_since_1601 = static_cast<std::int64_t>(total_ms / 86'400'000);
  const std::uint64_t ms_of_day = total_ms % 86'400'000;
  // 1601-01-01 is 134774 days before 1970-01-01.
  const std::int64_t days_since_1970 = days_since_1601 - 134'774;
  CivilTime t;
  civil_from_days(days_since_1970, t.year, t.month, t.day);
  t.hour = static_cast<int>(ms_of_day / 3'600'000);
  t.minute = static_cast<int>(ms_of_day / 60'000 % 60);
  t.second = static_cast<int>(ms_of_day / 1000 % 60);
  t.millisecond = static_cast<int>(ms_of_day % 1000);
  // 1970-01-01 was a Thursday (4 with Monday as 1).
  const std::int64_t wd = ((days_since_1970 % 7) + 7 + 3) % 7;  // 0 = Monday
  t.weekday = static_cast<int>(wd) + 1;
  return t;
}

SteadyClock& system_steady_clock() {
  static SystemSteadyClock clock;
  return clock;
}

}  // namespace quorblend::platform
