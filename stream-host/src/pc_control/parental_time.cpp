/*
 * Keeps account of play time: seconds used per date, client and app title, plus extensions, grant
 * notices, active limits and time carried over between sessions. Each of these sits in
 * ParentalControl behind its own lock, while the time of the last save is an atomic. Callers pass
 * in the current time, and usage is filed under the local date of a LocalNow.
 * format_parental_windows stands apart and turns time slots into text.
 */
#include "stream_host/parental_time.hpp"

#include <cstdio>

namespace quorblend::host {

std::string usage_date_key(const LocalNow& now) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", now.year, now.month, now.day);
  return buf;
}

std::uint64_t seconds_used_on_day(ParentalControl& parental, std::string_view client_key, const LocalNow& now) {
  auto store = parental.store.lock();
  const auto day = store->usage.find(usage_date_key(now));
  // Lookups use find rather than operator[], so a query adds no empty entries to the store.
  if (day == store->usage.end()) return 0;
  const auto device = day->second.find(std::string(client_key));
  if (device == day->second.end()) return 0;
  std::uint64_t sum = 0;
  for (const auto& [title, seconds] : device->second) sum += seconds;
  return sum;
}

void add_parental_usage(ParentalControl& parental, std::string_view client_key, std::string_view app_title,
                        const LocalNow& now, std::uint64_t seconds) {
  auto store = parental.store.lock();
  // Missing levels are created with a count of 0. When the store is full, a date older than the
  // kept ones is dropped again at once.
  store->usage[usage_date_key(now)][std::string(client_key)][std::string(app_title)] += seconds;
  // Date keys have fixed-width fields, so the smallest key is the earliest date.
  while (store->usage.size() > kUsageDatesKept) store->usage.erase(store->usage.begin());
}

void save_usage_if_due(ParentalControl& parental, std::uint64_t now) {
  std::uint64_t last = parental.last_usage_save.load();
  // A failed exchange reloads last, so the due check runs again. Of several threads arriving
  // together, one moves the time forward and saves; the others return.
  do {
    if (now < last + kUsageSaveEveryS) return;
  } while (!parental.last_usage_save.compare_exchange_weak(last, now));
  save_parental_store(parental);
}

std::uint64_t extension_seconds_left(ParentalControl& parental, std::string_view client_key, std::uint64_t now) {
  auto extensions = parental.extensions.lock();
  const auto it = extensions->find(std::string(client_key));
  // The stored value is the end time, and at that exact second nothing is left.
  if (it == extensions->end() || it->second <= now) return 0;
  return it->second - now;
}

std::optional<std::uint64_t> take_grant_notice(ParentalControl& parental, std::string_view client_key) {
  auto notices = parental.grant_notices.lock();
  for (auto it = notices->begin(); it != notices->end(); ++it) {
    if (it->first == client_key) {
      const std::uint64_t seconds = it->second;
      // Erasing the notice here means it is handed out once.
      notices->erase(it);
      return seconds;
    }
  }
  return std::nullopt;
}

void set_active_limits(ParentalControl& parental, std::optional<ActiveLimits> limits) {
  *parental.active_limits.lock() = std::move(limits);
}

void store_session_carry_over(ParentalControl& parental, std::string_view client_key, std::uint64_t now,
                              std::uint64_t played) {
  parental.carry_over.lock()->insert_or_assign(std::string(client_key), CarryOver{now, played});
}

std::optional<std::uint64_t> carried_over_seconds(ParentalControl& parental, std::string_view client_key,
                                                  std::uint64_t now) {
  auto carry = parental.carry_over.lock();
  const auto it = carry->find(std::string(client_key));
  // An entry that has outlived kCarryOverLifeS stays in the map but is no longer returned.
  if (it == carry->end() || now >= it->second.ended + kCarryOverLifeS) return std::nullopt;
  return it->second.played;
}

// Bit 0 of days is day 1. With days 87, from 540 and to 1290, a slot reads "1-3,5,7 09:00-21:30";
// slots are joined by ";".
std::string format_parental_windows(std::span<const Slot> windows) {
  auto two = [](std::string& out, unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
  };
  std::string out;
  for (std::size_t w = 0; w < windows.size(); ++w) {
    if (w) out += ";";
    const Slot& s = windows[w];
    std::string days;
    int d = 1;
    while (d <= 7) {
      if (!(s.days & (1 << (d - 1)))) {
        ++d;
        continue;
      }
      // Bit e stands for day e + 1, so the loop extends the run while the following day is set
      // too.
      int e = d;
      while (e + 1 <= 7 && (s.days & (1 << e))) ++e;
      if (!days.empty()) days += ",";
      days += std::to_string(d);
      if (e > d) {
        days.push_back('-');
        days.append(std::to_string(e));
      }
      d = e + 1;
    }
    // Appended piece by piece: mingw's g++ 12 warns falsely (-Wrestrict) on chained operator+ here.
    out.append(days);
    out.push_back(' ');
    // The helper writes just the last two digits, so hours from 100 up get their leading digits
    // first: 6000 minutes gives "100:00".
    if (s.from / 60 >= 100) out.append(std::to_string(s.from / 60 / 100));
    two(out, s.from / 60);
    out.push_back(':');
    two(out, s.from % 60);
    out.push_back('-');
    if (s.to / 60 >= 100) out.append(std::to_string(s.to / 60 / 100));
    two(out, s.to / 60);
    out.push_back(':');
    two(out, s.to % 60);
  }
  return out;
}

}  // namespace quorblend::host
