// The simulated monitor's vertical blanks: a steady tick on the monotonic clock. Each is recorded at the
// instant it was due, as a monitor keeps its rhythm however late the waiting thread wakes on a loaded
// machine.
#include <thread>

#include "platform/threads.hpp"
#include "stream_capture/vblank.hpp"

namespace quorblend::capture {
namespace {
std::atomic<std::int64_t> g_period_ns{16'666'667};
}  // namespace

void set_sim_vblank_period(std::chrono::nanoseconds period) { g_period_ns = period.count(); }

VblankClock spawn_vblank_clock(const std::string& output_name) {
  VblankClock clock;
  clock.output_name = output_name;
  try {
    std::thread([shared = clock.shared] {
      platform::set_current_thread_name("quorblend-vblank");
      const std::int64_t period = g_period_ns;
      if (period <= 0) return;
      auto next = std::chrono::steady_clock::now();
      while (!shared->stop) {
        next += std::chrono::nanoseconds(period);
        std::this_thread::sleep_until(next);
        if (shared->stop) break;
        shared->record(std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count());
      }
    }).detach();
  } catch (const std::system_error&) {
  }
  return clock;
}

}  // namespace quorblend::capture
