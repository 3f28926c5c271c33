/*
 * Tracks how long each client has used the host per day, and lets a client ask for more time and
 * the owner grant or refuse it. A request waits in a queue until it is answered or expires; a
 * grant moves the client's deadline and leaves a notice behind. Usage, deadlines, last asks,
 * pending requests and notices each have their own lock, and no function here holds two at once,
 * so lock order cannot deadlock. Times are Unix seconds passed in by the caller.
 */
#include "stream_host/state/parental_time.hpp"

#include <algorithm>
#include <cstdio>


namespace quorblend::host {
namespace {

std::string two_digits(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

// Zero padding gives every part a fixed shape, so 7 March 2024 becomes "2024-03-07". The usage map
// is searched by this exact text, so a change of format would hide the days already stored.
std::string usage_date_key(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(year), static_cast<unsigned>(month),
                static_cast<unsigned>(day));
  return buf;
}

std::uint64_t seconds_used_on_day(ParentalControl& parental, std::string_view client_key, const LocalNow& now) {
  auto store = parental.store.lock();
  // A poisoned store counts as no use at all, just as an unknown day or client does.
  if (store.poisoned()) return 0;
  const auto day = store->usage.find(usage_date_key(now.year, now.month, now.day));
  if (day == store->usage.end()) return 0;
  const auto device = day->second.find(std::string(client_key));
  if (device == day->second.end()) return 0;
  std::uint64_t total = 0;
  for (const auto& [app, seconds] : device->second) total += seconds;
  return total;
}

std::uint64_t extension_seconds_left(ParentalControl& parental, std::string_view client_key, std::uint64_t now_unix) {
  auto extensions = parental.extensions.lock();
  const auto it = extensions->find(std::string(client_key));
  // The deadline itself is already over. This test also protects the unsigned subtraction below,
  // which would wrap to a huge number for a past deadline.
  if (it == extensions->end() || it->second <= now_unix) return 0;
  return it->second - now_unix;
}

bool record_time_ask(ParentalControl& parental, std::string_view client_key, std::uint64_t now_unix) {
  auto asks = parental.last_asks.lock();
  const auto it = asks->find(std::string(client_key));
  // An ask at 1000 blocks those up to 1059, and 1060 passes. A refused ask leaves the stamp alone,
  // so repeated asking does not prolong the wait.
  if (it != asks->end() && now_unix < it->second + 60) return false;
  (*asks)[std::string(client_key)] = now_unix;
  return true;
}

void queue_time_request(ParentalControl& parental, PendingTimeRequest request) {
  auto pending = parental.pending_requests.lock();
  // A client has at most one request waiting, and the newest wins. The erase must come before the
  // push, which moves the request and its key away.
  std::erase_if(*pending, [&](const PendingTimeRequest& r) { return r.client_key == request.client_key; });
  pending->push_back(std::move(request));
}

std::vector<PendingTimeRequest> list_pending_time_requests(ParentalControl& parental, std::uint64_t now_unix) {
  auto pending = parental.pending_requests.lock();
  // Expired requests leave the stored queue too, not just the copy that is returned. A request is
  // already expired at exactly created plus the lifetime.
  std::erase_if(*pending, [&](const PendingTimeRequest& r) { return now_unix >= r.created + kTimeRequestLifetimeS; });
  return *pending;
}

TimeAnswer answer_time_request(ParentalControl& parental, std::string_view client_key, bool admit,
                               std::optional<std::uint32_t> minutes, std::uint64_t now_unix) {
  PendingTimeRequest request;
  {
    auto pending = parental.pending_requests.lock();
    std::erase_if(*pending,
                  [&](const PendingTimeRequest& r) { return now_unix >= r.created + kTimeRequestLifetimeS; });
    const auto it = std::find_if(pending->begin(), pending->end(),
                                 [&](const PendingTimeRequest& r) { return r.client_key == client_key; });
    // An expired request looks the same as one never made. Since the request is taken out under
    // this lock, a second answer to it also ends here and cannot grant time twice.
    if (it == pending->end()) return {};
    request = *it;
    pending->erase(it);
  }
  if (!admit) return {true, 0};
  const std::uint32_t m = minutes.value_or(request.minutes);
  // Zero minutes still grants 60 seconds, and anything above 240 minutes is cut to 14400 seconds.
  const std::uint64_t granted = m == 0 ? 60 : std::uint64_t{std::min<std::uint32_t>(m, 240)} * 60;
  {
    auto extensions = parental.extensions.lock();
    auto& deadline = (*extensions)[std::string(client_key)];
    // A running extension grows and a lapsed one restarts from now. With now at 4000 and 600
    // granted, a deadline of 5000 becomes 5600, while 3000 becomes 4600. A client without an entry
    // starts from 0 and so also counts from now.
    deadline = std::max(deadline, now_unix) + granted;
  }
  parental.grant_notices.lock()->emplace_back(std::string(client_key), granted);
  return {true, granted};
}

std::vector<DayUsage> usage_report_for_days(ParentalControl& parental, std::uint64_t days, const LocalNow& now) {
  // Zero days means today alone, and 90 is the most that is reported. The list runs from today
  // backwards.
  const std::uint64_t n = days == 0 ? 1 : std::min<std::uint64_t>(days, 90);
  const std::int64_t today = now.local_day_number();
  std::vector<DayUsage> out;
  auto store = parental.store.lock();
  for (std::uint64_t j = 0; j < n; ++j) {
    const LocalNow day = local_now_at((today - static_cast<std::int64_t>(j)) * 86400, 0);
    DayUsage usage;
    usage.date = usage_date_key(day.year, day.month, day.day);
    // A day with no use, or a poisoned store, still yields its dated entry with nothing in it, so
    // the result has exactly n days.
    if (!store.poisoned()) {
      const auto it = store->usage.find(usage.date);
      if (it != store->usage.end()) {
        for (const auto& [client, apps] : it->second) {
          for (const auto& [app, seconds] : apps) usage.entries.push_back({client, app, seconds});
        }
      }
    }
    out.push_back(std::move(usage));
  }
  return out;
}

// Bit 0 of the day mask is day 1 and the times are minutes since midnight. Mask 0b1010011 from 480
// to 1290 gives "1-2,5,7 08:00-21:30"; windows are joined by ";".
std::string format_parental_windows(const std::vector<Slot>& windows) {
  std::string out;
  for (std::size_t w = 0; w < windows.size(); ++w) {
    if (w > 0) out.push_back(';');
    const Slot& slot = windows[w];
    std::string days;
    int d = 1;
    while (d <= 7) {
      if (!(slot.days & (1u << (d - 1)))) {
        ++d;
        continue;
      }
      // Bit number end belongs to day end + 1, so the loop looks one day ahead. Runs stop at day 7
      // and do not wrap round to day 1.
      int end = d;
      while (end < 7 && (slot.days & (1u << end))) ++end;
      if (!days.empty()) days.push_back(',');
      days += std::to_string(d);
      if (end > d) {
        days.push_back('-');
        days += std::to_string(end);
      }
      d = end + 1;
    }
    out.append(days).append(" ");
    out.append(two_digits(slot.from / 60u)).append(":").append(two_digits(slot.from % 60u)).append("-");
    out.append(two_digits(slot.to / 60u)).append(":").append(two_digits(slot.to % 60u));
  }
  return out;
}

}  // namespace quorblend::host
