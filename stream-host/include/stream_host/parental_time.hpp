#pragma once
// The time side of parental controls that a running session uses: the day's usage per device and app,
// its save rule, extra time granted by the parent, the carry-over between two limited sessions close
// together, the record of the limited session now running, and the text of a profile's windows. Each
// operation takes one member lock of the parental state at a time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "stream_host/parental_store.hpp"
#include "stream_host/session_standins.hpp"

namespace quorblend::host {

inline constexpr std::size_t kUsageDatesKept = 90;
inline constexpr std::uint64_t kUsageSaveEveryS = 60;
inline constexpr std::uint64_t kCarryOverLifeS = 600;

// "2026-03-05": the local date as the usage map keys it.
std::string usage_date_key(const LocalNow& now);

std::uint64_t seconds_used_on_day(ParentalControl& parental, std::string_view client_key, const LocalNow& now);
void add_parental_usage(ParentalControl& parental, std::string_view client_key, std::string_view app_title,
                        const LocalNow& now, std::uint64_t seconds);
void save_usage_if_due(ParentalControl& parental, std::uint64_t now);

std::uint64_t extension_seconds_left(ParentalControl& parental, std::string_view client_key, std::uint64_t now);
std::optional<std::uint64_t> take_grant_notice(ParentalControl& parental, std::string_view client_key);

void set_active_limits(ParentalControl& parental, std::optional<ActiveLimits> limits);
void store_session_carry_over(ParentalControl& parental, std::string_view client_key, std::uint64_t now,
                              std::uint64_t played);
std::optional<std::uint64_t> carried_over_seconds(ParentalControl& parental, std::string_view client_key,
                                                  std::uint64_t now);

// "1-5 16:00-20:00;6-7 10:00-24:00"
std::string format_parental_windows(std::span<const Slot> windows);

}  // namespace quorblend::host
