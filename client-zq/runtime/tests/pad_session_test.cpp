// The pad session's bookkeeping on its own: the latency statistics and clock sample, the PC's own
// request numbers, the completion records, the vibration records.
#include <gtest/gtest.h>

#include "pad_session.hpp"
#include "platform/environment.hpp"

namespace {

using namespace quorblend::zq;

// Stamps every sample with the same time, so the five-second window either keeps a case's samples
// together or drops them together.
LatencyState with_samples(std::initializer_list<std::uint32_t> latencies, std::uint64_t at) {
  LatencyState st;
  st.clock_valid = true;
  for (const auto l : latencies) st.window.emplace_back(at, l);
  return st;
}

// Both ranks are taken over the sorted samples at the rounded position of the fraction times (n -
// 1). Four samples put the 95th percentile at 0.95 * 3 = 2.85, so index 3. The pair is given in
// descending order on purpose: its rank 0.5 rounds to 1, which is 9'000 only after sorting.
TEST(PadLatency, median_p95_and_max_of_the_last_five_seconds) {
  struct Case {
    std::initializer_list<std::uint32_t> samples;
    std::uint32_t median, p95, max;
  } cases[] = {
      {{10'000, 20'000, 30'000, 40'000}, 30'000, 40'000, 40'000},  // index 1.5 rounds up, 2.85 to 3
      {{7'000}, 7'000, 7'000, 7'000},
      {{9'000, 1'000}, 9'000, 9'000, 9'000},  // two samples: the larger is the median
  };
  for (const auto& c : cases) {
    auto st = with_samples(c.samples, 10'000'000);
    auto stats = latency_statistics(st, 10'000'000);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->median, c.median);
    EXPECT_EQ(stats->p95, c.p95);
    EXPECT_EQ(stats->max, c.max);
  }
  // Older than 5 s: dropped, and no statistics without samples.
  auto st = with_samples({5'000}, 1'000'000);
  // The sample is 5'000'001 µs old here, one past the limit. The call itself prunes the window,
  // which is why it changes the state it is given.
  EXPECT_FALSE(latency_statistics(st, 6'000'001));
  EXPECT_TRUE(st.window.empty());
}

// Builds the 16 bytes of an echo: the PC's send time in bytes 0 to 7 and the phone's clock in
// bytes 8 to 15, both little-endian whatever the host's order. 100'000 (0x186A0) starts A0 86 01.
std::array<std::uint8_t, 16> echo(std::uint64_t sent, std::uint64_t phone) {
  std::array<std::uint8_t, 16> e{};
  for (int i = 0; i < 8; ++i) {
    e[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sent >> (8 * i));
    e[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(phone >> (8 * i));
  }
  return e;
}

TEST(PadLatency, the_clock_sample_with_the_shortest_round_trip_is_kept_for_a_minute) {
  LatencyState st;
  update_clock_offset(st, echo(100'000, 50'000), 106'000);  // rtt 6 ms
  EXPECT_EQ(st.clock_rtt, 6'000u);
  // The phone is taken to have answered halfway through the round trip: (100'000 + 106'000) / 2 =
  // 103'000 on the PC's clock. The offset, 53'000, is what must be added to a phone time to get PC
  // time.
  EXPECT_EQ(st.clock_offset, 103'000 - 50'000);
  update_clock_offset(st, echo(200'000, 150'000), 204'000);  // 4 ms replaces it
  EXPECT_EQ(st.clock_rtt, 4'000u);
  update_clock_offset(st, echo(300'000, 250'000), 308'000);  // 8 ms does not
  EXPECT_EQ(st.clock_rtt, 4'000u);
  // The kept sample was taken at 204'000, so it is 69.8 s old by now and a worse round trip may
  // replace it.
  update_clock_offset(st, echo(70'000'000, 0), 70'008'000);  // until the kept one is 60 s old
  EXPECT_EQ(st.clock_rtt, 8'000u);
  // Sent at 90 s but received at 80 s: an unsigned difference would wrap to a huge round trip, so
  // the kept sample and its time must stay as they were.
  update_clock_offset(st, echo(90'000'000, 0), 80'000'000);  // a probe from the future changes nothing
  EXPECT_EQ(st.clock_at, 70'008'000u);
}

TEST(PadLatency, a_report_echo_counts_only_for_the_last_sixteen_deliveries) {
  LatencyState st;
  st.clock_valid = true;
  st.clock_offset = 1'000;
  // Key 17 takes the place of key 1; keys 2 to 17 remain.
  for (std::uint64_t key = 1; key <= 17; ++key) note_delivered_report(st, key, 50'000 + key);
  record_latency_sample(st, 1, 0, 60'000);  // fell out of the ring
  EXPECT_TRUE(st.window.empty());
  record_latency_sample(st, 17, 40'000, 60'000);
  ASSERT_EQ(st.window.size(), 1u);
  // The phone's 40'000 becomes 41'000 on the PC's clock, and the delivery of key 17 was at 50'017,
  // which leaves 9'017.
  EXPECT_EQ(st.window[0].second, 50'017u - 40'000u - 1'000u);
  record_latency_sample(st, 16, 60'000, 60'000);  // after the delivery: 0
  EXPECT_EQ(st.window.back().second, 0u);
  // The count goes on past the ring's sixteen places.
  EXPECT_EQ(st.delivered_count, 17u);
}

TEST(PadRelay, completion_records_and_the_pcs_own_numbers) {
  // 0x13 with more count than bytes carries the bytes present; a negative count is the status.
  std::vector<std::uint8_t> r13(40, 0);
  // The correlation starts at byte 17, the count at 33 and the data at 37, so a 40-byte record has
  // only 3 of the 20 bytes it announces.
  r13[0] = 0x13;
  r13[17] = 0x2A;
  r13[33] = 20;
  auto c = decode_completion(r13);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->correlation, 0x2Au);
  EXPECT_EQ(c->count, 20u);
  EXPECT_EQ(c->data.size(), 3u);
  // The count is read as a signed little-endian number: E0 FF FF FF is -32, and then no data is
  // taken.
  r13[33] = 0xE0, r13[34] = r13[35] = r13[36] = 0xFF;  // -32
  c = decode_completion(r13);
  EXPECT_EQ(c->status, -32);
  EXPECT_TRUE(c->data.empty());
  // 0x0E whose length passes the record's end has no data.
  std::vector<std::uint8_t> r0e(59, 0);
  r0e[0] = 0x0E;
  r0e[45] = 20;
  c = decode_completion(r0e);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->data.empty());
  // The type byte is right but the record is too short, so it is refused whole, unlike one whose
  // length merely overruns.
  EXPECT_FALSE(decode_completion(std::vector<std::uint8_t>(48, 0x0E)));

  PendingUrbTable table;
  EXPECT_FALSE(table.track({0x100000005, 4, 5, 1}));
  // An empty result means the entry was taken. This one repeats the 4 of an entry not yet
  // answered, so track hands back 4 and stores nothing, and completing its key finds nothing.
  EXPECT_EQ(table.track({0x100000006, 4, 6, 1}), std::optional<std::uint32_t>(4));  // still pending
  EXPECT_FALSE(table.complete(0x100000006));
  EXPECT_EQ(table.complete(0x100000005)->usbip_seqnum, 4u);
  EXPECT_FALSE(table.complete(0x100000005));  // answered once

  // The numbers come from a counter shared by the process, so only the lower bound and the step
  // are checked, not an exact first value.
  const std::uint32_t first = next_synthetic_seqnum();
  EXPECT_GE(first, kFirstSyntheticSeqnum);
  EXPECT_EQ(next_synthetic_seqnum(), first + 1);
}

TEST(PadHaptics, records_of_a_vibration) {
  EXPECT_EQ(gip_rumble_packet(7, 0x0F, {1, 2, 3, 4}),
            (std::array<std::uint8_t, 13>{0x09, 0x00, 7, 0x09, 0x00, 0x0F, 1, 2, 3, 4, 0xFF, 0x00, 0xEB}));
  // Numbers go in little-endian: 0x5150 puts 0x50 at byte 25, and -3 puts 0xFD at byte 37. The
  // four strengths keep their order, with the third, 80, at byte 43.
  const auto result = haptic_result_record(0x5150, 77, -3, {0, 0, 80, 40}, 2, true);
  ASSERT_EQ(result.size(), 48u);
  EXPECT_EQ(result[0], 0x42);
  EXPECT_EQ(result[25], 0x50);
  EXPECT_EQ(result[29], 15);
  EXPECT_EQ(result[33], 77);
  EXPECT_EQ(result[37], 0xFD);
  EXPECT_EQ(result[43], 80);
  EXPECT_EQ(result[46], 2);
  EXPECT_EQ(result[47], 1);
  std::vector<std::uint8_t> short_request(47, 0);
  short_request[0] = 0x41;
  EXPECT_FALSE(parse_haptic_request(short_request));
  // The 48th byte completes the shortest request accepted, and it is the mode.
  short_request.push_back(2);
  EXPECT_EQ(parse_haptic_request(short_request)->mode, 2);
}

// A new name that is set decides alone, even when it says off: "0" beats the old name's "1". The
// old one is read only when the new one is absent.
TEST(PadAnnounce, the_switch_is_exactly_one_and_the_new_name_wins) {
  namespace platform = quorblend::platform;
  struct Case {
    std::optional<std::string_view> ours, legacy;
    bool on;
  } cases[] = {
      {std::nullopt, std::nullopt, false}, {"1", std::nullopt, true}, {"0", "1", false},
      {std::nullopt, "1", true},           {"11", std::nullopt, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::set_env_var("QUORBLEND_ANNOUNCE_KICK", c.ours));
    ASSERT_TRUE(platform::set_env_var("KJ_ANNOUNCE_KICK", c.legacy));
    EXPECT_EQ(announce_switch_on(), c.on) << c.ours.value_or("-") << " " << c.legacy.value_or("-");
  }
  // The environment belongs to the whole process, so both names are removed for the tests that
  // follow.
  ASSERT_TRUE(platform::set_env_var("QUORBLEND_ANNOUNCE_KICK", std::nullopt));
  ASSERT_TRUE(platform::set_env_var("KJ_ANNOUNCE_KICK", std::nullopt));
}

TEST(PadInputLimits, one_page_event_per_frame_time_and_one_button_line_per_burst) {
  using namespace std::chrono_literals;
  PadInputLimits limits;
  // Reports every 4 ms: the page gets the first and then one per 16 ms; a button change goes at once.
  std::vector<int> shown;
  for (int ms = 0; ms <= 40; ms += 4) {
    if (limits.admit_event(std::chrono::milliseconds(ms), ms == 8)) shown.push_back(ms);
  }
  // The button change at 8 also restarts the frame time, so the next event is at 24 and not at 16.
  // Eleven reports, four shown, seven dropped.
  EXPECT_EQ(shown, (std::vector<int>{0, 8, 24, 40}));
  EXPECT_EQ(limits.events_dropped, 7u);

  // Changes 100 ms apart are one burst: one line, then the next after a quiet 250 ms names the three
  // folded into nothing.
  std::vector<std::optional<std::uint64_t>> lines;
  // Quiet is measured from the previous change, not from the last line: 300 ms is already 300 past
  // the line at 0 but only 100 past the change at 200, so it is folded too.
  for (const auto at : {0ms, 100ms, 200ms, 300ms, 600ms, 900ms}) lines.push_back(limits.admit_button_line(at));
  EXPECT_EQ(lines, (std::vector<std::optional<std::uint64_t>>{0, std::nullopt, std::nullopt, std::nullopt, 3, 0}));
  // The total is not cleared when a line reports its share.
  EXPECT_EQ(limits.lines_folded, 3u);
}

TEST(PadInputWindow, lines_after_five_whole_seconds_then_a_new_window) {
  using namespace std::chrono_literals;
  // A start other than zero makes the first case fail if the time were not measured from the
  // window's own start.
  const std::chrono::nanoseconds t0 = 100s;
  struct Case {
    const char* name;
    PhoneInputWindow counts;
    std::chrono::nanoseconds at;
    bool mouse_on;
    std::vector<std::string> lines;
  };
  const std::string late_line =
      "entrada del móvil (0x50): 40 recibidos · 37 aplicados · 2 con retraso de más de 250 ms (se aplican igual) · 1 "
      "ilegibles";
  const std::string moves_line =
      "entrada del móvil: 30 movimientos de puntero (412 px) en 5 s MIENTRAS el mando hace de ratón: se suman al stick";
  const Case cases[] = {
      {"before five seconds nothing", {t0, 40, 37, 2, 1, 30, 412}, t0 + 5s - 1ns, true, {}},
      {"both lines", {t0, 40, 37, 2, 1, 30, 412}, t0 + 5s, true, {late_line, moves_line}},
      {"moves only count while the pad drives the mouse", {t0, 40, 37, 2, 1, 30, 412}, t0 + 7s, false, {late_line}},
      {"a clean window says nothing", {t0, 40, 40, 0, 0, 30, 412}, t0 + 6s, false, {}},
      {"moves without late input", {t0, 40, 40, 0, 0, 30, 412}, t0 + 5s, true, {moves_line}},
  };
  for (const auto& c : cases) {
    // Closing resets the window in place, so each case works on a copy.
    PhoneInputWindow w = c.counts;
    EXPECT_EQ(close_input_window(w, c.at, c.mouse_on), c.lines) << c.name;
    if (c.at - t0 >= 5s) {
      // The new window starts at the moment of closing, not at a multiple of five seconds: closed
      // at t0 + 7 s, it runs from there. This holds even when there was no line to write.
      EXPECT_EQ(w.since, c.at) << c.name;
      EXPECT_EQ(w.received + w.applied + w.late + w.unreadable + w.moves, 0u) << c.name;
      EXPECT_EQ(w.move_px, 0u) << c.name;
    } else {
      EXPECT_EQ(w.received, 40u) << c.name << ": the window goes on";
    }
  }
}

}  // namespace
