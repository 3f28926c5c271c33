// Pacing accuracy of the video sender on loopback UDP: for every chunk after the first, how late it was
// handed to the socket against its planned instant, at 60 and 120 fps. Frames of 200 datagrams of
// 1,040 bytes arrive at the frame rate; one iteration is one second of stream.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "stream_host/transport/video_sender.hpp"

namespace {

using namespace quorblend::host;
using Clock = std::chrono::steady_clock;

// The real clock, noting each planned instant; the socket notes when the chunk after it really went.
struct PlanRecorder final : PacingClock {
  std::unique_ptr<PacingClock> real = make_system_pacing_clock();
  std::vector<Clock::time_point>* planned = nullptr;
  Clock::time_point now() override { return real->now(); }
  void wait_until(Clock::time_point t) override {
    planned->push_back(t);
    real->wait_until(t);
  }
  std::int64_t performance_counter() override { return real->performance_counter(); }
  std::int64_t performance_frequency() override { return real->performance_frequency(); }
};

struct SendRecorder final : MediaSocket {
  std::shared_ptr<MediaSocket> next;
  std::vector<Clock::time_point>* sent = nullptr;
  std::size_t count = 0;
  std::expected<std::size_t, SendError> try_send_to(std::span<const std::uint8_t> d, const UdpEndpoint& to) override {
    // Datagram 0 of a chunk is 8 datagrams after the previous chunk's first; batches are 200 long.
    if (count % 200 != 0 && count % 8 == 0) sent->push_back(Clock::now());
    ++count;
    return next->try_send_to(d, to);
  }
};

void BM_pacing_on_loopback(benchmark::State& state) {
  const auto fps = static_cast<std::uint32_t>(state.range(0));
  boost::asio::io_context io;
  using boost::asio::ip::make_address;
  boost::asio::ip::udp::socket receiver(io, UdpEndpoint(make_address("127.0.0.1"), 0));
  receiver.set_option(boost::asio::socket_base::receive_buffer_size(8 << 20));
  boost::asio::ip::udp::socket out(io, UdpEndpoint(make_address("127.0.0.1"), 0));
  out.set_option(boost::asio::socket_base::send_buffer_size(8 << 20));

  std::vector<double> late_us;
  for (auto _ : state) {
    std::vector<Clock::time_point> planned, sent;
    planned.reserve(fps * 25);
    sent.reserve(fps * 25);
    auto recorder = std::make_unique<PlanRecorder>();
    recorder->planned = &planned;
    auto socket = std::make_shared<SendRecorder>();
    socket->next = std::make_shared<AsioMediaSocket>(boost::asio::ip::udp::socket(io, UdpEndpoint(make_address("127.0.0.1"), 0)));
    socket->sent = &sent;
    auto [tx, rx] = VideoBatchChannel::create(kVideoBatchQueue);
    auto thread = start_video_sender({std::move(rx), std::make_shared<MediaSockets>(MediaSockets{socket, nullptr}),
                                      std::make_shared<SenderStats>(), std::make_shared<VideoSendCounters>(),
                                      std::move(recorder)});
    // Drain the receiver so the loopback buffer never fills.
    std::atomic<bool> stop{false};
    std::thread drain([&] {
      receiver.non_blocking(true);
      std::vector<std::uint8_t> buf(2048);
      while (!stop) {
        boost::system::error_code ec;
        UdpEndpoint from;
        receiver.receive_from(boost::asio::buffer(buf), from, 0, ec);
        if (ec) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    const auto frame_interval = std::chrono::microseconds(1'000'000 / fps);
    auto next = Clock::now();
    for (std::uint32_t f = 0; f < fps; ++f) {
      FrameDatagrams d(200, 1040);
      for (std::size_t i = 0; i < 200; ++i) std::memset(d.plain(i).data(), static_cast<int>(i), 1040);
      (void)tx.send(VideoBatch{std::move(d), pacing_window_for_fps(fps), receiver.local_endpoint(), 0});
      next += frame_interval;
      std::this_thread::sleep_until(next);
    }
    tx.close();
    thread->join();
    stop = true;
    drain.join();
    for (std::size_t i = 0; i < std::min(planned.size(), sent.size()); ++i)
      late_us.push_back(std::chrono::duration<double, std::micro>(sent[i] - planned[i]).count());
  }
  std::sort(late_us.begin(), late_us.end());
  auto at = [&](double q) { return late_us.empty() ? 0.0 : late_us[static_cast<std::size_t>(q * (late_us.size() - 1))]; };
  state.counters["chunks"] = static_cast<double>(late_us.size());
  state.counters["late_p50_us"] = at(0.5);
  state.counters["late_p90_us"] = at(0.9);
  state.counters["late_over_100us"] = static_cast<double>(
      std::count_if(late_us.begin(), late_us.end(), [](double v) { return v > 100; }));
  state.counters["late_p99_us"] = at(0.99);
  state.counters["late_max_us"] = late_us.empty() ? 0 : late_us.back();
  state.counters["early_min_us"] = late_us.empty() ? 0 : late_us.front();
}

BENCHMARK(BM_pacing_on_loopback)->Arg(60)->Arg(120)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
