/*
 * Checks how a UTC reading and a pair of civil readings become a local time with its offset, date
 * and weekday. Fixed inputs cover rounding, day borders and a clock set before 1970. The last test
 * goes through the platform's clock, which is pinned where it is simulated and only checked for
 * plausible values on Windows.
 */
#include <gtest/gtest.h>

#include "core/local_clock.hpp"
#ifndef _WIN32
#include "platform/sim/control.hpp"
#endif

namespace quorblend::host {
namespace {

platform::CivilTime wall(int y, int mo, int d, int h, int mi, int s) {
  platform::CivilTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  return t;
}

// A second is 10,000,000 steps of 100 ns, counted on from the FILETIME value of 1970-01-01.
std::uint64_t filetime_of_unix(std::int64_t unix_seconds) {
  return platform::kFiletimeUnixEpoch + static_cast<std::uint64_t>(unix_seconds) * 10'000'000ULL;
}

TEST(LocalClock, offset_is_the_wall_clock_difference_rounded_to_a_quarter_hour) {
  const std::int64_t t = 1'709'164'800;  // 2024-02-29 00:00:00 UTC
  const platform::CivilTime utc = wall(2024, 2, 29, 0, 0, 0);
  struct Case {
    platform::CivilTime local;
    std::int64_t offset;
  };
  // With UTC at midnight, 00:59:59 differs by 3599 s, which is just under 4 quarters of 900 s and
  // rounds to 3600. 00:07:30 is 450 s, exactly half a quarter, and goes up to 900.
  const Case cases[] = {
      {wall(2024, 2, 29, 1, 0, 0), 3600},
      {wall(2024, 2, 29, 5, 30, 0), 19800},
      {wall(2024, 2, 28, 20, 30, 0), -12600},
      {wall(2024, 2, 29, 0, 59, 59), 3600},  // the readings straddled a change of second
      {wall(2024, 2, 29, 1, 0, 1), 3600},
      {wall(2024, 2, 29, 0, 7, 30), 900},    // half a quarter rounds away from zero
      {wall(2024, 2, 28, 23, 52, 30), -900},
  };
  for (const Case& c : cases) {
    const LocalNow now = local_now_from_readings(filetime_of_unix(t), c.local, utc);
    EXPECT_EQ(now.utc_offset_seconds, c.offset) << c.local.hour << ":" << c.local.minute;
    EXPECT_EQ(now.unix_seconds, t);
  }
}

TEST(LocalClock, date_fields_come_from_the_local_instant) {
  struct Case {
    std::int64_t unix_seconds;
    std::int64_t offset;
    std::int32_t year;
    std::uint32_t month, day, second_of_day, weekday;
  };
  // The fourth case is 22:10 UTC on the 28th; adding 7200 s gives 00:10 on the 29th, so
  // second_of_day is 600. Weekdays run from 1 for Monday to 7 for Sunday.
  const Case cases[] = {
      {1'709'164'800, 0, 2024, 2, 29, 0, 4},           // a leap day, Thursday
      {1'704'067'200, 0, 2024, 1, 1, 0, 1},            // Monday
      {1'704'024'000, 0, 2023, 12, 31, 43200, 7},      // Sunday noon
      {1'709'164'800 - 6600, 7200, 2024, 2, 29, 600, 4},  // 00:10 local while UTC is still on the 28th
      {1'709'164'800 - 1, 0, 2024, 2, 28, 86399, 3},
      {0, 0, 1970, 1, 1, 0, 4},
  };
  for (const Case& c : cases) {
    const LocalNow now = local_now_at(c.unix_seconds, c.offset);
    EXPECT_EQ(now.year, c.year) << c.unix_seconds;
    EXPECT_EQ(now.month, c.month) << c.unix_seconds;
    EXPECT_EQ(now.day, c.day) << c.unix_seconds;
    EXPECT_EQ(now.second_of_day, c.second_of_day) << c.unix_seconds;
    EXPECT_EQ(now.weekday, c.weekday) << c.unix_seconds;
  }
}

TEST(LocalClock, a_clock_before_1970_reads_as_zero) {
  const platform::CivilTime utc = wall(1969, 6, 1, 12, 0, 0);
  const platform::CivilTime local = wall(1969, 6, 1, 9, 0, 0);
  // One hour before 1970. unix_seconds is held at 0, but the offset still comes from 09:00 against
  // 12:00, or -10800 s. The date fields are those of 0 - 10800: 21:00 on Wednesday, 31 December
  // 1969.
  const LocalNow now = local_now_from_readings(platform::kFiletimeUnixEpoch - 10'000'000ULL * 3600, local, utc);
  EXPECT_EQ(now.unix_seconds, 0);
  EXPECT_EQ(now.utc_offset_seconds, -10800);
  EXPECT_EQ(now.year, 1969);
  EXPECT_EQ(now.month, 12u);
  EXPECT_EQ(now.day, 31u);
  EXPECT_EQ(now.second_of_day, 86400u - 10800u);
  EXPECT_EQ(now.weekday, 3u);
}

TEST(LocalClock, reads_the_platform_clock) {
#ifndef _WIN32
  // The simulated PC's pinned clock: 2024-01-01 00:10 UTC at UTC+01:00.
  platform::sim::pin_clock(filetime_of_unix(1'704'067'800), 60);
  const LocalNow now = local_clock_now();
  platform::sim::pin_clock(std::nullopt, std::nullopt);
  EXPECT_EQ(now.unix_seconds, 1'704'067'800);
  EXPECT_EQ(now.utc_offset_seconds, 3600);
  // 00:10 UTC plus one hour is 01:10 local, or 4200 s into the day.
  EXPECT_EQ(now.second_of_day, 4200u);
  EXPECT_EQ(now.weekday, 1u);
#else
  const LocalNow now = local_clock_now();
  EXPECT_GT(now.unix_seconds, 1'700'000'000);
  EXPECT_EQ(now.utc_offset_seconds % 900, 0);
#endif
}

}  // namespace
}  // namespace quorblend::host
