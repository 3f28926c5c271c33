/*
 * Turns one sample of the system clocks into a LocalNow. local_clock_now takes three readings,
 * local_now_from_readings reduces them to Unix seconds and a zone offset, and local_now_at works
 * out the calendar fields from those two numbers alone. No state is kept between calls.
 */
#include "core/local_clock.hpp"

#include <chrono>
#include <cmath>

namespace quorblend::host {
namespace {

namespace chr = std::chrono;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  const chr::year_month_day date{chr::year{static_cast<int>(y)}, chr::month{m}, chr::day{d}};
  return chr::sys_days{date}.time_since_epoch().count();
}

// Counts the wall time as if it were UTC; the result has meaning only as one side of a difference.
std::int64_t wall_seconds(const platform::CivilTime& t) {
  return days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) * 86400 +
         t.hour * 3600 + t.minute * 60 + t.second;
}

}  // namespace

std::int64_t LocalNow::local_day_number() const {
  return days_from_civil(year, month, day);
}

LocalNow local_now_at(std::int64_t unix_seconds, std::int64_t utc_offset_seconds) {
  LocalNow now;
  now.unix_seconds = unix_seconds;
  now.utc_offset_seconds = utc_offset_seconds;
  const chr::sys_seconds local{chr::seconds{unix_seconds + utc_offset_seconds}};
  // floor rounds towards the past, so second_of_day stays in range before 1970: local second -1 is
  // day -1, second 86399.
  const chr::sys_days day = chr::floor<chr::days>(local);
  now.second_of_day = static_cast<std::uint32_t>((local - day).count());
  const chr::year_month_day date{day};
  now.year = static_cast<std::int32_t>(static_cast<int>(date.year()));
  now.month = static_cast<unsigned>(date.month());
  now.day = static_cast<unsigned>(date.day());
  now.weekday = chr::weekday{day}.iso_encoding();  // Monday 1 ... Sunday 7
  return now;
}

LocalNow local_now_from_readings(std::uint64_t utc_filetime, const platform::CivilTime& local_wall,
                                 const platform::CivilTime& utc_wall) {
  const std::int64_t unix_seconds =
      utc_filetime > platform::kFiletimeUnixEpoch
          ? static_cast<std::int64_t>((utc_filetime - platform::kFiletimeUnixEpoch) / 10'000'000ULL)
          : 0;
  // Local 10:00:00 read just before UTC 08:00:01 differs by 7199 s; 7199 / 900 rounds to 8, which
  // gives 7200.
  const double difference = static_cast<double>(wall_seconds(local_wall) - wall_seconds(utc_wall));
  // std::round takes halves away from zero.
  const auto offset = static_cast<std::int64_t>(std::round(difference / 900.0)) * 900;
  return local_now_at(unix_seconds, offset);
}

LocalNow local_clock_now() {
  // The readings are taken back to back because the rounding absorbs only a gap below 450 seconds.
  const std::uint64_t utc = platform::utc_now_filetime();
  const platform::CivilTime local_wall = platform::local_civil_now();
  const platform::CivilTime utc_wall = platform::utc_civil_now();
  return local_now_from_readings(utc, local_wall, utc_wall);
}

}  // namespace quorblend::host
