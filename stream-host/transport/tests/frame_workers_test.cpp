#include "frame_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace quorblend::host {
namespace {

// Every task of every job runs exactly once, never two at a time on one lane, and run() returns only
// after all of them: job after job, from none to many tasks, with more tasks than lanes and fewer.
TEST(FrameWorkers, runs_each_task_once_one_at_a_time_per_lane_and_returns_after_all) {
  FrameWorkers workers(3);
  ASSERT_EQ(workers.lanes(), 4u);
  std::vector<std::atomic<int>> busy(workers.lanes());
  std::atomic<bool> overlapped{false};
  for (int job = 0; job < 2000; ++job) {
    const std::size_t tasks = static_cast<std::size_t>(job % 37);
    std::vector<std::atomic<int>> runs(tasks);
    workers.run(tasks, [&](std::size_t i, unsigned lane) {
      if (lane >= busy.size() || busy[lane].fetch_add(1) != 0) overlapped = true;
      // Tasks of a few lengths, so that helpers and the caller overtake each other.
      std::atomic<int> spin{0};
      while (spin.fetch_add(1, std::memory_order_relaxed) < (job % 5) * 50) {
      }
      runs[i].fetch_add(1);
      if (lane < busy.size()) busy[lane].fetch_sub(1);
    });
    for (std::size_t i = 0; i < tasks; ++i) ASSERT_EQ(runs[i].load(), 1) << "job " << job << " task " << i;
  }
  EXPECT_FALSE(overlapped.load());
}

}  // namespace
}  // namespace quorblend::host
