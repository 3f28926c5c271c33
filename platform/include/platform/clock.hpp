#pragma once
// Wall clock readings in the units the rest of the program stores (FILETIME: 100 ns since 1601-01-01
// UTC), civil time in UTC and local time, and a steady clock that tests can drive by hand.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorblend::platform {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
inline constexpr std::uint64_t kFiletimeUnixEpoch = 116'444'736'000'000'000ULL;

struct CivilTime {
  int year = 1601;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int weekday = 1;  // 1 = Monday .. 7 = Sunday
};

// Current UTC time as a FILETIME value.
std::uint64_t utc_now_filetime();

// The civil UTC time of a FILETIME value (pure; also used for the simulated PC's readings).
CivilTime civil_from_filetime(std::uint64_t filetime);

CivilTime utc_civil_now();
CivilTime local_civil_now();

// Minutes to add to UTC to get local time, now (for example +60 in Madrid in winter).
std::int32_t local_utc_offset_minutes();

// A monotonic clock. Real code takes the system one; tests hand in a ManualSteadyClock. Safe to read
// from any thread.
class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  virtual std::chrono::nanoseconds now() const = 0;
};

SteadyClock& system_steady_clock();

class ManualSteadyClock final : public SteadyClock {
 public:
  explicit ManualSteadyClock(std::chrono::nanoseconds start = std::chrono::seconds(1000)) : now_(start.count()) {}
  std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(now_.load()); }
  void advance(std::chrono::nanoseconds by) { now_.fetch_add(by.count()); }
  void set(std::chrono::nanoseconds to) { now_.store(to.count()); }

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace quorblend::platform
