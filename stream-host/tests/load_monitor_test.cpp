/*
 * Runs the GPU load monitor against scripted counters, a manual clock and canned process readings,
 * then checks the figures it publishes and the Spanish summary lines it sends. run_scripted puts
 * these into LoadMonitorOptions and calls run_load_monitor on the test's own thread; the end of
 * the script sets the shared stop flag, which lets that call return. Name parsing, rounding,
 * summing and CPU arithmetic are also tested directly, without the loop. The Windows test opens
 * the system's counters, while the pipeline test for other platforms uses threads and follows a
 * simulated load through to the encoder's log lines.
 */
#include <gtest/gtest.h>

#include <deque>

#include "platform/process.hpp"
#include "core/channel.hpp"
#include "stream_host/pc/load_monitor.hpp"

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;

std::string instance(std::uint32_t pid) { return "pid_" + std::to_string(pid) + "_luid_0x0_0x1_phys_0_eng_0_engtype_3D"; }

// Counters that give one scripted round per collection (after the priming one), and stop the
// monitor once the script is used up.
struct ScriptedCounters final : LoadCounters {
  struct Round {
    bool fails = false;
    std::vector<CounterInstance> gpu3d, encode, process_memory, adapter_memory;
  };
  std::deque<Round> rounds;
  Round current;
  // Setting this by hand makes the first collect() deliver a round at once, which the test that
  // calls read_load directly relies on.
  bool primed = false;
  // Dereferenced only when the script has run out, so it may stay null if a test collects no more
  // often than it has rounds.
  VideoControl* video = nullptr;
  platform::ManualSteadyClock* clock = nullptr;

  bool collect() override {
    if (!primed) return primed = true;
    if (rounds.empty()) {
      // run_scripted gives the monitor no other way to end, so without this flag the loop would go
      // on collecting failures.
      video->stop = true;
      return false;
    }
    current = std::move(rounds.front());
    rounds.pop_front();
    return !current.fails;
  }
  std::vector<CounterInstance> read_counter_array(LoadCounterKind kind) override {
    switch (kind) {
      case LoadCounterKind::Gpu3d: return current.gpu3d;
      case LoadCounterKind::VideoEncode: return current.encode;
      case LoadCounterKind::ProcessMemory: return current.process_memory;
      case LoadCounterKind::AdapterMemory: return current.adapter_memory;
    }
    return {};
  }
};

ScriptedCounters::Round others_at(double others, double own = 0) {
  ScriptedCounters::Round r;
  r.gpu3d = {{instance(77), others}, {instance(platform::current_process_id()), own}};
  return r;
}

struct MonitorRun {
  std::vector<std::string> logs;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> samples;  // (others, own) after each sleep
};

MonitorRun run_scripted(std::deque<ScriptedCounters::Round> rounds, std::uint64_t bytes_per_period = 0,
                        std::deque<ProcessTimesReading> process_times = {}) {
  auto video = std::make_shared<VideoControl>();
  platform::ManualSteadyClock clock;
  auto [tx, rx] = make_channel<SessionEvent>();
  MonitorRun run;
  LoadMonitorOptions o;
  o.clock = &clock;
  std::uint32_t seen = 0;
  o.sleep = [&](std::chrono::milliseconds d) {
    // The sleep doubles as the probe. seq starts at 0, so nothing is recorded before the first
    // published sample, and a sleep without a new sample adds no entry.
    if (video->load.seq != seen) {
      seen = video->load.seq;
      run.samples.emplace_back(video->load.others_3d_tenths.load(), video->load.own_3d_tenths.load());
    }
    // Time moves only here, in step with the byte count, so a round lasts exactly one period and
    // the rates in the summary come out exact.
    clock.advance(d);
    video->bytes_on_wire += bytes_per_period;
  };
  std::deque<ProcessTimesReading> times = std::move(process_times);
  o.process_times = [&]() -> std::optional<ProcessTimesReading> {
    if (times.empty()) return std::nullopt;
    auto t = times.front();
    times.pop_front();
    return t;
  };
  // Only pid 78 has a path, so a summary can show both forms: the bare file name juego.exe, and
  // "pid 77" for a process whose path can't be had.
  o.image_path = [](std::uint32_t pid) -> std::optional<std::string> {
    if (pid == 78) return std::string("C:\\Games\\juego.exe");
    return std::nullopt;
  };
  o.open_counters = [&]() -> std::unique_ptr<LoadCounters> {
    auto c = std::make_unique<ScriptedCounters>();
    // Moves the script out, so only the first call of this factory has rounds to give.
    c->rounds = std::move(rounds);
    c->video = video.get();
    return c;
  };
  run_load_monitor(std::move(tx), video, o);
  while (auto e = rx.try_receive()) {
    if (auto* log = std::get_if<session_event::Log>(&*e)) run.logs.push_back(log->text);
  }
  return run;
}

TEST(LoadMonitor, instance_names_and_rounding) {
  // The id ends at the next underscore or at the end of the name. A leading plus is accepted, a
  // minus is not. 4294967295 is the largest 32-bit value and passes; 99999999999 overflows and
  // gives no id instead of a wrapped one.
  const std::pair<const char*, std::optional<std::uint32_t>> names[] = {
      {"pid_1234_luid_0x0_engtype_3D", 1234u}, {"pid_+7_luid", 7u},      {"pid_7", 7u},
      {"pid_-7_luid", std::nullopt},           {"pid_99999999999_x", std::nullopt},
      {"pid_4294967295_x", 4294967295u},       {"pid__x", std::nullopt}, {"pid_+_x", std::nullopt},
      {"pid_12a_x", std::nullopt},             {"luid_0x0_phys_0", std::nullopt},
  };
  for (const auto& [name, pid] : names) EXPECT_EQ(instance_process_id(name), pid) << name;
  // 12.25 % is 122.5 tenths and becomes 123, so a half goes up and not to the even 122; 12.24 % is
  // 122.4 and goes down. A negative reading is clamped to 0.
  const std::pair<double, std::uint32_t> tenths[] = {{12.25, 123}, {12.24, 122}, {0.04, 0}, {-3, 0}, {100, 1000}};
  for (const auto& [percent, want] : tenths) EXPECT_EQ(load_tenths(percent), want) << percent;
}

TEST(LoadMonitor, sums_caps_and_the_top_list) {
  const std::uint32_t own = platform::current_process_id();
  // Other processes' ids are taken above our own, so none of them can be ours (Wine's ids are small).
  const auto other = [own](std::uint32_t n) { return own + n; };
  ScriptedCounters c;
  c.primed = true;
  ScriptedCounters::Round r;
  // The others add up to 5 + 2 + 3 + 3 + 9 + 0.99 + 1 = 23.99; the 50 of the instance without a
  // pid is left out. other(10) appears twice, and its 2 and 3 are joined before the ranking.
  r.gpu3d = {{instance(own), 70}, {instance(own), 60},  // 130 capped at 100
             {instance(other(20)), 5},   {instance(other(10)), 2},  {instance(other(10)), 3}, {instance(other(30)), 3},
             {instance(other(40)), 9},   {instance(other(50)), 0.99}, {"luid_no_pid", 50}, {instance(other(60)), 1.0}};
  // The encoder and process memory figures are ours alone, so the other process's 40 % and 1e9
  // bytes must not show up. Adapter memory is summed instead: 1024 + 512 = 1536 MiB.
  r.encode = {{instance(own), 12.5}, {instance(other(20)), 40}};
  r.process_memory = {{instance(own), 512.0 * 1024 * 1024}, {instance(other(20)), 1e9}};
  r.adapter_memory = {{"luid_0x0_phys_0", 1024.0 * 1024 * 1024}, {"luid_0x1_phys_0", 512.0 * 1024 * 1024}};
  c.rounds.push_back(r);
  ASSERT_TRUE(c.collect());
  const LoadReading got = read_load(c, own);
  EXPECT_EQ(got.own_3d, 100.0);
  EXPECT_NEAR(got.others_3d, 23.99, 1e-9);
  EXPECT_EQ(got.own_encode, 12.5);
  EXPECT_EQ(got.own_video_mib, 512.0);
  EXPECT_EQ(got.adapter_video_mib, 1536.0);
  // 40 at 9 %, then 10 and 20 at 5 % (lower id first); 30 at 3 % and 60 at 1 % do not fit in three.
  ASSERT_EQ(got.top.size(), 3u);
  EXPECT_EQ(got.top[0].first, other(40));
  EXPECT_EQ(got.top[1].first, other(10));
  EXPECT_EQ(got.top[2].first, other(20));
}

TEST(LoadMonitor, publishes_samples_and_summarises_every_fifth_with_the_window_peak) {
  // Five rounds complete a window. The sixth starts the next one and must publish its sample
  // without a second summary.
  std::deque<ScriptedCounters::Round> rounds = {others_at(40, 12.25), others_at(60), others_at(60, 1), others_at(20),
                                                others_at(10, 3),     others_at(0.5)};
  // Ids that are not multiples of four can never be ours on Windows.
  rounds[1].gpu3d.push_back({instance(89), 0.99});  // counted in the load, not in the list
  // This round now holds 60 + 0.99 + 30 = 90.99 %, published as 910 tenths. It is the peak of the
  // window, so its processes are the ones the summary names.
  rounds[1].gpu3d.push_back({instance(78), 30});
  // 5 s of our CPU in the 10 s of the window; the system busy for 30 of 50 units.
  const ProcessTimesReading start{0, 0, 0, 0, 90, 4096};
  // Times are in units of 100 ns, so 50'000'000 is 5 s. Kernel time includes idle time: the total
  // is 400 + 100 million, of which 200 million idle, leaving 300 of 500 busy.
  const ProcessTimesReading end{50'000'000, 200'000'000, 400'000'000, 100'000'000, 100, 2048};
  const MonitorRun run = run_scripted(std::move(rounds), 250'000, {start, end});  // 1 Mb/s
  ASSERT_GE(run.samples.size(), 6u);
  EXPECT_EQ(run.samples[0], (std::pair<std::uint32_t, std::uint32_t>{400, 123}));
  EXPECT_EQ(run.samples[1], (std::pair<std::uint32_t, std::uint32_t>{910, 0}));
  ASSERT_EQ(run.logs.size(), 1u);
  // The current figures are those of the fifth round (ours 3, the rest 10), not averages: our mean
  // would be 16.25 / 5 = 3.25. Only the peak looks back over the whole window.
  EXPECT_EQ(run.logs[0],
            "recursos: GPU 3D nuestra 3.0 % · del resto 10 % (pico 91 %: pid 77 60 %, juego.exe 30 %) · codificador 0 % · "
            "memoria de vídeo nuestra 0 MB, en la gráfica 0.0 GB · CPU nuestra 50 % de un núcleo, sistema 60 % · RAM nuestra "
            "100 MB, libre 2.0 GB · red 1.0 Mb/s de vídeo");
}

TEST(LoadMonitor, a_failed_collection_delays_the_summary_and_counts_nothing) {
  std::deque<ScriptedCounters::Round> rounds = {others_at(0.5), others_at(0.5), {}, others_at(0.5), others_at(0.5)};
  rounds[2].fails = true;
  // Passed as a copy, because the same script gets one more round below and runs again. Here it
  // has four good rounds, one short of a summary.
  EXPECT_TRUE(run_scripted(rounds).logs.empty());
  rounds.push_back(others_at(0.5));
  const MonitorRun run = run_scripted(rounds);
  ASSERT_EQ(run.logs.size(), 1u);
  // 0.5 % prints as 0, and a process under 1 % is not named, so no list follows the peak.
  EXPECT_NE(run.logs[0].find("del resto 0 % (pico 0 %) · codificador"), std::string::npos) << run.logs[0];
}

TEST(LoadMonitor, without_counters_says_so_once_and_publishes_nothing) {
  auto video = std::make_shared<VideoControl>();
  auto [tx, rx] = make_channel<SessionEvent>();
  LoadMonitorOptions o;
  o.open_counters = [] { return std::unique_ptr<LoadCounters>(); };
  // Nothing here sets stop, so the test ends only because the monitor returns by itself when no
  // counters could be opened.
  run_load_monitor(std::move(tx), video, o);
  auto e = rx.try_receive();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<session_event::Log>(*e).text,
            "recursos: este Windows no da los contadores de la GPU; las opciones del codificador que gastan 3D se quedan "
            "apagadas");
  EXPECT_FALSE(rx.try_receive());
  EXPECT_EQ(video->load.seq.load(), 0u);
}

TEST(LoadMonitor, process_figures_from_two_readings) {
  ProcessTimesState state;
  ProcessTimesReading first{10'000'000, 50'000'000, 80'000'000, 20'000'000, 100, 4096};
  EXPECT_FALSE(sample_process_figures(state, first, 1s));
  // A missing reading must leave the first one as the baseline. The next figures then span 1 s to
  // 3 s, and 5'000'000 units of 100 ns in 2 s is 25 % of a core.
  EXPECT_FALSE(sample_process_figures(state, std::nullopt, 2s)) << "times unavailable";
  // 2 s later: 0.5 s of our CPU, the system busy for 60 of 100 units.
  ProcessTimesReading second{15'000'000, 90'000'000, 140'000'000, 60'000'000, 120, 2048};
  const auto f = sample_process_figures(state, second, 3s);
  ASSERT_TRUE(f);
  EXPECT_DOUBLE_EQ(f->own_cpu_percent, 25.0);
  EXPECT_DOUBLE_EQ(f->system_cpu_percent, 60.0);
  EXPECT_EQ(f->working_set_mib, 120.0);
  EXPECT_EQ(f->free_physical_mib, 2048.0);
}

#ifdef _WIN32
// The real performance counters: Windows with a GPU gives all four; a Windows (or Wine) without the GPU
// counters gives a clear "not available".
TEST(LoadMonitorWindows, the_system_counters_open_or_the_monitor_says_it_cannot) {
  auto counters = open_load_counters();
  RecordProperty("gpu_counters", counters ? "available" : "missing");
  auto video = std::make_shared<VideoControl>();
  auto [tx, rx] = make_channel<SessionEvent>();
  LoadMonitorOptions o;
  o.period = 10ms;
  // Stops at the first sleep, well before the five samples a summary needs, so with counters
  // present the log must stay empty.
  o.sleep = [&](std::chrono::milliseconds) { video->stop = true; };
  run_load_monitor(std::move(tx), video, o);
  std::vector<std::string> logs;
  while (auto e = rx.try_receive()) logs.push_back(std::get<session_event::Log>(*e).text);
  if (!counters) {
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].rfind("recursos: este Windows no da los contadores de la GPU", 0), 0u);
  } else {
    EXPECT_TRUE(logs.empty());
  }
  EXPECT_TRUE(read_process_times().has_value());
  EXPECT_TRUE(process_image_path(platform::current_process_id()).has_value());
}
#endif

}  // namespace
}  // namespace quorblend::host

#ifndef _WIN32
#include <thread>

#include <boost/asio/io_context.hpp>

#include "stream_host/transport/dual_udp.hpp"
#include "stream_host/pc/sim/load_source.hpp"
#include "stream_host/media/sim_video.hpp"

namespace quorblend::host {
namespace {

// The scripted load source through the real monitor thread into a real pipeline run on the simulated
// PC's screen and encoder: a free GPU brings two passes and adaptive quantisation, a busy one ends them.
TEST(LoadMonitorPipeline, the_scripted_load_reaches_the_gpu_load_gate) {
  sim::reset_load_source();
  sim::script_load_rounds({sim::load_round(5, 1)});
  boost::asio::io_context io;
  boost::asio::ip::udp::socket out(io), sink(io);
  out.open(boost::asio::ip::udp::v4());
  // Port 0 lets the system choose a free port, so runs side by side don't collide. Nothing reads
  // from the sink; it gives the video packets a real loopback destination.
  out.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  sink.open(boost::asio::ip::udp::v4());
  sink.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  auto socket = std::make_shared<DualUdpSocket>(std::move(out));

  auto video = std::make_shared<VideoControl>();
  video->requested_bitrate_kbps = 2000;
  video->client_address = UdpEndpoint{boost::asio::ip::make_address("127.0.0.1"), sink.local_endpoint().port()};
  auto [tx, rx] = make_channel<SessionEvent>();
  StreamParams params;
  params.width = 320;
  params.height = 240;
  params.fps = 60;
  params.packet_size = 1024;
  params.bitrate_kbps = 2000;
  params.encoder_tuning = EncoderTuning{0, 3, 2, 0, 0};  // two full passes, adaptive quantisation always

  LoadMonitorOptions monitor_options;
  monitor_options.period = 10ms;
  std::thread monitor([events = tx, video, monitor_options]() mutable { run_load_monitor(std::move(events), video, monitor_options); });
  std::thread pipeline([events = tx, video, socket, params] {
    SimVideoPlatform platform(std::make_shared<capture::sim::SimScreen>());
    VideoRunContext context{&events, video, socket, true};
    (void)run_video_pipeline(params, context, platform);
  });
  release_sender(tx);

  std::vector<std::string> logs;
  // Lines are compared whole and kept between calls, so one that arrived during an earlier wait
  // still counts. The deadline turns a missing line into a failed check instead of a hang.
  auto wait_for = [&](const std::string& line) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      while (auto e = rx.try_receive()) {
        if (auto* log = std::get_if<session_event::Log>(&*e)) logs.push_back(log->text);
      }
      if (std::find(logs.begin(), logs.end(), line) != logs.end()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  // EXPECT and not ASSERT: returning from the test here would destroy joinable threads, and that
  // calls std::terminate.
  EXPECT_TRUE(wait_for("codificador: la GPU está libre (el resto usa el 3D al 5 %): dos pasadas y zonas planas para "
                       "afinar la imagen (codificador rehecho: un fotograma clave)"));
  sim::script_load_rounds({sim::load_round(50, 1)});
  EXPECT_TRUE(wait_for("codificador: zonas planas y dos pasadas apagadas aunque estén pedidas: el juego necesita la "
                       "gráfica (el resto usa el 3D al 50 %) (codificador rehecho: un fotograma clave)"));
  // Both threads share this flag, so it must be set before the joins. The load source is reset
  // only after the monitor thread has ended.
  video->stop = true;
  pipeline.join();
  monitor.join();
  sim::reset_load_source();
}

}  // namespace
}  // namespace quorblend::host
#endif
