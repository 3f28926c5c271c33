#pragma once
// The frame pacing clock of one video run: one tick per frame at the client's frame rate, tied to the
// captured monitor's vertical blanks when the frame interval is a whole multiple of its refresh period,
// otherwise on its own even rhythm. It measures the refresh at run start, checks it against a long-term
// measurement, logs each decision once, and serves the session's pause. Used on the video thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "stream_capture/vblank.hpp"

namespace quorblend::host {

// What the clock reads and waits on (instants in monotonic nanoseconds); tests drive a virtual one.
struct FrameClockIo {
  std::function<std::int64_t()> now_ns;
  // Sleeps until shortly before the deadline, then spins (the media threads' short wait).
  std::function<void(std::int64_t deadline_ns)> wait_until;
  std::function<void(std::chrono::nanoseconds)> sleep;
  // What the wait timer probe found: false with an ordinary timer or none (the clock warns of it).
  bool high_resolution_timer = true;
};
// The real clock: steady_clock with the thread's wait timer, probed once.
FrameClockIo system_frame_clock_io();

// The refresh period from a history of vblank instants: nothing with fewer than 3, a median outside
// 2..50 ms, or any interval more than 20 % off the median; else the mean interval.
std::optional<std::int64_t> measure_refresh(const std::vector<std::int64_t>& history);

// 1,000,000 / max(fps, 1) µs, in nanoseconds.
std::int64_t frame_interval_ns(std::uint32_t fps);

class FrameClock {
 public:
  enum class Tick { Go, Stopped, Paused };

  FrameClock(std::uint32_t fps, capture::VblankClock vblank, FrameClockIo io, std::function<void(std::string)> log);
  ~FrameClock();
  FrameClock(const FrameClock&) = delete;
  FrameClock& operator=(const FrameClock&) = delete;

  // Returns when the frame may be taken; Stopped when the stop flag is set; Paused after serving a
  // pause (the loop starts its next iteration at once).
  Tick wait_for_tick(const std::atomic<bool>& stop, const std::atomic<bool>& pause);
  void set_frame_rate(std::uint32_t fps);
  void restart_calibration(capture::VblankClock vblank);

  std::int64_t frame_interval() const { return interval_; }
  std::int64_t frame_start() const { return frame_start_; }
  std::int64_t deadline() const { return deadline_; }
  // Time left until the next tick's deadline on the clock's own time (negative once it has passed).
  std::chrono::nanoseconds until_deadline() const { return std::chrono::nanoseconds(deadline_ - io_.now_ns()); }
  std::optional<std::int64_t> refresh_period() const { return refresh_; }
  // Ticks skipped because an iteration came late (the late-frame count of the session report).
  std::uint64_t late_ticks() const { return late_ticks_; }

 private:
  enum class Tie { Undecided, NoRefresh, Announced };
  void check_long_term_refresh();
  void advance_deadline();

  std::int64_t interval_;
  capture::VblankClock vblank_;
  FrameClockIo io_;
  std::function<void(std::string)> log_;
  std::int64_t deadline_ = 0;
  std::optional<std::int64_t> refresh_;
  Tie tie_ = Tie::Undecided;
  std::int64_t calibration_start_ = 0;
  std::int64_t next_long_term_check_ = 0;
  std::int64_t frame_start_ = 0;
  std::uint64_t late_ticks_ = 0;
};

}  // namespace quorblend::host
