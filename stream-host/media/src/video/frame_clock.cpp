/*
 * Paces the video thread. wait_for_tick sleeps until deadline_, stamps frame_start_ and schedules
 * the next deadline before it returns. That deadline is either one frame interval further on or,
 * once measure_refresh has found a steady refresh that divides the interval, a point just after a
 * coming vblank. check_long_term_refresh later corrects the measured refresh from a longer span.
 * Times are nanoseconds of the steady clock, and vblank instants are subtracted from them
 * directly, so both must share that clock.
 */
#include "stream_host/media/frame_clock.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "stream_host/transport/media_timing.hpp"

namespace quorblend::host {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

std::string fixed_text(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// k = round(F / R) when the frame interval is within 3 % of k refresh periods, else 0.
std::uint64_t tie_multiple(std::int64_t interval, std::int64_t refresh) {
  const double ratio = static_cast<double>(interval) / static_cast<double>(refresh);
  const double k = std::round(ratio);
  // With an interval of 16,666,000 ns, a refresh of 8,333,333 ns gives a ratio of 1.99992 and so k
  // = 2, while 6,944,444 ns gives 2.4, which is 20 % away from 2 and yields 0. Testing k >= 1
  // first also keeps the division away from k = 0.
  if (k >= 1 && std::abs(ratio - k) / k <= 0.03) return static_cast<std::uint64_t>(std::min(k, 4294967295.0));
  return 0;
}

}  // namespace

FrameClockIo system_frame_clock_io() {
  struct Shared {
    std::optional<WaitTimer> timer = create_wait_timer();
  };
  // The timer outlives this function because the wait_until lambda holds a share of it.
  auto shared = std::make_shared<Shared>();
  FrameClockIo io;
  io.now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  io.wait_until = [shared](std::int64_t deadline) {
    sleep_then_spin_until(shared->timer ? &*shared->timer : nullptr,
                          std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
  };
  io.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  io.high_resolution_timer = shared->timer && shared->timer->high_resolution();
  return io;
}

std::int64_t frame_interval_ns(std::uint32_t fps) {
  // The interval is cut to whole microseconds: 60 fps gives 16,666 µs, so 16,666,000 ns. A rate of
  // 0 counts as 1 fps.
  return static_cast<std::int64_t>(1'000'000 / std::max<std::uint32_t>(fps, 1)) * 1000;
}

std::optional<std::int64_t> measure_refresh(const std::vector<std::int64_t>& history) {
  if (history.size() < 3) return std::nullopt;
  std::vector<std::int64_t> d;
  // An instant that runs backwards becomes a gap of 0, which the spread check below then rejects.
  for (std::size_t i = 1; i < history.size(); ++i) d.push_back(std::max<std::int64_t>(0, history[i] - history[i - 1]));
  std::vector<std::int64_t> sorted = d;
  std::sort(sorted.begin(), sorted.end());
  const std::int64_t median = sorted[sorted.size() / 2];
  // Accepts refresh rates from 20 Hz (50 ms) to 500 Hz (2 ms).
  if (median < 2'000'000 || median > 50'000'000) return std::nullopt;
  for (auto v : d) {
    // One gap more than 20 % off the median discards the whole history, so a missed vblank, which
    // doubles a gap, cannot skew the mean returned below.
    if (std::abs(static_cast<double>(v - median)) > 0.2 * static_cast<double>(median)) return std::nullopt;
  }
  std::int64_t sum = 0;
  for (auto v : d) sum += v;
  return sum / static_cast<std::int64_t>(d.size());
}

FrameClock::FrameClock(std::uint32_t fps, capture::VblankClock vblank, FrameClockIo io,
                       std::function<void(std::string)> log)
    : interval_(frame_interval_ns(fps)), vblank_(std::move(vblank)), io_(std::move(io)), log_(std::move(log)) {
  const std::int64_t now = io_.now_ns();
  // Starting at the present moment makes the first wait_for_tick push the deadline one interval on
  // instead of firing at once.
  deadline_ = now;
  calibration_start_ = now;
  next_long_term_check_ = now + 30 * kSecond;
  // An ordinary timer oversleeps by up to a system tick, which no spin makes up for above 60 fps.
  if (!io_.high_resolution_timer) {
    log_("vídeo: sin temporizador de alta resolución en este Windows; por encima de 60 fps la cadencia puede quedarse corta");
  }
}

FrameClock::~FrameClock() { vblank_.stop(); }

// The deadline already scheduled stands; the new interval counts from the next scheduling, where
// the refresh multiple is worked out again.
void FrameClock::set_frame_rate(std::uint32_t fps) { interval_ = frame_interval_ns(fps); }

void FrameClock::restart_calibration(capture::VblankClock vblank) {
  // The old vblank source is stopped before it is replaced. Clearing refresh_ drops the tie to the
  // old display, so ticks follow the plain interval until the new source has been measured.
  vblank_.stop();
  vblank_ = std::move(vblank);
  refresh_.reset();
  tie_ = Tie::Undecided;
  calibration_start_ = io_.now_ns();
}

// The stop flag is read on entry, so a stop raised during the wait is reported by the next call.
FrameClock::Tick FrameClock::wait_for_tick(const std::atomic<bool>& stop, const std::atomic<bool>& pause) {
  if (stop) return Tick::Stopped;
  std::int64_t now = io_.now_ns();
  const std::int64_t interval = std::max<std::int64_t>(interval_, 1);
  if (deadline_ <= now) {
    // Skips the missed ticks in one step while keeping the phase. With an interval of 16,666,000
    // ns and a lateness of 40,000,000, n is 2, three ticks count as late and the deadline moves
    // 49,998,000 ns, landing 9,998,000 ns ahead of now. The 128-bit type keeps the products from
    // overflowing.
    const __int128 late = static_cast<__int128>(now) - deadline_;
    const __int128 n = std::min<__int128>(late / interval, 4'294'967'294);
    // Only the ticks passed without a frame count as late (a deadline equal to now is one).
    late_ticks_ += static_cast<std::uint64_t>(n) + (late > 0 ? 1 : 0);
    deadline_ += static_cast<std::int64_t>(interval * (n + 1));
  }
  if (deadline_ > now) io_.wait_until(deadline_);
  // Read after the wait, so the scheduling below works from the real wake-up time, oversleep
  // included.
  frame_start_ = io_.now_ns();
  const std::string& name = vblank_.output_name;

  // Measuring is retried on each tick until it succeeds, even after the notice that the display
  // gives no refresh, so a late calibration can still tie the clock.
  if (!refresh_) {
    refresh_ = measure_refresh(vblank_.shared->history_copy());
    if (!refresh_ && tie_ == Tie::Undecided && frame_start_ - calibration_start_ > 3 * kSecond) {
      log_("vídeo: " + name + " no da su refresco; el vídeo sigue su propio reloj de " +
           fixed_text(static_cast<double>(kSecond) / static_cast<double>(interval_), 0) + " fps");
      tie_ = Tie::NoRefresh;
    }
  }
  if (refresh_ && tie_ != Tie::Announced) {
    tie_ = Tie::Announced;
    const double hz = static_cast<double>(kSecond) / static_cast<double>(*refresh_);
    if (const auto k = tie_multiple(interval_, *refresh_)) {
      log_("vídeo: ritmo atado al refresco de " + name + " (" + fixed_text(hz, 2) + " Hz): un fotograma cada " +
           std::to_string(k) + " refresco(s), " + fixed_text(hz / static_cast<double>(k), 2) + " fps");
    } else {
      log_("vídeo: " + name + " refresca a " + fixed_text(hz, 2) + " Hz, que no es múltiplo de " +
           fixed_text(static_cast<double>(kSecond) / static_cast<double>(interval_), 0) + " fps: el vídeo sigue su propio reloj");
    }
  }
  if (frame_start_ >= next_long_term_check_) {
    next_long_term_check_ = frame_start_ + 300 * kSecond;
    check_long_term_refresh();
  }
  advance_deadline();
  if (pause) {
    io_.sleep(std::chrono::milliseconds(100));
    // Rebasing on the present keeps the 100 ms pause from being counted as late ticks.
    deadline_ = io_.now_ns() + interval_;
    return Tick::Paused;
  }
  return Tick::Go;
}

void FrameClock::advance_deadline() {
  if (refresh_) {
    const std::int64_t r = *refresh_;
    const auto latest = capture::latest_vblank(*vblank_.shared);
    const std::uint64_t k = tie_multiple(interval_, r);
    // The tie needs a vblank seen within the last four refresh periods; with an older one the
    // phase is not trusted and the plain interval is used.
    if (latest && frame_start_ - *latest < 4 * r && k >= 1) {
      // Ticks aim 0.5 ms after a vblank, so that offset is removed before rounding to the nearest
      // vblank and added back to the target. With r = 16,666,667, k = 1 and a frame started
      // 600,000 ns after the latest vblank, n is 0 and the target lies 17,166,667 ns after that
      // vblank.
      const std::int64_t t = frame_start_ - 500'000;
      const double n = std::clamp(std::round(static_cast<double>(t - *latest) / static_cast<double>(r)), 0.0, 4294967295.0);
      std::int64_t target = *latest + r * static_cast<std::int64_t>(n) + r * static_cast<std::int64_t>(k) + 500'000;
      // Holds the next tick at least k minus half a refresh period after this one, so rounding
      // cannot bring two ticks close together.
      const std::int64_t lower = frame_start_ + r * static_cast<std::int64_t>(k) - r / 2;
      while (target < lower) target += r;
      deadline_ = target;
      return;
    }
  }
  deadline_ += interval_;
}

void FrameClock::check_long_term_refresh() {
  const auto first = vblank_.shared->first_instant();
  if (!first) return;
  const auto latest = capture::latest_vblank(*vblank_.shared);
  if (!latest) return;
  const double span = static_cast<double>(*latest - *first) / static_cast<double>(kSecond);
  const std::uint64_t count = vblank_.shared->count;
  if (count < 2 || span < 10.0) return;
  // Between count vblanks lie count - 1 periods: 1801 vblanks over 30 s make 60 Hz.
  const double hz = static_cast<double>(count - 1) / span;
  // Formatted before refresh_ may be replaced, so the log shows the old value beside the new one.
  const std::string calibrated =
      refresh_ ? fixed_text(static_cast<double>(kSecond) / static_cast<double>(*refresh_), 2) : std::string("sin calibrar");
  std::string suffix;
  if (refresh_) {
    const double cal = static_cast<double>(kSecond) / static_cast<double>(*refresh_);
    // A difference above 0.05 %, about 0.03 Hz at 60 Hz, replaces the short calibration. Without a
    // calibration the figure is just logged and measure_refresh stays in charge.
    if (std::abs(cal - hz) > 0.0005 * hz && hz >= 20.0 && hz <= 500.0) {
      refresh_ = static_cast<std::int64_t>(std::llround(static_cast<double>(kSecond) / hz));
      suffix = "; el ritmo atado usa ya el de largo plazo";
    }
  }
  log_("vídeo: refresco medido a largo plazo de " + vblank_.output_name + ": " + fixed_text(hz, 3) +
       " Hz (el calibrado al empezar: " + calibrated + ")" + suffix);
}

}  // namespace quorblend::host
