#pragma once
// The vblank clock: the thread "quorblend-vblank" waits for every vertical blank of one output and
// records when it happened, for the frame pacing to tie its ticks to the monitor. One clock per
// pipeline run; stopping it only sets a flag (the thread ends by itself after its next vblank).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorblend::capture {

inline constexpr std::size_t kVblankHistory = 16;

// Instants are monotonic clock readings in nanoseconds.
struct VblankShared {
  std::mutex history_mutex;
  std::deque<std::int64_t> history;  // oldest first, at most kVblankHistory
  std::mutex first_mutex;
  std::optional<std::int64_t> first;
  std::atomic<std::uint64_t> count{0};
  std::atomic<bool> stop{false};

  // Records one vblank at `t` (the thread's turn).
  void record(std::int64_t t);
  std::vector<std::int64_t> history_copy();
  std::optional<std::int64_t> first_instant();
};

std::optional<std::int64_t> latest_vblank(VblankShared& shared);

struct VblankClock {
  std::string output_name;
  std::shared_ptr<VblankShared> shared = std::make_shared<VblankShared>();
  void stop() const { shared->stop = true; }
};

// Never fails: when the thread cannot start, the record simply never changes. On the simulated PC the
// thread ticks at the simulated monitor's refresh (sim_vblank_period, 60 Hz unless a test sets it).
VblankClock spawn_vblank_clock(const std::string& output_name);
void set_sim_vblank_period(std::chrono::nanoseconds period);

}  // namespace quorblend::capture
