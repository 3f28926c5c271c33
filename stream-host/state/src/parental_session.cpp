#include "stream_host/state/parental_session.hpp"

#include "stream_host/state/parental_time.hpp"

namespace quorblend::host {

void add_parental_usage(ParentalControl& parental, std::string_view client_key, std::string_view app_title,
                        const LocalNow& now, std::uint64_t seconds) {
  auto store = parental.store.lock();
  store->usage[usage_date_key(now.year, now.month, now.day)][std::string(client_key)][std::string(app_title)] += seconds;
  // Date keys have fixed-width fields, so the smallest key is the earliest date.
  while (store->usage.size() > kUsageDatesKept) store->usage.erase(store->usage.begin());
}

void save_usage_if_due(ParentalControl& parental, std::uint64_t now) {
  std::uint64_t last = parental.last_usage_save.load();
  do {
    if (now < last + kUsageSaveEveryS) return;
  } while (!parental.last_usage_save.compare_exchange_weak(last, now));
  save_parental_store(parental);
}

std::optional<std::uint64_t> take_grant_notice(ParentalControl& parental, std::string_view client_key) {
  auto notices = parental.grant_notices.lock();
  for (auto it = notices->begin(); it != notices->end(); ++it) {
    if (it->first == client_key) {
      const std::uint64_t seconds = it->second;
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
  if (it == carry->end() || now >= it->second.ended + kCarryOverLifeS) return std::nullopt;
  return it->second.played;
}

}  // namespace quorblend::host
