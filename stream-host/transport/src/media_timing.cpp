/*
 * Turns an absolute steady-clock deadline into a relative sleep, on a wait timer when one exists
 * and on the standard thread sleep otherwise. The system clock owns its timer for its whole life
 * and lends it to the plain sleep; the spinning variant takes a timer from its caller and ends on
 * a busy wait instead.
 */
#include "stream_host/transport/media_timing.hpp"

#include <thread>

namespace quorblend::host {
namespace {

constexpr auto kSpinMargin = std::chrono::microseconds(300);

class SystemPacingClock final : public PacingClock {
 public:
  SystemPacingClock() : timer_(create_wait_timer()) {}
  ~SystemPacingClock() override { close_wait_timer(timer_); }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void wait_until(std::chrono::steady_clock::time_point target) override {
    // The optional may be empty; the null pointer then selects the standard sleep.
    sleep_until(timer_ ? &*timer_ : nullptr, target);
  }
  std::int64_t performance_counter() override { return host::performance_counter(); }
  std::int64_t performance_frequency() override { return host::performance_frequency(); }

 private:
  std::optional<WaitTimer> timer_;
};

}  // namespace

void close_wait_timer(std::optional<WaitTimer>& timer) { timer.reset(); }

void sleep_then_spin_until(WaitTimer* timer, std::chrono::steady_clock::time_point target) {
  auto now = std::chrono::steady_clock::now();
  if (now >= target) return;
  const auto remaining = target - now;
  // A target 1000 µs away sleeps 700 µs and spins the rest; one 200 µs away only spins.
  if (remaining >= kSpinMargin) {
    const auto sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining - kSpinMargin);
    if (timer == nullptr || !timer->sleep_for(sleep)) std::this_thread::sleep_for(sleep);
  }
  while (std::chrono::steady_clock::now() < target) __builtin_ia32_pause();
}

void sleep_until(WaitTimer* timer, std::chrono::steady_clock::time_point target) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= target) return;
  const auto sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(target - now);
  // A false result from the timer means falling back to a standard sleep of the full length.
  if (timer == nullptr || !timer->sleep_for(sleep)) std::this_thread::sleep_for(sleep);
}

std::unique_ptr<PacingClock> make_system_pacing_clock() { return std::make_unique<SystemPacingClock>(); }

}  // namespace quorblend::host
