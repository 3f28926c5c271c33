// The simulated PC's timers: Linux's own monotonic sleeps stand in for the waitable timers, and the
// performance counter counts nanoseconds of the steady clock.

#include <atomic>
#include <thread>

#include "stream_host/transport/media_timing.hpp"
#include "stream_host/transport/sim/wait_timers.hpp"

namespace quorblend::host {
namespace {
// Read once by each create_wait_timer call, so a change reaches timers made later and leaves
// existing ones as they are.
std::atomic<sim::SimWaitTimers> g_timers{sim::SimWaitTimers::HighResolution};
}  // namespace

void sim::set_sim_wait_timers(SimWaitTimers timers) { g_timers = timers; }

struct WaitTimer::Impl {
  bool high_resolution = true;
};

WaitTimer::WaitTimer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WaitTimer::WaitTimer(WaitTimer&&) noexcept = default;
WaitTimer& WaitTimer::operator=(WaitTimer&&) noexcept = default;
WaitTimer::~WaitTimer() = default;

bool WaitTimer::sleep_for(std::chrono::nanoseconds d) {
  // Whole 100 ns units decide whether to sleep at all, in step with the waitable timers: 99 ns or
  // a negative time returns at once, 100 ns sleeps.
  if (d.count() / 100 > 0) std::this_thread::sleep_for(d);
  return true;
}

bool WaitTimer::high_resolution() const { return impl_->high_resolution; }

std::optional<WaitTimer> create_wait_timer() {
  const sim::SimWaitTimers offered = g_timers;
  // An empty optional plays the system that has no waitable timer to give.
  if (offered == sim::SimWaitTimers::None) return std::nullopt;
  return WaitTimer(std::make_unique<WaitTimer::Impl>(WaitTimer::Impl{offered == sim::SimWaitTimers::HighResolution}));
}

void pause_before_send_retry() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

std::int64_t performance_counter() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One tick per nanosecond, matching performance_counter; the two must change together, or times
// computed from them come out scaled.
std::int64_t performance_frequency() { return 1'000'000'000; }

}  // namespace quorblend::host
