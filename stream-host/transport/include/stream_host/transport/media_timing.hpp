#pragma once
// Short waits of the media threads: sleep on a high-resolution waitable timer until shortly before the
// deadline, then spin. The OS part sits behind this header (win32/ and sim/).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace quorblend::host {

// A thread's waitable timer (high resolution when the system has it). Owned by one thread.
class WaitTimer {
 public:
  WaitTimer(WaitTimer&&) noexcept;
  WaitTimer& operator=(WaitTimer&&) noexcept;
  ~WaitTimer();
  // Sleeps for about d; false when the timer could not be used (the caller then sleeps another way).
  bool sleep_for(std::chrono::nanoseconds d);
  // An ordinary timer wakes on the system's tick (up to 15.6 ms late), a high-resolution one on time.
  bool high_resolution() const;

 private:
  friend std::optional<WaitTimer> create_wait_timer();
  struct Impl;
  explicit WaitTimer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A high-resolution timer, else an ordinary one, else none.
std::optional<WaitTimer> create_wait_timer();
void close_wait_timer(std::optional<WaitTimer>& timer);

// Waits until target: no wait when it has passed; otherwise sleeps until 300 µs before it (on the timer
// when there is one, else an ordinary thread sleep) and spins for the rest.
void sleep_then_spin_until(WaitTimer* timer, std::chrono::steady_clock::time_point target);
// Waits until about target by sleeping only (on the timer when there is one): for waits that need not
// end within microseconds, where spinning the last 300 µs would cost more CPU than the work they pace.
void sleep_until(WaitTimer* timer, std::chrono::steady_clock::time_point target);

// About 200 µs: a fresh high-resolution timer per wait, falling back to millisecond sleeps.
void pause_before_send_retry();

// The performance counter (capture time stamps are values of it) and its frequency in counts per second.
std::int64_t performance_counter();
std::int64_t performance_frequency();

// What a paced sender reads and waits on; tests hand in their own.
class PacingClock {
 public:
  virtual ~PacingClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void wait_until(std::chrono::steady_clock::time_point target) = 0;
  virtual std::int64_t performance_counter() = 0;
  virtual std::int64_t performance_frequency() = 0;
};

// The real clock, holding the calling thread's wait timer; create it on the thread that uses it. Its
// waits sleep only (sleep_until): a paced chunk a little late is harmless, while spinning before each
// of a big frame's chunks took more of a core than packetising, protecting and sealing the frame.
std::unique_ptr<PacingClock> make_system_pacing_clock();

}  // namespace quorblend::host
