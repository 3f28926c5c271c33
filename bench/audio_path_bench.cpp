// The session audio path on the simulated PC against libopus alone.
//
// BM_OpusAlone/N/S and BM_AudioPath/N/S: one second of audio per iteration, N = client channels, S =
// output channels. The path is what the audio thread does for that second: read the loopback capture
// (conversion, and the host's own downmix when a stereo client listens to a 7.1 output), Opus, RTP
// packets with parity and AES. The yardstick encodes with the same settings the very PCM the path
// encodes (the capture's second of that layout, taken once before its loop): Opus's cost depends on
// what it is given, and the downmix of eight tones is not the two tones of a stereo output. The rows
// run in pairs, the yardstick first.
//
// BM_CaptureToWire: the real audio thread on a 5 ms stream; for each data packet the time from the
// moment its last sample became readable on the simulated output to its arrival on a loopback UDP
// socket. Reported as p50 and p99 counters (µs) beyond the packet duration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <utility>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "stream_audio/loopback.hpp"
#include "stream_audio/opus_encoder.hpp"
#include "stream_audio/sim/audio_pc.hpp"
#include "stream_host/media/audio_stream.hpp"
#include "stream_host/transport/audio_tx.hpp"
#include "stream_host/transport/dual_udp.hpp"

namespace {

using namespace quorblend;
using namespace std::chrono_literals;

// The simulated PC with one output of `output` channels playing a tone on each.
void install_tone_output(platform::ManualSteadyClock& clock, std::uint32_t output) {
  auto& pc = audio::sim::sim_audio_pc();
  std::lock_guard lock(pc.mutex);
  pc.reset();
  pc.clock = &clock;
  auto e = audio::sim::tone_endpoint("{out}", "Altavoces", output);
  e.tone_amplitude = 8000.0f / 32767.0f;
  e.has_volume = false;
  pc.endpoints.push_back(e);
  pc.defaults[audio::Direction::Render] = "{out}";
}

void reset_sim_pc() {
  auto& pc = audio::sim::sim_audio_pc();
  std::lock_guard lock(pc.mutex);
  pc.reset();
}

// One second of what the loopback capture gives a client of `channels` on that output.
std::vector<std::int16_t> captured_second(std::uint32_t channels, std::uint32_t output) {
  platform::ManualSteadyClock clock;
  install_tone_output(clock, output);
  std::vector<std::int16_t> pcm;
  {
    auto capture = audio::open_loopback_capture(std::nullopt, channels);
    clock.advance(std::chrono::seconds(1));
    (void)audio::drain_loopback_capture(*capture, pcm);
    audio::close_loopback_capture(*capture);
  }
  reset_sim_pc();
  return pcm;
}

void BM_OpusAlone(benchmark::State& state) {
  const auto channels = static_cast<std::uint32_t>(state.range(0));
  const auto output = static_cast<std::uint32_t>(state.range(1));
  auto enc = audio::open_opus_encoder(channels, 5, host::audio_stream_bitrate(channels, false));
  const auto pcm = captured_second(channels, output);
  std::vector<std::uint8_t> out;
  const std::size_t frame = 240u * channels;
  for (auto _ : state) {
    for (std::size_t at = 0; at + frame <= pcm.size(); at += frame) {
      benchmark::DoNotOptimize(audio::encode_opus_frame(*enc, std::span(pcm.data() + at, frame), out));
    }
  }
  state.SetLabel("1 s per iteration");
}

void BM_AudioPath(benchmark::State& state) {
  const auto channels = static_cast<std::uint32_t>(state.range(0));
  const auto output = static_cast<std::uint32_t>(state.range(1));
  platform::ManualSteadyClock clock;
  install_tone_output(clock, output);
  auto capture = audio::open_loopback_capture(std::nullopt, channels);
  auto enc = audio::open_opus_encoder(channels, 5, host::audio_stream_bitrate(channels, false));
  auto pk = host::new_audio_packetiser(5, host::AudioEncryption{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 7});
  std::vector<std::int16_t> queue;
  std::vector<std::uint8_t> out;
  const std::size_t frame = 240u * channels;
  for (auto _ : state) {
    clock.advance(1s);
    queue.clear();
    benchmark::DoNotOptimize(audio::drain_loopback_capture(*capture, queue));
    for (std::size_t at = 0; at + frame <= queue.size(); at += frame) {
      (void)audio::encode_opus_frame(*enc, std::span(queue.data() + at, frame), out);
      benchmark::DoNotOptimize(host::packetise_audio_frame(*pk, out));
    }
  }
  state.SetLabel(capture->has_downmix() ? "own downmix" : "no downmix");
  audio::close_loopback_capture(*capture);
  reset_sim_pc();
}

// Each layout's yardstick and path one after the other, so a pair runs in the same minute.
void register_layout_pairs() {
  for (const auto& [channels, output] : {std::pair{2, 2}, std::pair{2, 8}, std::pair{8, 8}}) {
    benchmark::RegisterBenchmark("BM_OpusAlone", BM_OpusAlone)
        ->Args({channels, output})
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_AudioPath", BM_AudioPath)
        ->Args({channels, output})
        ->Unit(benchmark::kMillisecond);
  }
}

void BM_CaptureToWire(benchmark::State& state) {
  auto& pc = audio::sim::sim_audio_pc();
  for (auto _ : state) {
    {
      std::lock_guard lock(pc.mutex);
      pc.reset();
      auto e = audio::sim::tone_endpoint("{out}", "Altavoces", 2);
      e.packet_frames = {240};
      e.has_volume = false;
      pc.endpoints.push_back(e);
      pc.defaults[audio::Direction::Render] = "{out}";
    }
    boost::asio::io_context io;
    boost::asio::ip::udp::socket rx(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    boost::asio::ip::udp::socket tx(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::vector<std::string> warnings;
    auto control = std::make_shared<host::AudioControl>();
    control->client_address = rx.local_endpoint();
    auto [etx, erx] = host::make_channel<host::SessionEvent>();
    host::AudioJob job;
    job.params.audio_channels = 2;
    job.params.audio_packet_ms = 5;
    job.events = etx;
    job.control = control;
    job.socket = host::add_companion_socket(std::move(tx), "audio", warnings, std::nullopt);
    std::thread audio([job] { host::run_audio_thread(job); });
    std::vector<double> beyond_us;
    std::uint8_t buf[2048];
    std::chrono::nanoseconds started{};
    while (beyond_us.size() < 400) {
      const std::size_t n = rx.receive(boost::asio::buffer(buf));
      const auto arrived = platform::system_steady_clock().now();
      if (n < 12 || buf[1] != 97) continue;
      if (started.count() == 0) {
        std::lock_guard lock(pc.mutex);
        started = pc.find("{out}")->loopback_started.value_or(arrived);
      }
      const std::uint16_t seq = static_cast<std::uint16_t>(buf[2] << 8 | buf[3]);
      const auto ready = started + std::chrono::milliseconds(5) * (seq + 1);
      beyond_us.push_back(std::chrono::duration<double, std::micro>(arrived - ready).count());
    }
    control->stop = true;
    audio.join();
    std::sort(beyond_us.begin() + 20, beyond_us.end());  // the first frames wait for the stream to settle
    const std::size_t n = beyond_us.size() - 20;
    state.counters["p50_us"] = beyond_us[20 + n / 2];
    state.counters["p99_us"] = beyond_us[20 + n * 99 / 100];
  }
}
BENCHMARK(BM_CaptureToWire)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  register_layout_pairs();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
