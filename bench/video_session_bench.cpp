// A whole streaming session on the simulated PC, from the client's side: the session runtime with the
// real video thread (generated 1080p screen, CPU compositor, the simulated PC's encoder, packetiser,
// FEC, sealing, paced sender) against the independent client of the end-to-end tests on loopback
// (RTSP, Debian's libenet on the control port, and the Python receiver that opens the datagrams,
// decodes them with FFmpeg through PyAV and reads the frame counter from each picture).
//
// Each row asks for one stream (codec, size, frame rate, slices) and lets it run for 30 s
// (QB_SESSION_BENCH_SECONDS changes that). The figures of a row come from the receiver, over the run
// after its first 3 s:
// - fps: pictures decoded with a readable counter per second;
// - capture_to_wire p50/p99 (ms): from the present time the simulated screen stamped on the image
//   (its counter says which) to the moment its frame's last datagram reached the receiver's socket
//   (the kernel's stamp; `unstamped` counts datagrams that came without one), both on the machine's
//   monotonic clock;
// - host_p50/p99 (ms): the same less the encoder's own time on that frame (its encode call, which the
//   session's encoder is wrapped to time, matched by the frame index the receiver reads);
// - gap_p1 .. gap_p99 (ms) and gap_spread_ms (p99 − p1): the time between the last datagrams of
//   consecutive frames, printed as a distribution too; gap_less_encoder_spread_ms is the spread of the
//   same gaps less the change of the encoder's own time from the frame before (what the host adds);
// - lost and undecodable: frames the receiver could not complete, and frames its decoder refused;
// - cpu_ms_per_frame: this process's CPU (every thread: the session runtime, the video thread, its
//   stages and the sender, and the bench's own client side, which is ENet and a 5 ms service loop)
//   over the frames the encoder was given in that time.
// Beside them, the anchor: the simulated PC's encoder by itself on the same stream settings, each frame
// the screen's next picture composed as the session composes it and then encoded, back to back in this
// process, half of the frames right before the session and half right after it (so both sides share
// the same minutes of a shared machine), on a thread named like the host's media threads (so
// bench/session_bench_media_rt.sh raises it too): `encoder_alone_fps` and
// `encoder_alone_cpu_ms_per_frame`, each half timed after its first second (its rate control settles
// from the first picture), over as many frames in all as the session row counted at the asked rate;
// `cpu_ratio` is the session's CPU per frame over the encoder's alone.
// QB_SESSION_BENCH_LOGS=1 prints the host's own statistics lines of each run to stderr;
// QB_SESSION_BENCH_FRAMES=FILE writes each decoded frame's figures to FILE (CSV; -1 where unknown).
// Where the gaps' spread comes from, per frame: encode_p1/p99 (the encoder's own time),
// capture_to_encoded (the tick, composing, the wait for the stage and the encoder, up to the encode
// call's return), encoded_to_wire (packetising, FEC, sealing, the hand-off and the paced sending, up
// to the last datagram), encoded_gap_spread (p99 − p1 of the gaps between the encode calls' returns) and
// gap_after_encoder_spread (that of the gaps less the change in those returns: what the work after the
// encoder adds); host_unqueued_p50/p99 is host_p50/p99 over the frames whose picture was taken after
// the encoder had returned the frame before (so they never waited for it), host_unqueued_share their share.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/decimal.hpp"
#include "platform/environment.hpp"
#include "platform/threads.hpp"
#include "stream_capture/compose.hpp"
#include "stream_encode/encoder_choice.hpp"
#include "stream_encode/sim/control.hpp"
#include "core/hex.hpp"
#include "stream_host/media/sim_video.hpp"
#include "stream_host_sim/sim_pc.hpp"
#include "support/gamestream_session_driver.hpp"
#include "support/port_loss.hpp"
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

double process_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Alone {
  double fps = 0, cpu_ms_per_frame = 0;
  double wall_s = 0, cpu_s = 0;
  std::size_t frames = 0;
};

// The encoder alone: the same settings as the session's, each frame the screen's next picture composed
// and encoded; its first second is left out, then `frames` are timed. Runs on a thread of its own named
// like the host's media threads, which the real-time script raises as it raises theirs.
Alone encoder_alone(const Row& row, std::size_t frames) {
  Alone out;
  std::thread worker([&] {
    platform::set_current_thread_name("quorblend-video-ancla");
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
    if (!enc) return;
    capture::CpuCompositor c(kScreenW, kScreenH, {}, row.width, row.height, capture::CscParams{80.0f, 1, false, false, false}, 1.0f);
    constexpr unsigned kPictures = 8;
    std::vector<std::shared_ptr<encode::Texture>> textures;
    for (unsigned i = 0; i < kPictures; ++i) {
      textures.push_back(*device->create_texture({row.width, row.height, encode::TextureFormat::Nv12}, {}));
      (void)(*enc)->register_input(i, textures.back());
    }
    const std::size_t first_second = row.fps;
    std::chrono::steady_clock::time_point start;
    double cpu0 = 0;
    for (std::size_t n = 0; n < first_second + frames; ++n) {
      if (n == first_second) {
        start = std::chrono::steady_clock::now();
        cpu0 = process_cpu_s();
      }
      const auto slot = static_cast<unsigned>(n % kPictures);
      auto f = (*cap)->next_frame();
      c.compose_frame(*(*f)->image, {textures[slot]->cpu_pixels(), row.width, row.height, false});
      encode::EncodeRequest r;
      r.timestamp = n;
      benchmark::DoNotOptimize((*enc)->encode(slot, r));
    }
    out.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.cpu_s = process_cpu_s() - cpu0;
    out.frames = frames;
  });
  worker.join();
  return out;
}

// Two halves of the anchor (before and after the session) as one.
Alone combined(const Alone& a, const Alone& b) {
  Alone out;
  out.frames = a.frames + b.frames;
  out.wall_s = a.wall_s + b.wall_s;
  out.cpu_s = a.cpu_s + b.cpu_s;
  const double n = static_cast<double>(std::max<std::size_t>(out.frames, 1));
  out.fps = out.wall_s > 0 ? n / out.wall_s : 0;
  out.cpu_ms_per_frame = out.cpu_s * 1000.0 / n;
  return out;
}

// What the session's encoder spent on each frame: its encode calls, by the frame's timestamp (the frame
// index the frame carries).
struct EncodeTimes {
  std::mutex mutex;
  std::map<std::uint64_t, double> ms;
  // When each encode call returned, in seconds of the monotonic clock (the receiver's stamps are on it).
  std::map<std::uint64_t, double> done_s;
  std::atomic<std::uint64_t> calls{0};
};

// The simulated PC's own encoder, each encode call timed. It stands in the hardware transform's place in
// the order (the PC has none), and names the software one as its kind, so the session runs as without it.
class TimedEncoder final : public encode::VideoEncoder {
 public:
  TimedEncoder(std::unique_ptr<encode::VideoEncoder> inner, std::shared_ptr<EncodeTimes> times)
      : inner_(std::move(inner)), times_(std::move(times)) {}
  encode::BackendKind kind() const override { return inner_->kind(); }
  const encode::EncoderCaps& caps() const override { return inner_->caps(); }
  const encode::EncoderSettings& settings() const override { return inner_->settings(); }
  encode::EncodeResult<void> register_input(unsigned i, std::shared_ptr<encode::Texture> t) override {
    return inner_->register_input(i, std::move(t));
  }
  encode::EncodeResult<encode::EncodedFrame> encode(unsigned i, const encode::EncodeRequest& r) override {
    const auto start = std::chrono::steady_clock::now();
    auto f = inner_->encode(i, r);
    const auto end = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(end - start).count();
    times_->calls.fetch_add(1, std::memory_order_relaxed);
    if (f) {
      std::lock_guard lock(times_->mutex);
      times_->ms[f->timestamp] = ms;
      times_->done_s[f->timestamp] = std::chrono::duration<double>(end.time_since_epoch()).count();
    }
    return f;
  }
  encode::EncodeResult<void> set_bitrate(std::uint32_t b) override { return inner_->set_bitrate(b); }
  encode::EncodeResult<void> set_frame_rate(std::uint32_t n, std::uint32_t d) override {
    return inner_->set_frame_rate(n, d);
  }
  encode::EncodeResult<void> set_rate_control(std::uint32_t v, std::uint32_t a, std::uint8_t q) override {
    return inner_->set_rate_control(v, a, q);
  }
  const std::string& last_error_detail() const override { return inner_->last_error_detail(); }
  std::string describe() const override { return inner_->describe(); }
  encode::EncodeResult<void> invalidate_ref_frames(std::uint64_t first, std::uint64_t last) override {
    return inner_->invalidate_ref_frames(first, last);
  }

 private:
  std::unique_ptr<encode::VideoEncoder> inner_;
  std::shared_ptr<EncodeTimes> times_;
};

using quorblend::host::test::ReceiverProcess;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

// The simulated PC of a bench session: a desktop to launch, a paired client, the generated screen.
struct BenchPc {
  platform::ManualSteadyClock clock{std::chrono::seconds(1000)};
  host::sim::SimPc pc{clock};
  std::shared_ptr<capture::sim::SimScreen> screen =
      std::make_shared<capture::sim::SimScreen>(capture::sim::SimScreenSettings{kScreenW, kScreenH, {}});
  BenchPc() {
    pc.cfg.media_encryption = true;
    host::AppEntry desktop;
    desktop.id = 1;
    desktop.title = "Escritorio";
    desktop.session_follows_app = false;
    pc.apps_by_id[1] = desktop;
    pc.permissions["client-1"] = host::Permissions{};
    pc.names["client-1"] = "Banco";
  }
  host::SessionServices services() {
    auto s = pc.services();
    s.media.run_video_thread = host::sim_video_thread(screen);
    s.media.run_audio_thread = {};
    return s;
  }
};

// Starts the runtime and opens the stream the client asks for: launch, RTSP, the audio ping and the
// control connection. The step that failed, or null.
const char* open_stream(BenchPc& bench_pc, host::test::SessionDriver& driver, const host::test::StreamAsk& ask) {
  if (!driver.start()) return "the session runtime did not start";
  driver.launch(host::test::client_launch(bench_pc.pc.apps_by_id[1], ask.width, ask.height, ask.fps));
  driver.service(300ms);
  if (!driver.negotiate(ask)) return "RTSP";
  driver.service(200ms);
  driver.ping_audio();
  if (!driver.connect_control()) return "control connection";
  return nullptr;
}

// The receiver's command line for the session's video port, ping payload and key.
std::string receiver_command(const host::test::SessionDriver& driver, const std::string& rest) {
  const std::string& ping = driver.streams.video_ping_payload;
  return "/usr/bin/python3 " QB_VIDEO_CLIENT_PY " --port " + std::to_string(driver.ports.video) + " --ping " +
         host::encode_hex_upper(std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size())) + " --key " +
         host::encode_hex_upper(host::test::SessionDriver::kKey) + " " + rest;
}

void BM_session_delivered(benchmark::State& state) {
  const Row& row = kRows[state.range(0)];
  const double seconds = seconds_to_run();
  const char* names[] = {"h264", "hevc", "av1"};
  state.SetLabel(std::string(names[row.codec]) + " " + std::to_string(row.width) + "x" + std::to_string(row.height) +
                 "@" + std::to_string(row.fps) + " " + std::to_string(row.slices) + " slice(s)");
  for (auto _ : state) {
    auto times = std::make_shared<EncodeTimes>();
    encode::sim::set_backend(encode::BackendKind::MfHardware,
                             [times](encode::GpuDevice& device, const encode::EncoderSettings& s)
                                 -> encode::EncodeResult<std::unique_ptr<encode::VideoEncoder>> {
                               auto inner = encode::open_encoder_backend(encode::BackendKind::MfSoftware, device, s);
                               if (!inner) return std::unexpected(inner.error());
                               return std::make_unique<TimedEncoder>(std::move(*inner), times);
                             });
    struct Restore {
      ~Restore() { encode::sim::set_backend(encode::BackendKind::MfHardware, {}); }
    } restore;
    // The first half of the anchor, just before the session: as many frames as half the counted time
    // holds at the asked rate.
    const std::size_t half = static_cast<std::size_t>(std::max(seconds - 3.0, 1.0) * row.fps / 2);
    const Alone alone_before = encoder_alone(row, half);
    BenchPc bench_pc;
    auto& screen = bench_pc.screen;
    host::test::SessionDriver driver(bench_pc.services());
    host::test::StreamAsk ask;
    ask.width = row.width;
    ask.height = row.height;
    ask.fps = row.fps;
    ask.slices = row.slices;
    ask.codec = row.codec;
    if (const char* error = open_stream(bench_pc, driver, ask)) {
      state.SkipWithError(error);
      return;
    }
    const std::string out = "/tmp/qb-session-bench-" + std::to_string(::getpid()) + ".json";
    std::remove(out.c_str());
    const std::string command =
        receiver_command(driver, std::string("--codec ") + names[row.codec] + " --capture-size " +
                                     std::to_string(kScreenW) + "x" + std::to_string(kScreenH) +
                                     " --arrivals --loss 0 --seconds " + std::to_string(static_cast<int>(seconds)) +
                                     " --out " + out);
    ReceiverProcess receiver(command);
    if (!receiver.started()) {
      state.SkipWithError("no receiver");
      return;
    }
    const auto began = std::chrono::steady_clock::now();
    const auto limit = began + std::chrono::duration<double>(seconds + 60);
    // The CPU and the encoder's calls from 3 s in until a second before the receiver's end.
    std::optional<std::pair<double, std::uint64_t>> cpu_from, cpu_to;
    while (!receiver.done() && std::chrono::steady_clock::now() < limit) {
      driver.service(5ms);
      const double in_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      if (!cpu_from && in_s >= 3.0) cpu_from.emplace(process_cpu_s(), times->calls.load());
      if (in_s < seconds - 1.0) cpu_to.emplace(process_cpu_s(), times->calls.load());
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
    struct Arrival {
      double when = 0, age_ms = -1, encode_ms = -1, encode_done = -1;
      std::uint64_t frame = 0;
    };
    std::vector<Arrival> arrivals;
    {
      std::lock_guard lock(times->mutex);
      for (const auto& a : r["arrivals"]) {
        Arrival x;
        x.when = a[1].get<double>();
        x.frame = a[2].get<std::uint64_t>();
        if (const auto presented = screen->present_time_of(a[0].get<std::uint64_t>())) {
          x.age_ms = (x.when - static_cast<double>(*presented) / 1e9) * 1000.0;
        }
        if (const auto e = times->ms.find(x.frame); e != times->ms.end()) x.encode_ms = e->second;
        if (const auto e = times->done_s.find(x.frame); e != times->done_s.end()) x.encode_done = e->second;
        arrivals.push_back(x);
      }
    }
    if (arrivals.size() < 2) {
      state.SkipWithError("nothing decoded");
      return;
    }
    std::sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.frame < b.frame; });
    const double first_s = std::min_element(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) {
                             return a.when < b.when;
                           })->when;
    const double last_s = std::max_element(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) {
                            return a.when < b.when;
                          })->when;
    const double from = first_s + 3.0;
    std::vector<double> age_ms, host_ms, gap_ms, host_gap_ms, done_gap_ms, done_to_wire_ms, to_encoded_ms, encode_ms,
        unqueued_host_ms, after_encoder_gap_ms;
    std::size_t counted = 0;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
      const Arrival& a = arrivals[i];
      if (a.when < from) continue;
      ++counted;
      if (a.age_ms >= 0) age_ms.push_back(a.age_ms);
      if (a.age_ms >= 0 && a.encode_ms >= 0) host_ms.push_back(a.age_ms - a.encode_ms);
      if (a.encode_ms >= 0) encode_ms.push_back(a.encode_ms);
      // A frame whose picture was taken after the encoder had returned the frame before cannot have waited
      // for the encoder: its host time is the host's own work alone.
      if (i > 0 && a.age_ms >= 0 && a.encode_ms >= 0 && arrivals[i - 1].frame + 1 == a.frame &&
          arrivals[i - 1].encode_done >= 0 && arrivals[i - 1].encode_done < a.when - a.age_ms / 1000.0) {
        unqueued_host_ms.push_back(a.age_ms - a.encode_ms);
      }
      if (a.encode_done >= 0) {
        done_to_wire_ms.push_back((a.when - a.encode_done) * 1000.0);
        if (a.age_ms >= 0) to_encoded_ms.push_back(a.age_ms - done_to_wire_ms.back());
      }
      if (i > 0 && arrivals[i - 1].frame + 1 == a.frame) {
        const Arrival& before = arrivals[i - 1];
        gap_ms.push_back((a.when - before.when) * 1000.0);
        // The same gap without what the encoder's time changed from one frame to the next.
        if (a.encode_ms >= 0 && before.encode_ms >= 0) {
          host_gap_ms.push_back(gap_ms.back() - (a.encode_ms - before.encode_ms));
        }
        if (a.encode_done >= 0 && before.encode_done >= 0) {
          done_gap_ms.push_back((a.encode_done - before.encode_done) * 1000.0);
          after_encoder_gap_ms.push_back(gap_ms.back() - done_gap_ms.back());
        }
      }
    }
    if (const auto path = platform::env_var_exact("QB_SESSION_BENCH_FRAMES")) {
      if (FILE* d = std::fopen(path->c_str(), "w")) {
        std::fprintf(d, "frame,last_datagram_s,encode_returned_s,encode_ms,capture_to_wire_ms\n");
        for (const Arrival& a : arrivals) {
          std::fprintf(d, "%llu,%.6f,%.6f,%.3f,%.3f\n", static_cast<unsigned long long>(a.frame), a.when, a.encode_done,
                       a.encode_ms, a.age_ms);
        }
        std::fclose(d);
      }
    }
    const Alone alone = combined(alone_before, encoder_alone(row, counted > half ? counted - half : 1));
    state.SetIterationTime(last_s - first_s);
    state.counters["fps"] = last_s > from ? static_cast<double>(counted) / (last_s - from) : 0.0;
    state.counters["asked_fps"] = row.fps;
    state.counters["encoder_alone_fps"] = alone.fps;
    state.counters["capture_to_wire_p50_ms"] = percentile(age_ms, 0.50);
    state.counters["capture_to_wire_p99_ms"] = percentile(age_ms, 0.99);
    state.counters["host_p50_ms"] = percentile(host_ms, 0.50);
    state.counters["host_p99_ms"] = percentile(host_ms, 0.99);
    state.counters["gap_p1_ms"] = percentile(gap_ms, 0.01);
    state.counters["gap_p50_ms"] = percentile(gap_ms, 0.50);
    state.counters["gap_p99_ms"] = percentile(gap_ms, 0.99);
    state.counters["gap_spread_ms"] = percentile(gap_ms, 0.99) - percentile(gap_ms, 0.01);
    state.counters["gap_less_encoder_spread_ms"] = percentile(host_gap_ms, 0.99) - percentile(host_gap_ms, 0.01);
    if (cpu_from && cpu_to && cpu_to->second > cpu_from->second) {
      const double per_frame =
          (cpu_to->first - cpu_from->first) * 1000.0 / static_cast<double>(cpu_to->second - cpu_from->second);
      state.counters["cpu_ms_per_frame"] = per_frame;
      state.counters["encoder_alone_cpu_ms_per_frame"] = alone.cpu_ms_per_frame;
      state.counters["cpu_ratio"] = alone.cpu_ms_per_frame > 0 ? per_frame / alone.cpu_ms_per_frame : 0.0;
    }
    state.counters["lost"] = static_cast<double>(r["lost"].size());
    state.counters["undecodable"] = r.value("undecodable", 0);
    // Datagrams whose arrival is the receiver's own receive time, not the kernel's stamp (should be 0).
    state.counters["unstamped"] = r.value("unstamped", -1.0);
    // Where the gaps' spread comes from: the instants the encoder returned (the tick, composing, the
    // queue and the encoder itself), and what follows it up to the last datagram (packetising, FEC,
    // sealing, the hand-off and the paced sending).
    state.counters["encode_p1_ms"] = percentile(encode_ms, 0.01);
    state.counters["encode_p99_ms"] = percentile(encode_ms, 0.99);
    state.counters["encoded_gap_spread_ms"] = percentile(done_gap_ms, 0.99) - percentile(done_gap_ms, 0.01);
    // The same gaps less the change in the instants the encoder returned: what the work after the encoder
    // (packetising to the paced sending) adds to the spread.
    state.counters["gap_after_encoder_spread_ms"] = percentile(after_encoder_gap_ms, 0.99) - percentile(after_encoder_gap_ms, 0.01);
    state.counters["host_unqueued_p50_ms"] = percentile(unqueued_host_ms, 0.50);
    state.counters["host_unqueued_p99_ms"] = percentile(unqueued_host_ms, 0.99);
    state.counters["host_unqueued_share"] =
        host_ms.empty() ? 0.0 : static_cast<double>(unqueued_host_ms.size()) / static_cast<double>(host_ms.size());
    state.counters["encoded_to_wire_p1_ms"] = percentile(done_to_wire_ms, 0.01);
    state.counters["encoded_to_wire_p50_ms"] = percentile(done_to_wire_ms, 0.50);
    state.counters["encoded_to_wire_p99_ms"] = percentile(done_to_wire_ms, 0.99);
    state.counters["capture_to_encoded_p50_ms"] = percentile(to_encoded_ms, 0.50);
    state.counters["capture_to_encoded_p99_ms"] = percentile(to_encoded_ms, 0.99);
    // The distribution of the gaps, in 0.5 ms bins around the frame interval.
    std::fprintf(stderr, "%s %ux%u@%u: gaps between the last datagrams of consecutive frames (%zu):\n",
                 names[row.codec], row.width, row.height, row.fps, gap_ms.size());
    std::map<int, std::size_t> bins;
    for (const double g : gap_ms) bins[static_cast<int>(std::floor(g * 2.0))]++;
    for (const auto& [bin, n] : bins) {
      std::fprintf(stderr, "  %5.1f-%5.1f ms %6zu %s\n", bin / 2.0, bin / 2.0 + 0.5, n,
                   std::string(std::min<std::size_t>(60, (n * 60 + gap_ms.size() - 1) / gap_ms.size()), '#').c_str());
    }
    for (const double p : {0.01, 0.05, 0.25, 0.50, 0.75, 0.95, 0.99}) {
      std::fprintf(stderr, "  p%-2d %.2f ms\n", static_cast<int>(p * 100), percentile(gap_ms, p));
    }
  }
}
BENCHMARK(BM_session_delivered)->DenseRange(0, std::size(kRows) - 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The same stream (H.264 1080p60 at 20 Mb/s) over a lossy link: nftables drops the host's video
// datagrams in the kernel (the bench runs in a network namespace of its own, bench/session_bench_media_rt.sh),
// at random or in bursts of datagrams in a row. The receiver keeps one reference picture and asks for a key
// frame (on the control stream) after every frame it cannot rebuild, as clients do. Figures over the run
// after its first 3 s: delivered fps; key frames a minute after the first; the repair share the frames'
// first blocks announce (mean and highest, blocks of 10 or more data datagrams); Mb/s on the wire (what
// reached the receiver and what the link dropped, IP and UDP headers left out); frames lost; and how long a
// key frame took to answer, from the moment the receiver gave a frame up to its key frame's last datagram.
struct LossRow {
  const char* name;
  unsigned random_percent;
  unsigned burst_length;  // datagrams in a row, about every 2 s
};
const LossRow kLossRows[] = {
    {"no loss", 0, 0}, {"2 % at random", 2, 0}, {"5 % at random", 5, 0}, {"10 % at random", 10, 0},
    {"20 in a row every 2 s", 0, 20},
};

void BM_session_under_loss(benchmark::State& state) {
  const LossRow& row = kLossRows[state.range(0)];
  const double seconds = seconds_to_run();
  state.SetLabel(std::string("h264 1920x1080@60 20 Mb/s, ") + row.name);
  if (!host::test::PortLoss::private_namespace() || !host::test::PortLoss::bring_up_loopback()) {
    state.SkipWithError("needs a network namespace of its own (bench/session_bench_media_rt.sh)");
    return;
  }
  for (auto _ : state) {
    BenchPc bench_pc;
    host::test::SessionDriver driver(bench_pc.services());
    host::test::StreamAsk ask;
    if (const char* error = open_stream(bench_pc, driver, ask)) {
      state.SkipWithError(error);
      return;
    }
    host::test::PortLoss link(driver.ports.video);
    // 20 Mb/s in sealed datagrams of 1024 bytes and their 32-byte seal: about 2400 a second.
    const unsigned every = 2 * ask.bitrate_kbps * 1000 / 8 / 1056;
    if (!link.ready() || !link.set(row.random_percent, row.burst_length, every)) {
      state.SkipWithError("nftables could not make its rules");
      return;
    }
    const std::string out = "/tmp/qb-session-loss-bench-" + std::to_string(::getpid()) + ".json";
    std::remove(out.c_str());
    ReceiverProcess receiver(receiver_command(
        driver, "--arrivals --loss 0 --seconds " + std::to_string(static_cast<int>(seconds)) + " --out " + out));
    if (!receiver.started()) {
      state.SkipWithError("no receiver");
      return;
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 60);
    std::size_t requests = 0;
    while (!receiver.done() && std::chrono::steady_clock::now() < limit) {
      driver.service(5ms);
      for (const auto& line : receiver.take_lines()) {
        if (line.starts_with("LOST ")) {
          ++requests;
          driver.request_keyframe();
        }
      }
    }
    driver.stop();
    const std::uint64_t dropped = link.dropped(), dropped_bytes = link.dropped_bytes();
    std::size_t share_changes = 0;
    for (const auto& line : driver.logs()) {
      if (line.starts_with("vídeo: reparación ")) {
        ++share_changes;
        if (platform::env_var_exact("QB_SESSION_BENCH_LOGS") == std::optional<std::string>("1")) {
          std::fprintf(stderr, "%s\n", line.c_str());
        }
      }
    }
    std::ifstream in(out);
    const auto r = nlohmann::json::parse(in, nullptr, false);
    std::remove(out.c_str());
    if (r.is_discarded() || r.contains("error") || !r.contains("arrivals") || r["arrivals"].size() < 2) {
      state.SkipWithError("no result from the receiver");
      return;
    }
    double first_s = 1e300, last_s = 0;
    for (const auto& a : r["arrivals"]) {
      first_s = std::min(first_s, a[1].get<double>());
      last_s = std::max(last_s, a[1].get<double>());
    }
    const double from = first_s + 3.0;
    std::size_t counted = 0;
    for (const auto& a : r["arrivals"]) counted += a[1].get<double>() >= from ? 1 : 0;
    double pct_sum = 0, pct_max = 0;
    std::size_t blocks = 0;
    for (const auto& [index, block] : r["fec_blocks"].items()) {
      if (block[0].get<std::uint32_t>() < 10) continue;
      pct_sum += block[1].get<double>();
      pct_max = std::max(pct_max, block[1].get<double>());
      ++blocks;
    }
    std::vector<double> answer_ms;
    std::size_t unanswered = 0;
    for (const auto& repair : r["repairs"]) {
      if (!repair.contains("key_arrived") || repair["key_arrived"].is_null()) {
        ++unanswered;
        continue;
      }
      answer_ms.push_back((repair["key_arrived"].get<double>() - repair["at"].get<double>()) * 1000.0);
    }
    const double run_s = last_s - first_s;
    state.SetIterationTime(run_s);
    state.counters["fps"] = last_s > from ? static_cast<double>(counted) / (last_s - from) : 0.0;
    const double keys_after_first = std::max(0.0, static_cast<double>(r["keyframes"].size()) - 1.0);
    state.counters["key_frames_a_minute"] = run_s > 0 ? keys_after_first * 60.0 / run_s : 0.0;
    state.counters["share_mean_pct"] = blocks ? pct_sum / static_cast<double>(blocks) : 0.0;
    state.counters["share_max_pct"] = pct_max;
    state.counters["share_changes"] = static_cast<double>(share_changes);
    // The nftables counters take the IP and UDP headers (28 bytes) with each datagram.
    const double wire_bytes = r.value("received_bytes", 0.0) + static_cast<double>(dropped_bytes) - 28.0 * static_cast<double>(dropped);
    state.counters["wire_mbps"] = run_s > 0 ? wire_bytes * 8 / run_s / 1e6 : 0.0;
    state.counters["datagrams_dropped"] = static_cast<double>(dropped);
    state.counters["drop_share_pct"] =
        100.0 * static_cast<double>(dropped) / std::max(1.0, static_cast<double>(dropped) + r["received"].get<double>());
    state.counters["frames_lost"] = static_cast<double>(r["lost"].size());
    state.counters["key_frame_requests"] = static_cast<double>(requests);
    state.counters["repairs"] = static_cast<double>(r["repairs"].size());
    state.counters["repairs_unanswered"] = static_cast<double>(unanswered);
    state.counters["answer_p50_ms"] = percentile(answer_ms, 0.5);
    state.counters["answer_max_ms"] = answer_ms.empty() ? 0.0 : *std::max_element(answer_ms.begin(), answer_ms.end());
    state.counters["undecodable"] = r.value("undecodable", 0);
  }
}
BENCHMARK(BM_session_under_loss)->DenseRange(0, std::size(kLossRows) - 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
