/*
 * Works out the local date, weekday and second of the day from a UTC instant and a time zone
 * offset. local_clock_now takes three platform readings, local_now_from_readings derives the
 * offset from the two wall clocks, and local_now_at turns instant plus offset into calendar
 * fields. The date arithmetic uses whole day counts and also holds before 1970.
 */
#include "stream_host/local_clock.hpp"

#include <cmath>

namespace quorblend::host {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, which puts the leap day last. For 1970-01-01, y becomes
  // 1969, era 4, yoe 369 and doy 306, so doe is 135080 and the result 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int32_t& y, std::uint32_t& m, std::uint32_t& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int32_t>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0));
}

// Rounds toward minus infinity where C++ division truncates: one second before the epoch is day
// -1, second 86399, not day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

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
  const std::int64_t local = unix_seconds + utc_offset_seconds;
  const std::int64_t day_number = floor_div(local, 86400);
  now.second_of_day = static_cast<std::uint32_t>(local - day_number * 86400);
  civil_from_days(day_number, now.year, now.month, now.day);
  // Day 0 was a Thursday, so adding 3 makes Monday 0; the second modulo lifts negative remainders.
  // The stored weekday runs from 1 for Monday to 7 for Sunday.
  const std::int64_t wd = ((day_number + 3) % 7 + 7) % 7;
  now.weekday = static_cast<std::uint32_t>(wd) + 1;
  return now;
}

LocalNow local_now_from_readings(std::uint64_t utc_filetime, const platform::CivilTime& local_wall,
                                 const platform::CivilTime& utc_wall) {
  // The comparison keeps the unsigned subtraction from wrapping; earlier readings count as 0.
  const std::int64_t unix_seconds =
      utc_filetime > platform::kFiletimeUnixEpoch
          ? static_cast<std::int64_t>((utc_filetime - platform::kFiletimeUnixEpoch) / 10'000'000ULL)
          : 0;
  // The two clocks are read one after the other, so the gap can be slightly off: 3599 seconds
  // still rounds to 4 quarter hours, 3600.
  const double difference = static_cast<double>(wall_seconds(local_wall) - wall_seconds(utc_wall));
  // std::round takes halves away from zero.
  const auto offset = static_cast<std::int64_t>(std::round(difference / 900.0)) * 900;
  return local_now_at(unix_seconds, offset);
}

LocalNow local_clock_now() {
  const std::uint64_t utc = platform::utc_now_filetime();
  const platform::CivilTime local_wall = platform::local_civil_now();
  const platform::CivilTime utc_wall = platform::utc_civil_now();
  return local_now_from_readings(utc, local_wall, utc_wall);
}

}  // namespace quorblend::host
