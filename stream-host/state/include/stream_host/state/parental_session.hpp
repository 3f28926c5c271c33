#pragma once
// The parental state as a running session changes it: seconds of play counted into the day's usage with
// its save rule, the parent's grant notices, the carry-over between two limited sessions close together
// and the record of the limited session now running. Each operation takes one lock of
// `ParentalControl` at a time.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/local_clock.hpp"
#include "stream_host/state/parental_store.hpp"

namespace quorblend::host {

inline constexpr std::size_t kUsageDatesKept = 90;
inline constexpr std::uint64_t kUsageSaveEveryS = 60;
inline constexpr std::uint64_t kCarryOverLifeS = 600;

// Adds the seconds under today's date, the device and the app title; past 90 dates the earliest goes.
void add_parental_usage(ParentalControl& parental, std::string_view client_key, std::string_view app_title,
                        const LocalNow& now, std::uint64_t seconds);
// Saves the store when the last usage save lies 60 s or more back (the first call always saves).
void save_usage_if_due(ParentalControl& parental, std::uint64_t now_unix);
// Takes the device's oldest grant notice: the seconds granted.
std::optional<std::uint64_t> take_grant_notice(ParentalControl& parental, std::string_view client_key);
void set_active_limits(ParentalControl& parental, std::optional<ActiveLimits> limits);
void store_session_carry_over(ParentalControl& parental, std::string_view client_key, std::uint64_t now_unix,
                              std::uint64_t played);
// The seconds played in the device's last limited session when it ended less than 600 s ago.
std::optional<std::uint64_t> carried_over_seconds(ParentalControl& parental, std::string_view client_key,
                                                  std::uint64_t now_unix);

}  // namespace quorblend::host
