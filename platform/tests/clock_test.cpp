/*
 * Checks the conversion of 100-nanosecond tick counts to calendar fields, then the live UTC and
 * local clocks against loose bounds, and a steady clock that is moved by hand. Off Windows, the
 * simulated PC's time and zone are also pinned to a fixed instant. That pin outlives the call that
 * sets it, so the test that uses it also clears it.
 */
#include <gtest/gtest.h>

#include "platform/clock.hpp"
#ifndef _WIN32
#include "platform/sim/control.hpp"
#endif

namespace quorblend::platform {
namespace {

// One second in ticks of 100 ns, the unit of a FILETIME; a millisecond is 10,000 of them.
constexpr std::uint64_t kSecond = 10'000'000ULL;

TEST(Clock, civil_time_of_known_instants) {
  struct Case {
    std::uint64_t filetime;
    CivilTime expected;
  };
  // The last field is the weekday, counted from Sunday as 0. In the third case 1234 ms past
  // midnight must split into 1 s and 234 ms, on a leap day of a century year. In the last,
  // 9,999,999 ticks are just short of a second and must be cut to 999 ms, not rounded up into
  // 2026.
  const Case cases[] = {
      {0, {1601, 1, 1, 0, 0, 0, 0, 1}},                              // a Monday
      {kFiletimeUnixEpoch, {1970, 1, 1, 0, 0, 0, 0, 4}},             // a Thursday
      {kFiletimeUnixEpoch + 951'782'400ULL * kSecond + 1234 * 10'000ULL, {2000, 2, 29, 0, 0, 1, 234, 2}},
      {kFiletimeUnixEpoch + 1'767'225'599ULL * kSecond + 9'999'999ULL, {2025, 12, 31, 23, 59, 59, 999, 3}},
  };
  for (const auto& c : cases) {
    const CivilTime t = civil_from_filetime(c.filetime);
    EXPECT_EQ(t.year, c.expected.year);
    EXPECT_EQ(t.month, c.expected.month);
    EXPECT_EQ(t.day, c.expected.day);
    EXPECT_EQ(t.hour, c.expected.hour);
    EXPECT_EQ(t.minute, c.expected.minute);
    EXPECT_EQ(t.second, c.expected.second);
    EXPECT_EQ(t.millisecond, c.expected.millisecond);
    EXPECT_EQ(t.weekday, c.expected.weekday) << c.filetime;
  }
}

TEST(Clock, now_is_after_2024_and_agrees_with_civil_utc) {
  const std::uint64_t now = utc_now_filetime();
  EXPECT_GT(now, kFiletimeUnixEpoch + 1'704'067'200ULL * kSecond);
  const CivilTime a = civil_from_filetime(now);
  const CivilTime b = utc_civil_now();
  EXPECT_EQ(a.year, b.year);
  // The clock may pass midnight between the two readings: 23:59 and 00:00 are then 1439 minutes
  // apart, which the remainder by 1439 turns into 0. Otherwise one minute of drift is allowed.
  EXPECT_LE(std::abs(a.hour * 60 + a.minute - (b.hour * 60 + b.minute)) % (24 * 60 - 1), 1);
}

TEST(Clock, local_offset_is_plausible) {
  const std::int32_t offset = local_utc_offset_minutes();
  // Real zones lie within 14 hours of UTC; an offset given in seconds by mistake, such as 3600 for
  // one hour, would fall outside.
  EXPECT_GE(offset, -14 * 60);
  EXPECT_LE(offset, 14 * 60);
}

TEST(Clock, manual_steady_clock_moves_only_when_told) {
  ManualSteadyClock clock(std::chrono::seconds(5));
  EXPECT_EQ(clock.now(), std::chrono::seconds(5));
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.now(), std::chrono::milliseconds(6500));
  const SteadyClock& real = system_steady_clock();
  const auto t0 = real.now();
  EXPECT_GE(real.now(), t0);
}

#ifndef _WIN32
TEST(Clock, simulated_pc_can_pin_time_and_zone) {
  sim::pin_clock(kFiletimeUnixEpoch + 1'767'225'599ULL * kSecond, 60);  // 2025-12-31 23:59:59 UTC
  // With 60 minutes added, local time is 2026-01-01 00:59:59, a Thursday, so year, day and weekday
  // must all roll over together.
  const CivilTime local = local_civil_now();
  EXPECT_EQ(local.year, 2026);
  EXPECT_EQ(local.hour, 0);
  EXPECT_EQ(local.weekday, 4);
  EXPECT_EQ(local_utc_offset_minutes(), 60);
  sim::pin_clock(std::nullopt, std::nullopt);
}
#endif

}  // namespace
}  // namespace quorblend::platform
