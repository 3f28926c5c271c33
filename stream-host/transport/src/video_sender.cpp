/*
 * Runs the thread that takes finished video batches from a queue and puts them on the network.
 * Small batches go out at once; larger ones are cut into chunks spread over a computed time span,
 * so that a big frame does not leave as one burst. After each batch the thread updates atomic
 * counters for send time, age since capture, bytes and drops, which other threads can read while
 * it runs. It ends when the queue yields no more batches.
 */
#include "stream_host/transport/video_sender.hpp"
#include "core/stream_priority.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/atomic_bounds.hpp"
#include "platform/threads.hpp"
#include "stream_host/transport/send_retry.hpp"

namespace quorblend::host {
namespace {

std::uint32_t saturate_u32(double v) {
  // Written as a negated test so that NaN also gives 0; converting NaN or an out-of-range double
  // to an integer is undefined.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

SendTotals send_range(const MediaSockets& sockets, const VideoBatch& batch, std::size_t first, std::size_t count) {
  std::array<ConstByteSpan, kSmallBatchDatagrams> views;
  SendTotals totals;
  // Small batches go in one call; the views array is the size of one such call.
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(count - done, views.size());
    for (std::size_t i = 0; i < n; ++i) views[i] = batch.datagrams[first + done + i];
    const SendTotals part = send_datagrams_with_retry(sockets, batch.destination, std::span(views.data(), n));
    totals.bytes_sent += part.bytes_sent;
    totals.dropped += part.dropped;
    done += n;
  }
  return totals;
}

void send_batch(const VideoBatch& batch, const MediaSockets& sockets, PacingClock& clock, SenderStats& stats,
                VideoSendCounters& counters) {
  const auto t0 = clock.now();
  const std::size_t n = batch.datagrams.size();
  SendTotals totals;
  if (n <= kSmallBatchDatagrams) {
    totals = send_range(sockets, batch, 0, n);
  } else {
    const std::uint64_t bits = 8 * batch.datagrams.total_bytes();
    // The floor rate divided by a million is bits per microsecond, so the quotient is in
    // microseconds. Were the floor 100 Mbit/s, 125,000 bytes would be 1,000,000 bits, 10,000 µs or
    // 0.01 s.
    const double wire_s = static_cast<double>(bits / (kPacingFloorBitsPerSecond / 1'000'000)) / 1e6;
    const double window_s = static_cast<double>(batch.window.count()) / 1e9;
    // The window is an upper limit: a batch that needs less time at the floor rate is not
    // stretched to fill it.
    const double span_s = std::min(window_s, wire_s);
    const std::size_t chunks = (n + kChunkDatagrams - 1) / kChunkDatagrams;
    for (std::size_t j = 0; j < chunks; ++j) {
      if (j > 0) {
        // Offsets count from t0, not from the previous chunk, so one late chunk does not push back
        // the rest. Four chunks over 8 ms start at 0, 2, 4 and 6 ms.
        const double offset_s = static_cast<double>(j) / static_cast<double>(chunks) * span_s;
        clock.wait_until(t0 + std::chrono::nanoseconds(std::llround(offset_s * 1e9)));
      }
      const std::size_t first = j * kChunkDatagrams;
      // The last chunk takes what is left, which may be less than kChunkDatagrams.
      const SendTotals part = send_range(sockets, batch, first, std::min(kChunkDatagrams, n - first));
      totals.bytes_sent += part.bytes_sent;
      totals.dropped += part.dropped;
    }
  }

  const auto send_us = std::chrono::duration<double, std::micro>(clock.now() - t0).count();
  const std::uint32_t send_time = saturate_u32(send_us);
  platform::raise_atomic(stats.max_send_us, send_time);

  // A capture time of zero or less means there is none to measure from. The age is read after
  // sending, so it includes the pacing waits.
  if (batch.capture_time > 0) {
    std::int64_t freq = clock.performance_frequency();
    // performance_frequency may report 0 on failure, which must not reach the division.
    if (freq < 2) freq = 1;
    // In floating point: a frequency below 1000 would make an integer divisor 0.
    const double age_ms = static_cast<double>(clock.performance_counter() - batch.capture_time) /
                          (static_cast<double>(freq) / 1000.0);
    // Negative ages and those of a second or more are left out, so they cannot distort the sum or
    // the maximum.
    if (age_ms >= 0 && age_ms < 1000) {
      const std::uint32_t age_us = saturate_u32(age_ms * 1000.0);
      stats.age_sum_us.fetch_add(age_us, std::memory_order_relaxed);
      stats.age_count.fetch_add(1, std::memory_order_relaxed);
      platform::raise_atomic(stats.max_age_us, age_us);
    }
  }

  counters.period_batches.fetch_add(1, std::memory_order_relaxed);
  counters.period_bytes.fetch_add(totals.bytes_sent, std::memory_order_relaxed);
  platform::raise_atomic(counters.period_max_send_us, send_time);
  counters.total_batches.fetch_add(1, std::memory_order_relaxed);
  counters.total_bytes.fetch_add(totals.bytes_sent, std::memory_order_relaxed);
  if (totals.dropped > 0) counters.dropped.fetch_add(totals.dropped, std::memory_order_relaxed);
}

}  // namespace

std::chrono::nanoseconds pacing_window_for_fps(std::uint32_t fps) {
  const std::int64_t interval_us = 1'000'000 / std::max<std::uint32_t>(fps, 1);
  // Half a frame interval: 500 ns for each microsecond. 60 fps gives 16,666 µs and so 8.333 ms; 0
  // fps counts as 1 and gives 500 ms.
  return std::chrono::nanoseconds(interval_us * 500);
}

void run_video_sender(VideoSenderSetup setup) {
  // The same priority and multimedia task as the video thread; the sender keeps its line to itself.
  (void)raise_stream_thread_priority(StreamKind::Video);
  std::unique_ptr<PacingClock> clock = setup.clock ? std::move(setup.clock) : make_system_pacing_clock();
  // Blocks this thread for a whole batch at a time, so batches go out in the order received.
  while (auto batch = setup.batches.receive()) {
    send_batch(*batch, *setup.sockets, *clock, *setup.stats, *setup.counters);
  }
}

std::expected<std::thread, SenderStartError> start_video_sender(VideoSenderSetup setup) {
  try {
    // The lambda owns the setup and is mutable so that it can move it on. If the thread cannot be
    // created, the setup is destroyed with the lambda and the caller does not get it back.
    return std::thread([setup = std::move(setup)]() mutable {
      platform::set_current_thread_name("quorblend-video-envio");
      run_video_sender(std::move(setup));
    });
  } catch (const std::system_error&) {
    return std::unexpected(SenderStartError::ThreadCreation);
  }
}

}  // namespace quorblend::host
