// The pad session's latency from the pad to Windows: the phone's clock against ours, the delivered reports
// the phone echoes, and the once-a-second report to the phone and the page.

#include "pad_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "platform/byte_order.hpp"
#include "platform/text.hpp"
#include "zq/core/log.hpp"
#include "zq/pads/stream_pads.hpp"
#include "platform/clock.hpp"

namespace quorblend::zq {

using namespace asio::experimental::awaitable_operators;

// ---- Latency ------------------------------------------------------------------------------------------

std::uint64_t latency_clock_us() {
  // Time zero is the first call, whoever makes it. Every stamp compared in this file must come
  // from this clock, as the values mean nothing against another one.
  static const auto start = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

std::uint64_t update_clock_offset(LatencyState& st, std::span<const std::uint8_t, 16> echo, std::uint64_t now) {
  const std::uint64_t sent = platform::get_le64(echo, 0);
  const std::uint64_t phone = platform::get_le64(echo, 8);
  // The values are unsigned, so an echo stamped later than `now` would wrap into a huge round
  // trip; it is dropped.
  if (now < sent) return now;
  const std::uint64_t rtt = now - sent;
  // Assumes the phone read its clock halfway through the round trip. With sent 1000, phone 5000
  // and now 1400, the trip is 400, the midpoint 1200 and the offset -3800; adding the offset turns
  // phone time into ours.
  const std::int64_t offset = static_cast<std::int64_t>(sent + rtt / 2) - static_cast<std::int64_t>(phone);
  // A shorter round trip leaves less room for error, so a new sample wins only if it is strictly
  // shorter or the held one has reached 60 seconds of age.
  if (st.clock_valid && now - st.clock_at <= 59'999'999 && rtt >= st.clock_rtt) return now;
  st.clock_valid = true;
  st.clock_at = now;
  st.clock_rtt = rtt;
  st.clock_offset = offset;
  return now;
}

void record_latency_sample(LatencyState& st, std::uint64_t key, std::uint64_t phone_time, std::uint64_t now) {
  if (!st.clock_valid) return;
  // Searched from the newest entry, so a repeated key matches its latest delivery. A key that has
  // already left the history gives no sample.
  const auto it = std::find_if(st.delivered.rbegin(), st.delivered.rend(), [&](const auto& d) { return d.first == key; });
  if (it == st.delivered.rend()) return;
  // With the offset -3800, a report stamped 5200 by the phone and delivered at 1500 took 1500 -
  // 5200 + 3800 = 100 µs. Clock error can push this below zero, hence the clipping.
  const std::int64_t latency = static_cast<std::int64_t>(it->second) - static_cast<std::int64_t>(phone_time) - st.clock_offset;
  const std::uint32_t clipped =
      latency <= 0 ? 0u : static_cast<std::uint32_t>(std::min<std::int64_t>(latency, std::numeric_limits<std::uint32_t>::max()));
  st.window.emplace_back(now, clipped);
  while (!st.window.empty() && now - st.window.front().first > 5'000'000) st.window.pop_front();
}

void note_delivered_report(LatencyState& st, std::uint64_t key, std::uint64_t now) {
  // Only the last 16 deliveries can be matched by an echo.
  if (st.delivered.size() >= 16) st.delivered.pop_front();
  st.delivered.emplace_back(key, now);
  if (st.delivered_count != std::numeric_limits<std::uint32_t>::max()) ++st.delivered_count;
}

std::optional<LatencyStats> latency_statistics(LatencyState& st, std::uint64_t now) {
  while (!st.window.empty() && now - st.window.front().first > 5'000'000) st.window.pop_front();
  // Leaving here on an empty window also keeps size() - 1 below from wrapping.
  if (st.window.empty()) return std::nullopt;
  std::vector<std::uint32_t> sorted;
  for (const auto& w : st.window) sorted.push_back(w.second);
  std::sort(sorted.begin(), sorted.end());
  const double last = static_cast<double>(sorted.size() - 1);
  LatencyStats out;
  // Picks an actual sample by rounded position. With 20 samples the last index is 19: the median
  // is at 9.5, rounded to 10, and the p95 at 18.05, rounded to 18.
  out.median = sorted[static_cast<std::size_t>(std::lround(0.5 * last))];
  out.p95 = sorted[static_cast<std::size_t>(std::lround(0.95 * last))];
  out.max = sorted.back();
  out.samples = sorted.size();
  return out;
}

std::vector<std::uint8_t> latency_report_record(std::uint32_t token, const LatencyStats& stats, std::uint64_t rtt,
                                                std::int64_t offset, std::uint32_t delivered) {
  std::vector<std::uint8_t> r(65, 0);
  const auto put = [&](std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) r[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  r[0] = 0x45;
  put(25, token, 4);
  // 32 is the length from offset 33 to the end, 65 - 33.
  put(29, 32, 4);
  put(33, 5000, 2);
  // Capped so that a larger count does not wrap in its two bytes.
  put(35, std::min<std::size_t>(stats.samples, 65535), 2);
  put(37, stats.median, 4);
  put(41, stats.p95, 4);
  put(45, stats.max, 4);
  put(49, std::min<std::uint64_t>(rtt, std::numeric_limits<std::uint32_t>::max()), 4);
  put(53, static_cast<std::uint64_t>(offset), 8);
  put(61, delivered, 4);
  return r;
}

namespace {
// Despite its name the argument is plain microseconds: 1540 gives "1.5".
std::string ms_one_decimal(std::uint64_t us_times_ten_div) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(us_times_ten_div) / 1000.0);
  return buf;
}
}  // namespace

asio::awaitable<void> latency_task(PadSession& ps) {
  const auto probe = [&ps]() -> asio::awaitable<bool> {
    co_await ps.link_lock.lock();
    AsyncGuard held(ps.link_lock);
    // The stamp is taken after the lock is won, so time spent waiting for other writers does not
    // inflate the round trip.
    co_return (co_await link::send_clock_record(ps.link_writer, latency_clock_us())).has_value();
  };
  // Eight quick probes give update_clock_offset several round trips to choose the shortest from;
  // after that one probe every five ticks keeps the offset fresh.
  for (int i = 0; i < 8; ++i) {
    if (!co_await probe()) co_return;
    co_await sleep_ms(50);
  }
  for (std::uint32_t tick = 1;; ++tick) {
    co_await sleep_ms(1000);
    if (tick % 5 == 0 && !co_await probe()) co_return;
    std::optional<LatencyStats> stats;
    std::uint64_t rtt = 0;
    std::int64_t offset = 0;
    std::uint32_t delivered = 0;
    {
      // The figures are copied out under the mutex, and the block ends before the next co_await,
      // so the lock is not held across a suspension.
      std::lock_guard lock(ps.latency_mutex);
      if (ps.latency.clock_valid) {
        rtt = ps.latency.clock_rtt;
        offset = ps.latency.clock_offset;
        delivered = std::exchange(ps.latency.delivered_count, 0);
        stats = latency_statistics(ps.latency, latency_clock_us());
      }
    }
    if (!stats) continue;
    if (tick % 10 == 0) {
      // The printed uncertainty is half the round trip, the most the midpoint assumption can be
      // wrong by.
      log_message("mando: del aparato a Windows, mediana " + ms_one_decimal(stats->median) + " ms · p95 " +
                  ms_one_decimal(stats->p95) + " · máx " + ms_one_decimal(stats->max) + " (±" + ms_one_decimal(rtt / 2) +
                  " ms de incertidumbre del reloj; " + std::to_string(stats->samples) + " muestras en 5 s)");
    }
    {
      co_await ps.link_lock.lock();
      AsyncGuard held(ps.link_lock);
      if (!co_await link::write_framed(ps.link_writer, latency_report_record(ps.token, *stats, rtt, offset, delivered))) {
        co_return;
      }
    }
    if (ui_on_view().load()) {
      ps.bus.events.send(UiEvent{"latency", "{\"medianUs\":" + std::to_string(stats->median) +
                                                ",\"p95Us\":" + std::to_string(stats->p95) + ",\"maxUs\":" +
                                                std::to_string(stats->max) + ",\"rttMinUs\":" + std::to_string(rtt) +
                                                ",\"samples\":" + std::to_string(stats->samples) + ",\"windowMs\":5000}"});
    }
  }
}

}  // namespace quorblend::zq
