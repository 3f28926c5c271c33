#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

#include "stream_host/transport/video_sender.hpp"

namespace quorblend::host {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Virtual time: waiting jumps to the target, sending takes no time.
class FakePacingClock final : public PacingClock {
 public:
  Clock::time_point now() override { return now_; }
  void wait_until(Clock::time_point target) override {
    targets.push_back(target);
    if (target > now_) now_ = target;
  }
  std::int64_t performance_counter() override { return counter; }
  std::int64_t performance_frequency() override { return frequency; }

  Clock::time_point now_ = Clock::time_point(1000s);
  std::vector<Clock::time_point> targets;
  std::int64_t counter = 30'000'000;
  std::int64_t frequency = 10'000'000;
};

// Hands the sender thread a clock the test keeps (the thread destroys the one it is given).
class BorrowedClock final : public PacingClock {
 public:
  explicit BorrowedClock(PacingClock& clock) : clock_(clock) {}
  Clock::time_point now() override { return clock_.now(); }
  void wait_until(Clock::time_point t) override { clock_.wait_until(t); }
  std::int64_t performance_counter() override { return clock_.performance_counter(); }
  std::int64_t performance_frequency() override { return clock_.performance_frequency(); }

 private:
  PacingClock& clock_;
};

// Records when (by the given clock) each datagram was handed to the socket, and how many went in each
// batched call, then passes them on.
class RecordingSocket final : public MediaSocket {
 public:
  RecordingSocket(PacingClock& clock, std::shared_ptr<MediaSocket> next = nullptr) : clock_(clock), next_(std::move(next)) {}
  std::expected<std::size_t, SendError> try_send_to(std::span<const std::uint8_t> d, const UdpEndpoint& to) override {
    {
      std::lock_guard lock(mutex);
      times.push_back(clock_.now());
      sizes.push_back(d.size());
    }
    if (next_) return next_->try_send_to(d, to);
    return d.size();
  }
  BatchSent try_send_many(std::span<const std::span<const std::uint8_t>> datagrams, const UdpEndpoint& to) override {
    {
      std::lock_guard lock(mutex);
      calls.push_back(datagrams.size());
      for (const auto d : datagrams) {
        times.push_back(clock_.now());
        sizes.push_back(d.size());
      }
    }
    if (next_) return next_->try_send_many(datagrams, to);
    BatchSent all;
    all.datagrams = datagrams.size();
    for (const auto d : datagrams) all.bytes += d.size();
    return all;
  }
  std::mutex mutex;
  std::vector<Clock::time_point> times;
  std::vector<std::size_t> sizes;
  std::vector<std::size_t> calls;  // datagrams handed over per batched call

 private:
  PacingClock& clock_;
  std::shared_ptr<MediaSocket> next_;
};

VideoBatch batch_of(std::size_t count, std::size_t bytes, std::uint32_t fps, std::int64_t capture_time = 0) {
  FrameDatagrams d(count, bytes);
  for (std::size_t i = 0; i < count; ++i) {
    auto p = d.plain(i);
    std::fill(p.begin(), p.end(), static_cast<std::uint8_t>(i));
  }
  return VideoBatch{std::move(d), pacing_window_for_fps(fps),
                    UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 9), capture_time};
}

struct Harness {
  std::unique_ptr<FakePacingClock> clock;
  std::shared_ptr<RecordingSocket> socket;
  std::shared_ptr<SenderStats> stats = std::make_shared<SenderStats>();
  std::shared_ptr<VideoSendCounters> counters = std::make_shared<VideoSendCounters>();

  // Sends the batches through one sender thread that ends when the channel closes.
  void run(std::vector<VideoBatch> batches, std::function<void(FakePacingClock&)> tune = {}) {
    auto [tx, rx] = VideoBatchChannel::create(kVideoBatchQueue);
    clock = std::make_unique<FakePacingClock>();
    if (tune) tune(*clock);
    socket = std::make_shared<RecordingSocket>(*clock);
    VideoSenderSetup setup{std::move(rx), std::make_shared<MediaSockets>(MediaSockets{socket, nullptr}), stats,
                           counters, std::make_unique<BorrowedClock>(*clock)};
    // Both batches queue before the thread starts: closing the channel still sends them.
    for (auto& b : batches) ASSERT_FALSE(tx.send(std::move(b)).has_value());
    tx.close();
    auto thread = start_video_sender(std::move(setup));
    ASSERT_TRUE(thread);
    thread->join();
  }
};

TEST(PacedSender, pacing_windows_follow_the_frame_rate) {
  EXPECT_EQ(pacing_window_for_fps(60), 8'333'000ns);
  EXPECT_EQ(pacing_window_for_fps(120), 4'166'500ns);
  EXPECT_EQ(pacing_window_for_fps(240), 2'083'000ns);
  EXPECT_EQ(pacing_window_for_fps(0), 500'000'000ns);
}

TEST(PacedSender, small_batch_goes_in_one_call_without_waiting) {
  Harness h;
  std::vector<VideoBatch> batches;
  batches.push_back(batch_of(24, 1040, 60));
  h.run(std::move(batches));
  EXPECT_TRUE(h.clock->targets.empty());
  EXPECT_EQ(h.socket->calls, std::vector<std::size_t>{24});
  ASSERT_EQ(h.socket->times.size(), 24u);
  for (auto t : h.socket->times) EXPECT_EQ(t, h.socket->times[0]);
}

TEST(PacedSender, chunk_sizes_and_send_times) {
  struct Case {
    std::size_t count, bytes;
    std::uint32_t fps;
    std::chrono::nanoseconds span;
  };
  const Case cases[] = {
      // 25 × 1040 bytes = 208,000 bits: 1,040 µs at 200 Mbit/s, shorter than the 8,333 µs window.
      {25, 1040, 60, 1'040'000ns},
      // 100 × 1200 bytes = 960,000 bits: 4,800 µs.
      {100, 1200, 60, 4'800'000ns},
      // The same batch at 240 fps: the 2,083 µs window is shorter.
      {100, 1200, 240, 2'083'000ns},
      // 120 fps: a window of 4,166.5 µs.
      {200, 1040, 120, 4'166'500ns},
  };
  for (const Case& c : cases) {
    Harness h;
    std::vector<VideoBatch> batches;
    batches.push_back(batch_of(c.count, c.bytes, c.fps));
    h.run(std::move(batches));
    const std::size_t chunks = (c.count + 7) / 8;
    ASSERT_EQ(h.clock->targets.size(), chunks - 1) << c.count;
    const auto t0 = h.socket->times[0];
    for (std::size_t j = 1; j < chunks; ++j) {
      const double offset_s = static_cast<double>(j) / static_cast<double>(chunks) * (c.span.count() / 1e9);
      EXPECT_EQ(h.clock->targets[j - 1] - t0, std::chrono::nanoseconds(std::llround(offset_s * 1e9)))
          << c.count << " chunk " << j;
    }
    // Each chunk is one call on the socket: 8 datagrams, the last one with what is left.
    std::vector<std::size_t> calls(chunks, 8);
    if (c.count % 8 != 0) calls.back() = c.count % 8;
    EXPECT_EQ(h.socket->calls, calls) << c.count;
    ASSERT_EQ(h.socket->times.size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i) {
      const std::size_t j = i / 8;
      EXPECT_EQ(h.socket->times[i], j == 0 ? t0 : h.clock->targets[j - 1]) << i;
    }
    EXPECT_EQ(h.counters->total_bytes.load(), c.count * c.bytes);
  }
  // 13 chunks for 100 datagrams: the last starts 12/13 of 4.8 ms after t0.
  Harness h;
  std::vector<VideoBatch> batches;
  batches.push_back(batch_of(100, 1200, 60));
  h.run(std::move(batches));
  EXPECT_EQ(h.clock->targets.back() - h.socket->times[0], std::chrono::nanoseconds(4'430'769));
}

TEST(PacedSender, queued_batches_are_all_sent_after_close_and_counted) {
  Harness h;
  std::vector<VideoBatch> batches;
  batches.push_back(batch_of(30, 1040, 60));
  batches.push_back(batch_of(10, 500, 60));
  h.run(std::move(batches));
  EXPECT_EQ(h.socket->times.size(), 40u);
  EXPECT_EQ(h.counters->period_batches.load(), 2u);
  EXPECT_EQ(h.counters->total_batches.load(), 2u);
  EXPECT_EQ(h.counters->period_bytes.load(), 30u * 1040 + 10 * 500);
  EXPECT_EQ(h.counters->total_bytes.load(), 30u * 1040 + 10 * 500);
  EXPECT_EQ(h.counters->dropped.load(), 0u);
  // 30 datagrams of 1040 bytes: four chunks over 1,248 µs; the send time is the last chunk's start.
  EXPECT_EQ(h.counters->period_max_send_us.load(), 936u);
  EXPECT_EQ(h.stats->max_send_us.load(), 936u);
}

TEST(PacedSender, image_age_counts_only_ages_below_a_second) {
  struct Case {
    std::int64_t capture_time;  // counter is 30,000,000 at 10 MHz
    std::uint32_t count;
    std::uint64_t sum_us;
  };
  const Case cases[] = {{0, 0, 0},                              // no capture time
                        {30'000'000 - 50'000, 1, 5'000},         // 5 ms
                        {30'000'000 - 9'995'000, 1, 999'500},    // 999.5 ms
                        {30'000'000 - 10'000'000, 0, 0},         // a second old
                        {30'000'001, 0, 0}};                     // from the future
  for (const Case& c : cases) {
    Harness h;
    std::vector<VideoBatch> batches;
    batches.push_back(batch_of(2, 100, 60, c.capture_time));
    h.run(std::move(batches));
    EXPECT_EQ(h.stats->age_count.load(), c.count) << c.capture_time;
    EXPECT_EQ(h.stats->age_sum_us.load(), c.sum_us) << c.capture_time;
    EXPECT_EQ(h.stats->max_age_us.load(), c.sum_us) << c.capture_time;
  }
  // A frequency of 1 does not divide by zero.
  Harness h;
  std::vector<VideoBatch> batches;
  batches.push_back(batch_of(2, 100, 60, 30'000'000));
  h.run(std::move(batches), [](FakePacingClock& c) { c.frequency = 1; });
  EXPECT_EQ(h.stats->age_count.load(), 1u);
  EXPECT_EQ(h.stats->age_sum_us.load(), 0u);
}

TEST(PacedSender, a_send_after_the_sender_ended_hands_the_batch_back) {
  auto [tx, rx] = VideoBatchChannel::create(kVideoBatchQueue);
  { auto gone = std::move(rx); }
  auto back = tx.send(batch_of(1, 10, 60));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->datagrams.size(), 1u);
}

// The real clock and a real loopback socket: every chunk starts no earlier than planned, and everything
// arrives.
TEST(PacedSender, paces_on_loopback_with_the_system_clock) {
  boost::asio::io_context io;
  using boost::asio::ip::make_address;
  boost::asio::ip::udp::socket receiver(io, UdpEndpoint(make_address("127.0.0.1"), 0));
  receiver.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20));
  boost::asio::ip::udp::socket out(io, UdpEndpoint(make_address("127.0.0.1"), 0));
  out.set_option(boost::asio::socket_base::send_buffer_size(4 << 20));
  auto udp = std::make_shared<AsioMediaSocket>(std::move(out));

  struct Recording final : PacingClock {
    std::unique_ptr<PacingClock> real = make_system_pacing_clock();
    std::vector<Clock::time_point> targets;
    Clock::time_point now() override { return real->now(); }
    void wait_until(Clock::time_point t) override {
      targets.push_back(t);
      real->wait_until(t);
    }
    std::int64_t performance_counter() override { return real->performance_counter(); }
    std::int64_t performance_frequency() override { return real->performance_frequency(); }
  };
  auto owned = std::make_unique<Recording>();
  Recording* recording = owned.get();
  auto socket = std::make_shared<RecordingSocket>(*recording, udp);
  auto [tx, rx] = VideoBatchChannel::create(kVideoBatchQueue);
  auto counters = std::make_shared<VideoSendCounters>();
  VideoSenderSetup setup{std::move(rx), std::make_shared<MediaSockets>(MediaSockets{socket, nullptr}),
                         std::make_shared<SenderStats>(), counters, std::make_unique<BorrowedClock>(*recording)};
  auto thread = start_video_sender(std::move(setup));
  ASSERT_TRUE(thread);
  VideoBatch batch = batch_of(200, 1040, 60);
  batch.destination = receiver.local_endpoint();
  ASSERT_FALSE(tx.send(std::move(batch)).has_value());
  tx.close();
  thread->join();

  ASSERT_EQ(recording->targets.size(), 24u);
  ASSERT_EQ(socket->times.size(), 200u);
  for (std::size_t j = 1; j < 25; ++j) EXPECT_GE(socket->times[8 * j], recording->targets[j - 1]) << j;
  EXPECT_EQ(counters->total_bytes.load(), 200u * 1040);
  EXPECT_EQ(counters->dropped.load(), 0u);
  // One system call per chunk.
  EXPECT_EQ(udp->batch_counters().datagrams.load(), 200u);
#ifdef __linux__
  EXPECT_EQ(udp->batch_counters().calls.load(), 25u);
#endif
  receiver.non_blocking(true);
  std::size_t received = 0;
  std::vector<std::uint8_t> buf(2048);
  for (const auto until = Clock::now() + 2s; received < 200 && Clock::now() < until;) {
    boost::system::error_code ec;
    UdpEndpoint from;
    if (receiver.receive_from(boost::asio::buffer(buf), from, 0, ec) == 1040 && !ec) {
      ++received;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(received, 200u);
}

#if !defined(_WIN32)
// The sender's real clock sleeps through its waits: it does not spin before each chunk, which took more
// CPU than the frame's packetising and sealing. Spinning the last 300 µs of a 2 ms wait costs this thread
// 300 µs of CPU; sleeping, a few µs a wake-up. The typical wait of twenty tells them apart: on a busy
// machine a wake-up now and then is charged more (interrupt work done on its time slice), which would
// sway a sum but not the median. (Linux only: Windows counts a thread's CPU time in 15.6 ms ticks.)
TEST(PacedSender, system_clock_sleeps_through_its_waits) {
  std::unique_ptr<PacingClock> clock = make_system_pacing_clock();
  const auto thread_cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  std::vector<std::chrono::nanoseconds> costs;
  for (int i = 0; i < 20; ++i) {
    const auto target = clock->now() + 2ms;
    const auto cpu0 = thread_cpu();
    clock->wait_until(target);
    costs.push_back(thread_cpu() - cpu0);
    EXPECT_GE(clock->now(), target);
  }
  std::nth_element(costs.begin(), costs.begin() + 10, costs.end());
  EXPECT_LT(costs[10], 100us);
}
#endif

}  // namespace
}  // namespace quorblend::host
