// A whole streaming session on the simulated PC, from the client's side: the session runtime with the
// real video thread (generated 1080p screen, CPU compositor, the simulated PC's encoder, packetiser,
// FEC, sealing, paced sender) against the independent client of the end-to-end tests on loopback
// (RTSP, Debian's libenet on the control port, and the Python receiver that opens the datagrams,
// decodes them with FFmpeg through PyAV and reads the frame counter from each picture).
//
// Each row asks for one stream (codec, size, frame rate, slices) and lets it run for 30 s
// (QB_SESSION_BENCH_SECONDS changes that). Both figures of a row come from the receiver:
// - fps: pictures decoded with a readable counter per second, over the run after its first 3 s;
// - capture_to_wire p50/p99 (ms): from the present time the simulated screen stamped on the image
//   (its counter says which) to the moment its frame's last datagram came off the receiver's socket,
//   both on the machine's monotonic clock.
// Beside them, the anchor: `encoder_alone_fps`, the simulated PC's encoder by itself on the same
// stream settings, encoding composed pictures of the same screen back to back in this process just
// before the session (what the session could deliver if nothing else took any time).
// QB_SESSION_BENCH_LOGS=1 prints the host's own statistics lines of each run to stderr.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/decimal.hpp"
#include "platform/environment.hpp"
#include "stream_capture/compose.hpp"
#include "stream_encode/encoder_choice.hpp"
#include "stream_encode/sim/control.hpp"
#include "stream_host/core/hex.hpp"
#include "stream_host/media/sim_video.hpp"
#include "stream_host_sim/sim_pc.hpp"
#include "support/gamestream_session_driver.hpp"
#include "support/receiver_process.hpp"

namespace {

using namespace quorblend;
using namespace std::chrono_literals;

struct Row {
  std::uint32_t codec, width, height, fps, slices;
};
const Row kRows[] = {
    {0, 1920, 1080, 60, 1}, {0, 1920, 1080, 60, 4}, {1, 1920, 1080, 60, 1},
    {0, 1280, 720, 60, 1},  {0, 3840, 2160, 30, 4}, {2, 1920, 1080, 60, 1},
};
constexpr std::uint32_t kScreenW = 1920, kScreenH = 1080;

double seconds_to_run() {
  const auto text = platform::env_var_exact("QB_SESSION_BENCH_SECONDS");
  const auto v = text ? platform::parse_decimal<std::uint32_t>(*text) : std::nullopt;
  return v && *v >= 5 ? *v : 30.0;
}

// The encoder alone: the same settings as the session's, fed composed pictures of the screen.
double encoder_alone_fps(const Row& row) {
  auto screen = std::make_shared<capture::sim::SimScreen>(capture::sim::SimScreenSettings{kScreenW, kScreenH, {}});
  auto cap = screen->open();
  auto device = encode::sim::make_gpu_device(0);
  encode::EncoderSettings s;
  s.width = row.width;
  s.height = row.height;
  s.fps_num = row.fps;
  s.bitrate = 15'000'000;
  s.slices = row.slices;
  s.codec = static_cast<encode::Codec>(row.codec);
  s.vbv_percent = 110;
  s.preset = 1;
  auto enc = encode::open_encoder_backend(encode::BackendKind::MfSoftware, *device, s);
  if (!enc) return 0;
  capture::CpuCompositor c(kScreenW, kScreenH, {}, row.width, row.height, capture::CscParams{80.0f, 1, false, false, false}, 1.0f);
  constexpr unsigned kPictures = 8;
  for (unsigned i = 0; i < kPictures; ++i) {
    auto tex = device->create_texture({row.width, row.height, encode::TextureFormat::Nv12}, {});
    auto f = (*cap)->next_frame();
    c.compose_frame(*(*f)->image, {(*tex)->cpu_pixels(), row.width, row.height, false});
    (void)(*enc)->register_input(i, *tex);
  }
  constexpr int kFrames = 120;
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < kFrames; ++n) {
    encode::EncodeRequest r;
    r.timestamp = static_cast<std::uint64_t>(n);
    benchmark::DoNotOptimize((*enc)->encode(static_cast<unsigned>(n) % kPictures, r));
  }
  return kFrames / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using quorblend::host::test::ReceiverProcess;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

void BM_session_delivered(benchmark::State& state) {
  const Row& row = kRows[state.range(0)];
  const double seconds = seconds_to_run();
  const char* names[] = {"h264", "hevc", "av1"};
  state.SetLabel(std::string(names[row.codec]) + " " + std::to_string(row.width) + "x" + std::to_string(row.height) +
                 "@" + std::to_string(row.fps) + " " + std::to_string(row.slices) + " slice(s)");
  const double alone = encoder_alone_fps(row);
  for (auto _ : state) {
    platform::ManualSteadyClock clock{std::chrono::seconds(1000)};
    host::sim::SimPc pc{clock};
    pc.cfg.media_encryption = true;
    host::AppEntry desktop;
    desktop.id = 1;
    desktop.title = "Escritorio";
    desktop.session_follows_app = false;
    pc.apps_by_id[1] = desktop;
    pc.permissions["client-1"] = host::Permissions{};
    pc.names["client-1"] = "Banco";
    auto screen = std::make_shared<capture::sim::SimScreen>(capture::sim::SimScreenSettings{kScreenW, kScreenH, {}});
    auto services = pc.services();
    services.media.run_video_thread = host::sim_video_thread(screen);
    services.media.run_audio_thread = {};
    host::test::SessionDriver driver(services);
    host::test::StreamAsk ask;
    ask.width = row.width;
    ask.height = row.height;
    ask.fps = row.fps;
    ask.slices = row.slices;
    ask.codec = row.codec;
    if (!driver.start()) {
      state.SkipWithError("the session runtime did not start");
      return;
    }
    driver.launch(host::test::client_launch(pc.apps_by_id[1], ask.width, ask.height, ask.fps));
    driver.service(300ms);
    if (!driver.negotiate(ask)) {
      state.SkipWithError("RTSP");
      return;
    }
    driver.service(200ms);
    driver.ping_audio();
    if (!driver.connect_control()) {
      state.SkipWithError("control connection");
      return;
    }
    const std::string out = "/tmp/qb-session-bench-" + std::to_string(::getpid()) + ".json";
    std::remove(out.c_str());
    const std::string& ping = driver.streams.video_ping_payload;
    const std::string command =
        "/usr/bin/python3 " QB_VIDEO_CLIENT_PY " --port " + std::to_string(driver.ports.video) + " --ping " +
        host::encode_hex_upper(std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size())) + " --key " +
        host::encode_hex_upper(host::test::SessionDriver::kKey) + " --codec " + names[row.codec] +
        " --capture-size " + std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + " --arrivals --loss 0 --seconds " +
        std::to_string(static_cast<int>(seconds)) + " --out " + out;
    ReceiverProcess receiver(command);
    if (!receiver.started()) {
      state.SkipWithError("no receiver");
      return;
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 60);
    while (!receiver.done() && std::chrono::steady_clock::now() < limit) {
      driver.service(5ms);
      for (const auto& line : receiver.take_lines()) {
        // A frame the receiver could not complete: the host repairs it as it would for a client.
        if (line.starts_with("LOST ")) {
          std::istringstream in(line.substr(5));
          std::uint32_t first = 0, last = 0;
          in >> first >> last;
          driver.invalidate_references(first, last);
        }
      }
    }
    driver.stop();
    // QB_SESSION_BENCH_LOGS=1: the host's own statistics lines of the run, to see which step is short.
    if (platform::env_var_exact("QB_SESSION_BENCH_LOGS") == std::optional<std::string>("1")) {
      for (const auto& line : driver.logs()) {
        if (line.find("fps reales") != std::string::npos || line.find("peor vuelta") != std::string::npos) {
          std::fprintf(stderr, "%s\n", line.c_str());
        }
      }
    }
    std::ifstream in(out);
    const auto r = nlohmann::json::parse(in, nullptr, false);
    std::remove(out.c_str());
    if (r.is_discarded() || r.contains("error") || !r.contains("arrivals")) {
      state.SkipWithError("no result from the receiver");
      return;
    }
    std::vector<double> arrival_s, age_ms;
    for (const auto& a : r["arrivals"]) {
      const auto counter = a[0].get<std::uint64_t>();
      const double when = a[1].get<double>();
      arrival_s.push_back(when);
      if (const auto presented = screen->present_time_of(counter)) {
        age_ms.push_back((when - static_cast<double>(*presented) / 1e9) * 1000.0);
      }
    }
    if (arrival_s.size() < 2) {
      state.SkipWithError("nothing decoded");
      return;
    }
    std::sort(arrival_s.begin(), arrival_s.end());
    const double from = arrival_s.front() + 3.0, to = arrival_s.back();
    const auto counted = std::count_if(arrival_s.begin(), arrival_s.end(), [&](double t) { return t >= from; });
    state.SetIterationTime(to - arrival_s.front());
    state.counters["fps"] = to > from ? static_cast<double>(counted) / (to - from) : 0.0;
    state.counters["asked_fps"] = row.fps;
    state.counters["encoder_alone_fps"] = alone;
    state.counters["capture_to_wire_p50_ms"] = percentile(age_ms, 0.50);
    state.counters["capture_to_wire_p99_ms"] = percentile(age_ms, 0.99);
    state.counters["lost"] = static_cast<double>(r["lost"].size());
  }
}
BENCHMARK(BM_session_delivered)->DenseRange(0, std::size(kRows) - 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
