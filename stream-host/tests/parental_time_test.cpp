/*
 * Checks the parental time bookkeeping: requests for more time and their grants, seconds used per
 * day, device and app, saving, reports and the text of the allowed windows. Dates and times are
 * passed in as arguments, so limits are hit to the second without waiting. The state lives in a
 * ParentalControl over a temporary directory. Within a test the calls build on each other, so
 * their order is part of the case.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qbtest/temp_dir.hpp"
#include "stream_host/apps/app_list.hpp"
#include "stream_host/state/parental_session.hpp"
#include "stream_host/state/parental_time.hpp"
#include "test_host.hpp"

namespace quorblend::host {
namespace {

constexpr std::uint64_t kT0 = 1'772'668'800;  // 2026-03-05 00:00 UTC

LocalNow day_at(int year, unsigned month, unsigned day) {
  LocalNow now;
  now.year = year;
  now.month = month;
  now.day = day;
  return now;
}

PendingTimeRequest request(std::string key, std::uint64_t created, std::uint32_t minutes) {
  return PendingTimeRequest{std::move(key), "Peque", created, minutes};
}

struct Parental {
  // Must stay before parental: members are built in this order and destroyed in reverse, so the
  // path is ready for the control and the directory outlives it.
  qbtest::TempDir dir;
  ParentalControl parental{dir / "parental.json", Store{}};
};

TEST(ParentalRequests, live_for_1800_s_and_grant_by_the_rules) {
  struct Case {
    const char* what;
    std::uint32_t asked;
    std::uint64_t answered_after;
    bool approve;
    std::optional<std::uint32_t> override_minutes;
    TimeAnswer answer;
  };
  // An override is clamped to 1..240 minutes, so 0 gives 60 s and 500 gives 240 * 60 = 14400 s.
  // The last pair is {found, seconds}: a refusal counts as found with 0 s, while an expired
  // request is not found.
  const Case cases[] = {
      {"asked minutes", 20, 10, true, std::nullopt, {true, 1200}},
      {"override 0 is one minute", 20, 10, true, 0u, {true, 60}},
      {"override capped at 240", 20, 10, true, 500u, {true, 14400}},
      {"1799 s old is still waiting", 5, 1799, true, std::nullopt, {true, 300}},
      {"1800 s old is gone", 5, 1800, true, std::nullopt, {false, 0}},
      {"refused", 20, 10, false, std::nullopt, {true, 0}},
  };
  for (const Case& c : cases) {
    Parental p;
    queue_time_request(p.parental, request("kid", kT0, c.asked));
    const TimeAnswer got = answer_time_request(p.parental, "kid", c.approve, c.override_minutes, kT0 + c.answered_after);
    EXPECT_EQ(got.found, c.answer.found) << c.what;
    EXPECT_EQ(got.granted_seconds, c.answer.granted_seconds) << c.what;
    EXPECT_TRUE(list_pending_time_requests(p.parental, kT0 + c.answered_after).empty()) << c.what;
    const std::uint64_t now = kT0 + c.answered_after;
    EXPECT_EQ(extension_seconds_left(p.parental, "kid", now), c.answer.granted_seconds) << c.what;
    // Only a real grant leaves a notice; a refusal gives none, not a notice of 0.
    EXPECT_EQ(take_grant_notice(p.parental, "kid"),
              c.answer.granted_seconds ? std::optional<std::uint64_t>(c.answer.granted_seconds) : std::nullopt)
        << c.what;
  }
}

TEST(ParentalRequests, asks_replace_each_other_and_grants_stack) {
  Parental p;
  EXPECT_TRUE(record_time_ask(p.parental, "kid", kT0));
  // The gap is counted for each device from its last accepted ask: 59 s is too soon, 60 s is
  // enough.
  EXPECT_FALSE(record_time_ask(p.parental, "kid", kT0 + 59));
  EXPECT_TRUE(record_time_ask(p.parental, "kid", kT0 + 60)) << "a refused ask does not move the stamp";
  EXPECT_TRUE(record_time_ask(p.parental, "other", kT0 + 1));

  queue_time_request(p.parental, request("kid", kT0, 10));
  queue_time_request(p.parental, request("other", kT0 + 1, 5));
  queue_time_request(p.parental, request("kid", kT0 + 60, 30));
  // The second request from "kid" replaced its first, so two remain, with the older one from
  // "other" in front.
  const auto waiting = list_pending_time_requests(p.parental, kT0 + 61);
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].client_key, "other");
  EXPECT_EQ(waiting[1], request("kid", kT0 + 60, 30));

  // Two grants in a row need two requests; the second stacks on the first while it runs.
  EXPECT_EQ(answer_time_request(p.parental, "kid", true, std::nullopt, kT0 + 100).granted_seconds, 1800u);
  EXPECT_FALSE(answer_time_request(p.parental, "kid", true, std::nullopt, kT0 + 101).found);
  queue_time_request(p.parental, request("kid", kT0 + 200, 10));
  EXPECT_EQ(answer_time_request(p.parental, "kid", true, std::nullopt, kT0 + 300).granted_seconds, 600u);
  // The first grant runs until kT0 + 1900 and the second moves that to kT0 + 2500, so 2200 s are
  // left at kT0 + 300.
  EXPECT_EQ(extension_seconds_left(p.parental, "kid", kT0 + 300), 1800u + 600u - 200u);
  EXPECT_EQ(extension_seconds_left(p.parental, "kid", kT0 + 100 + 2400), 0u) << "at the deadline nothing is left";
  // A grant after the deadline passed starts from now.
  queue_time_request(p.parental, request("kid", kT0 + 5000, 1));
  // Added to the old deadline, this minute would end at kT0 + 2560, already past, and be worth
  // nothing.
  answer_time_request(p.parental, "kid", true, std::nullopt, kT0 + 5000);
  EXPECT_EQ(extension_seconds_left(p.parental, "kid", kT0 + 5000), 60u);
  // Notices come out in the order of the grants, each with its own length and not the running
  // total, and taking one removes it.
  EXPECT_EQ(take_grant_notice(p.parental, "kid"), 1800u);
  EXPECT_EQ(take_grant_notice(p.parental, "kid"), 600u);
  EXPECT_EQ(take_grant_notice(p.parental, "kid"), 60u);
  EXPECT_FALSE(take_grant_notice(p.parental, "kid"));
}

TEST(ParentalUsage, counts_per_day_keeps_90_dates_and_carries_over) {
  Parental p;
  const LocalNow today = day_at(2026, 3, 5);
  add_parental_usage(p.parental, "kid", "Juego", today, 100);
  add_parental_usage(p.parental, "kid", "Otro", today, 20);
  add_parental_usage(p.parental, "kid", "Juego", today, 5);
  add_parental_usage(p.parental, "kid", "Juego", day_at(2026, 3, 4), 1000);
  EXPECT_EQ(seconds_used_on_day(p.parental, "kid", today), 125u);
  EXPECT_EQ(seconds_used_on_day(p.parental, "nobody", today), 0u);
  EXPECT_EQ(seconds_used_on_day(p.parental, "kid", day_at(2026, 3, 6)), 0u);

  // 90 dates stay; the 91st pushes out the earliest with all its devices.
  Parental q;
  const std::int64_t first = day_at(2026, 1, 1).local_day_number();
  // Day 0 is 1 January and day 90 is 1 April (31 + 28 + 31 = 90), so 91 dates go in and the first
  // must drop out.
  for (std::int64_t d = 0; d < 91; ++d) {
    const LocalNow at = local_now_at((first + d) * 86400, 0);
    add_parental_usage(q.parental, "kid", "Juego", at, 1);
    if (d == 0) add_parental_usage(q.parental, "other", "Juego", at, 1);
  }
  // The usage is copied while the store is locked, and the lock ends with this statement. The keys
  // put the year first, so their text order is also date order.
  const auto usage = q.parental.store.lock()->usage;
  EXPECT_EQ(usage.size(), 90u);
  EXPECT_EQ(usage.begin()->first, "2026-01-02");
  EXPECT_EQ(usage.rbegin()->first, "2026-04-01");

  store_session_carry_over(p.parental, "kid", kT0, 900);
  // What was carried over lasts less than 600 s from the moment it was stored: 599 s still finds
  // it, 600 s does not.
  EXPECT_EQ(carried_over_seconds(p.parental, "kid", kT0 + 599), 900u);
  EXPECT_FALSE(carried_over_seconds(p.parental, "kid", kT0 + 600));
  EXPECT_FALSE(carried_over_seconds(p.parental, "other", kT0));
  store_session_carry_over(p.parental, "kid", kT0 + 700, 30);
  EXPECT_EQ(carried_over_seconds(p.parental, "kid", kT0 + 701), 30u);
}

TEST(ParentalUsage, saves_at_most_once_a_minute) {
  Parental p;
  const auto file = p.dir / "parental.json";
  add_parental_usage(p.parental, "kid", "Juego", day_at(2026, 3, 5), 1);
  save_usage_if_due(p.parental, kT0);  // the first call after the start saves
  EXPECT_EQ(read_parental_file(qbtest::read_all(file))->usage.at("2026-03-05").at("kid").at("Juego"), 1u);
  add_parental_usage(p.parental, "kid", "Juego", day_at(2026, 3, 5), 1);
  // Memory already holds 2 s here, but the file keeps 1 because only 59 s have passed since the
  // last save.
  save_usage_if_due(p.parental, kT0 + 59);
  EXPECT_EQ(read_parental_file(qbtest::read_all(file))->usage.at("2026-03-05").at("kid").at("Juego"), 1u);
  save_usage_if_due(p.parental, kT0 + 60);
  EXPECT_EQ(read_parental_file(qbtest::read_all(file))->usage.at("2026-03-05").at("kid").at("Juego"), 2u);
}

TEST(ParentalReport, lists_every_day_back_across_month_year_and_leap_day) {
  Parental p;
  add_parental_usage(p.parental, "b-kid", "Zelda", day_at(2024, 3, 1), 30);
  add_parental_usage(p.parental, "a-kid", "Mario", day_at(2024, 3, 1), 20);
  add_parental_usage(p.parental, "a-kid", "Kart", day_at(2024, 3, 1), 10);
  add_parental_usage(p.parental, "a-kid", "Kart", day_at(2024, 2, 29), 5);
  // Days are counted on the calendar, so one without usage is still listed, with no entries.
  // Entries are sorted by device and then app, whatever order they were added in.
  const auto report = usage_report_for_days(p.parental, 3, day_at(2024, 3, 1));
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[0].date, "2024-03-01");
  EXPECT_EQ(report[1].date, "2024-02-29");
  EXPECT_EQ(report[2].date, "2024-02-28");
  ASSERT_EQ(report[0].entries.size(), 3u);
  const std::pair<std::string, std::string> order[] = {{"a-kid", "Kart"}, {"a-kid", "Mario"}, {"b-kid", "Zelda"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(report[0].entries[i].client_key, order[i].first);
    EXPECT_EQ(report[0].entries[i].app, order[i].second);
  }
  EXPECT_EQ(report[1].entries.at(0).seconds, 5u);
  EXPECT_TRUE(report[2].entries.empty());

  // The number of days is clamped to 1..90, the same 90 dates that the usage store keeps.
  const std::pair<std::uint64_t, std::size_t> lengths[] = {{0, 1}, {1, 1}, {90, 90}, {1000, 90}};
  for (const auto& [days, n] : lengths) EXPECT_EQ(usage_report_for_days(p.parental, days, day_at(2024, 3, 1)).size(), n);
  const auto new_year = usage_report_for_days(p.parental, 2, day_at(2025, 1, 1));
  EXPECT_EQ(new_year[1].date, "2024-12-31");
  EXPECT_EQ(usage_report_for_days(p.parental, 2, day_at(2023, 3, 1))[1].date, "2023-02-28");
  // 2000 is a leap year because 400 divides it; 1900 is divisible by 100 but not by 400, so its
  // February ends on the 28th.
  EXPECT_EQ(usage_report_for_days(p.parental, 2, day_at(2000, 3, 1))[1].date, "2000-02-29");
  EXPECT_EQ(usage_report_for_days(p.parental, 2, day_at(1900, 3, 1))[1].date, "1900-02-28");
}

TEST(ParentalReport, windows_text) {
  struct Case {
    std::vector<Slot> windows;
    const char* text;
  };
  // Bit 0 is day 1: 0x1F gives 1-5, and 0x0D (bits 0, 2 and 3) gives 1,3-4. Days 7 and 1 are not
  // joined into a run. Times are minutes from midnight, 960 / 60 = 16:00, and are not wrapped, so
  // 1500 prints as 25:00. An empty mask leaves just the space before the times.
  const Case cases[] = {
      {{}, ""},
      {{{0x1F, 960, 1200}}, "1-5 16:00-20:00"},
      {{{0x0D, 0, 90}}, "1,3-4 00:00-01:30"},
      {{{0x60, 600, 1440}}, "6-7 10:00-24:00"},
      {{{0x41, 0, 60}}, "1,7 00:00-01:00"},
      {{{0x7F, 0, 60}}, "1-7 00:00-01:00"},
      {{{0xFF, 0, 60}}, "1-7 00:00-01:00"},  // bit 7 is not a day
      {{{0x00, 1500, 1510}}, " 25:00-25:10"},
      {{{0x01, 60, 120}, {0x02, 0, 1}}, "1 01:00-02:00;2 00:00-00:01"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_parental_windows(c.windows), c.text) << c.text;
}

}  // namespace
}  // namespace quorblend::host
