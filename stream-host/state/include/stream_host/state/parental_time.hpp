#pragma once
// Parental time accounting as the control service uses it: today's usage, granted extra time, the
// extra-time requests of limited devices, the usage report and the profile element of the parental
// list. Each operation takes one lock of `ParentalControl` at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/local_clock.hpp"
#include "stream_host/state/parental_store.hpp"

namespace quorblend::host {


inline constexpr std::uint64_t kTimeRequestLifetimeS = 1800;

// "YYYY-MM-DD" of a local date.
std::string usage_date_key(std::int32_t year, std::uint32_t month, std::uint32_t day);

// The seconds the device used on the local date of `now`, all apps together.
std::uint64_t seconds_used_on_day(ParentalControl& parental, std::string_view client_key, const LocalNow& now);

// Granted extra time left at `now_unix`; 0 when none or past.
std::uint64_t extension_seconds_left(ParentalControl& parental, std::string_view client_key, std::uint64_t now_unix);

// False when the device asked less than 60 s ago (its stamp stays); else stamps now and gives true.
bool record_time_ask(ParentalControl& parental, std::string_view client_key, std::uint64_t now_unix);

// Replaces the device's waiting request with this one, at the end of the list.
void queue_time_request(ParentalControl& parental, PendingTimeRequest request);

// Drops requests of 1800 s or more, then gives copies of the rest in order.
std::vector<PendingTimeRequest> list_pending_time_requests(ParentalControl& parental, std::uint64_t now_unix);

struct TimeAnswer {
  bool found = false;
  std::uint64_t granted_seconds = 0;
};
// Resolves the device's waiting request; admitted, it grants the minutes (the override when given;
// 0 gives one minute, at most 240) on top of any extension still running.
TimeAnswer answer_time_request(ParentalControl& parental, std::string_view client_key, bool admit,
                               std::optional<std::uint32_t> minutes, std::uint64_t now_unix);

struct UsageEntry {
  std::string client_key;
  std::string app;
  std::uint64_t seconds = 0;
};
struct DayUsage {
  std::string date;
  std::vector<UsageEntry> entries;
};
// `days` days (1 to 90; 0 counts as 1), today first.
std::vector<DayUsage> usage_report_for_days(ParentalControl& parental, std::uint64_t days, const LocalNow& now);

// The weekly windows compactly: "1-5 16:00-20:00;6-7 10:00-24:00".
std::string format_parental_windows(const std::vector<Slot>& windows);

}  // namespace quorblend::host
