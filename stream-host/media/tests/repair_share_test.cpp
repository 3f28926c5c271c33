// The repair share's controller on sequences of the client's loss reports, then in a closed
// loop with a lossy link of its own (every datagram lost at random, a frame lost when a block lost
// more than its parity), where the reports follow from the share the controller chose.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "stream_host/media/repair_share.hpp"
#include "stream_host/transport/rs.hpp"

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;
using Clock = RepairShare::Clock;

// Feeds the controller one call per 60 fps frame, the reports at their instants (ms from the start).
struct Replay {
  std::vector<std::uint32_t> percents;  // the share in force after each second
  std::vector<std::string> changes;     // "from→to (losses)" in order
  std::uint32_t key_at_end = 0;
};

Replay replay(const std::vector<int>& report_ms, int seconds, std::uint32_t request = 20,
              std::vector<std::pair<int, std::uint32_t>> requests = {}) {
  const auto t0 = Clock::time_point{} + 1000s;
  RepairShare share(t0);
  share.set_request(request);
  Replay out;
  std::size_t next = 0, next_request = 0;
  for (int ms = 0; ms < seconds * 1000; ms += 16) {
    std::uint64_t reports = 0;
    while (next < report_ms.size() && report_ms[next] <= ms) ++next, ++reports;
    while (next_request < requests.size() && requests[next_request].first <= ms) {
      share.set_request(requests[next_request++].second);
    }
    if (const auto c = share.update(t0 + std::chrono::milliseconds(ms), reports)) {
      out.changes.push_back(std::to_string(c->from) + "→" + std::to_string(c->to) + " (" + c->losses + ")");
    }
    if ((ms + 16) / 1000 != ms / 1000) out.percents.push_back(share.percent());
  }
  out.key_at_end = share.key_percent();
  return out;
}

TEST(RepairShare, follows_sequences_of_loss_reports) {
  struct Case {
    const char* name;
    std::vector<int> reports_ms;
    int seconds;
    std::uint32_t request;
    std::vector<std::pair<int, std::uint32_t>> requests;  // later requests of the client
    std::vector<std::string> changes;
    std::uint32_t final_percent, final_key_percent;
  };
  const Case cases[] = {
      {"no loss: the client's share, nothing logged", {}, 60, 20, {}, {}, 20, 20},
      {"one loss: up at once, down step by step after quiet spans",
       {3000},
       30,
       20,
       {},
       {"20→30 (1 en 10 s)", "30→25 (ninguna en 10 s)", "25→20 (ninguna en 10 s)"},
       20,
       20},
      {"one loss the client reports three times within 300 ms: raised once",
       {3000, 3100, 3300},
       10,
       20,
       {},
       {"20→30 (1 en 10 s)"},
       30,
       45},
      {"a burst every 2 s: up to the ceiling, where reports change nothing more",
       {2000, 4000, 6000, 8000, 10000, 12000, 14000},
       16,
       20,
       {},
       {"20→30 (1 en 10 s)", "30→40 (2 en 10 s)", "40→50 (3 en 10 s)", "50→60 (4 en 10 s)"},
       60,
       60},
      // 10 % random loss at 1080p60 (frames of ~40 data datagrams) from 20 %: a report about every second
      // at first, then seldom once the share is up; at the ceiling reports only keep it there.
      {"10 % random loss",
       {640, 1510, 1770, 2400, 3350, 9800, 19700, 21050, 33000},
       40,
       20,
       {},
       {"20→30 (1 en 10 s)", "30→40 (2 en 10 s)", "40→50 (4 en 10 s)", "50→60 (5 en 10 s)", "60→55 (ninguna en 10 s)",
        "55→60 (1 en 10 s)"},
       60,
       60},
      {"a small request of the client: losses add to it", {1000}, 5, 5, {}, {"5→15 (1 en 10 s)"}, 15, 30},
      {"the client asks for more than losses added: its request is the share, and the floor",
       {1000},
       25,
       20,
       {{3000, 40}},
       {"20→30 (1 en 10 s)"},
       40,
       40},
      {"the client asks for less while the share is raised: the raise stays on the lower floor",
       {1000},
       8,
       20,
       {{3000, 10}},
       {"20→30 (1 en 10 s)"},
       20,
       35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Replay r = replay(c.reports_ms, c.seconds, c.request, c.requests);
    EXPECT_EQ(r.changes, c.changes);
    EXPECT_EQ(r.percents.back(), c.final_percent);
    EXPECT_EQ(r.key_at_end, c.final_key_percent);
    for (const auto p : r.percents) {
      EXPECT_GE(p, RepairShare::kMinPercent);
      EXPECT_LE(p, RepairShare::kMaxPercent);
    }
  }
}

// Five simulated minutes per loss rate at 60 fps; each frame of `k` data datagrams gets the parity the
// packetiser's plan gives it at the share in force (with the client's usual minimum of 2), and a frame
// that loses more datagrams than its parity is reported 20 ms later.
struct ClosedLoop {
  double lost_per_minute = 0;
  double mean_percent = 0;
};

ClosedLoop closed_loop(double loss, std::uint32_t k, unsigned seed) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution dropped(loss);
  const auto t0 = Clock::time_point{} + 1000s;
  RepairShare share(t0);
  constexpr int kFrames = 5 * 60 * 60;
  std::vector<int> pending;  // report instants (ms)
  std::uint64_t lost = 0, percent_sum = 0;
  for (int f = 0; f < kFrames; ++f) {
    const int ms = f * 1000 / 60;
    std::uint64_t reports = 0;
    while (!pending.empty() && pending.front() <= ms) {
      pending.erase(pending.begin());
      ++reports;
    }
    (void)share.update(t0 + std::chrono::milliseconds(ms), reports);
    percent_sum += share.percent();
    const FecPlan plan = plan_frame_fec(k, share.percent(), 2);
    bool frame_lost = false;
    for (const FecBlock& b : plan.blocks) {
      std::uint32_t gone = 0;
      for (std::uint32_t i = 0; i < b.k + b.m; ++i) gone += dropped(rng) ? 1 : 0;
      frame_lost = frame_lost || gone > b.m;
    }
    if (frame_lost) {
      ++lost;
      pending.push_back(ms + 20);
    }
  }
  return {static_cast<double>(lost) / 5.0, static_cast<double>(percent_sum) / kFrames};
}

TEST(RepairShare, keeps_lost_frames_rare_on_a_randomly_lossy_link) {
  struct Case {
    double loss;
    std::uint32_t k;
    double max_lost_per_minute;
    double min_mean, max_mean;
  };
  // 1080p60 at 20 Mb/s: frames of about 42 data datagrams; 720p60 at 10 Mb/s about 21.
  const Case cases[] = {
      {0.0, 42, 0, 20, 20},  {0.02, 42, 1, 20, 25}, {0.05, 42, 4, 20, 35},
      {0.10, 42, 12, 25, 50}, {0.10, 21, 12, 25, 55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.loss * 100 << " % loss, k = " << c.k);
    for (unsigned seed : {1u, 2u, 3u}) {
      const ClosedLoop r = closed_loop(c.loss, c.k, seed);
      std::printf("%4.0f %% loss, k = %u, seed %u: %.1f frames lost a minute, share %.1f %% on average\n", c.loss * 100,
                  c.k, seed, r.lost_per_minute, r.mean_percent);
      EXPECT_LE(r.lost_per_minute, c.max_lost_per_minute) << "seed " << seed;
      EXPECT_GE(r.mean_percent, c.min_mean) << "seed " << seed;
      EXPECT_LE(r.mean_percent, c.max_mean) << "seed " << seed;
    }
  }
}

}  // namespace
}  // namespace quorblend::host
