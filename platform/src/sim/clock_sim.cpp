// The simulated PC's clock is the host's own clock, unless a test pinned it (platform/sim/control.hpp).
#include <ctime>
#include <mutex>
#include <optional>

#include "platform/clock.hpp"
#include "platform/sim/control.hpp"

namespace quorblend::platform {
namespace {

// Time and offset are pinned independently; an empty field means the host's value is used. The
// mutex guards both.
struct PinnedClock {
  std::mutex mutex;
  std::optional<std::uint64_t> utc_filetime;
  std::optional<std::int32_t> offset_minutes;
};

PinnedClock& pinned() {
  static PinnedClock p;
  return p;
}

std::uint64_t host_utc_filetime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The result counts units of 100 ns: 1.5 s past the Unix epoch adds 15,000,000 to
  // kFiletimeUnixEpoch.
  return kFiletimeUnixEpoch + static_cast<std::uint64_t>(ts.tv_sec) * 10'000'000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

// Asks for the offset in force at the given moment, so daylight saving follows a pinned time too.
// tm_gmtoff is in seconds east of UTC: 7200 gives 120.
std::int32_t host_offset_minutes(std::uint64_t filetime) {
  const auto unix_secs = static_cast<time_t>((filetime - kFiletimeUnixEpoch) / 10'000'000ULL);
  tm local{};
  localtime_r(&unix_secs, &local);
  return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}

}  // namespace

namespace sim {
void pin_clock(std::optional<std::uint64_t> utc_filetime, std::optional<std::int32_t> offset_minutes) {
  std::lock_guard lock(pinned().mutex);
  pinned().utc_filetime = utc_filetime;
  pinned().offset_minutes = offset_minutes;
}
}  // namespace sim

std::uint64_t utc_now_filetime() {
  {
    std::lock_guard lock(pinned().mutex);
    if (pinned().utc_filetime) return *pinned().utc_filetime;
  }
  return host_utc_filetime();
}

std::int32_t local_utc_offset_minutes() {
  // Read before the lock below: utc_now_filetime takes the same mutex, which is not recursive.
  const std::uint64_t now = utc_now_filetime();
  {
    std::lock_guard lock(pinned().mutex);
    if (pinned().offset_minutes) return *pinned().offset_minutes;
  }
  return host_offset_minutes(now);
}

CivilTime utc_civil_now() { return civil_from_filetime(utc_now_filetime()); }

CivilTime local_civil_now() {
  const std::uint64_t now = utc_now_filetime();
  // Signed arithmetic, because offsets west of UTC are negative: -180 minutes takes away
  // 108,000,000,000 units.
  const std::int64_t shifted = static_cast<std::int64_t>(now) +
                               static_cast<std::int64_t>(local_utc_offset_minutes()) * 60 * 10'000'000LL;
  return civil_from_filetime(static_cast<std::uint64_t>(shifted));
}

}  // namespace quorblend::platform
