// The display code on the simulated PC: the server-info display list (asked on every poll of every
// client; the aim is under 50 µs with 4 monitors) beside the one device scan it is built on, and a
// session's display preparation from launch to "display ready" for the two common cases. The
// simulated PC's waits move its own clock, so the figures hold only the code's work, not the waits.
#include <benchmark/benchmark.h>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "qbtest/temp_dir.hpp"
#include "stream_host/pc/displays.hpp"
#include "stream_host/pc/session_displays.hpp"
#include "stream_host/pc/sim/display_pc.hpp"

namespace {

using namespace quorblend;
using host::sim::sim_mode;

host::sim::DisplayPcState four_monitors(const std::filesystem::path& vdd) {
  std::vector<host::sim::SimMonitorSetup> setups;
  for (int i = 0; i < 4; ++i) {
    setups.push_back({"Monitor " + std::to_string(i), sim_mode(2560, 1440, 144),
                     {sim_mode(2560, 1440, 144), sim_mode(1920, 1080, 60), sim_mode(1920, 1080, 144), sim_mode(1280, 720, 60)},
                     true});
  }
  auto pc = host::sim::pc_with_monitors(setups, true);
  pc.vdd_folder = platform::path_to_utf8(vdd);
  return pc;
}

void BM_enumerate_displays_anchor(benchmark::State& state) {
  qbtest::TempDir dir;
  host::sim::set_display_pc(four_monitors(dir.path()));
  for (auto _ : state) benchmark::DoNotOptimize(host::enumerate_displays());
}
BENCHMARK(BM_enumerate_displays_anchor);

void BM_collect_display_entries_4_monitors(benchmark::State& state) {
  qbtest::TempDir dir;
  host::sim::set_display_pc(four_monitors(dir.path()));
  for (auto _ : state) benchmark::DoNotOptimize(host::collect_display_entries());
}
BENCHMARK(BM_collect_display_entries_4_monitors);

void run_preparation(benchmark::State& state, bool virtual_display) {
  qbtest::TempDir dir;
  const auto pc = four_monitors(dir.path());
  (void)platform::replace_file(dir.path() / "vdd_settings.xml",
                               std::string_view("<vdd_settings><resolutions></resolutions><options></options></vdd_settings>"));
  host::HostConfig config;
  config.paired_path = dir.path() / "host" / "paired.json";
  config.match_client_resolution = true;
  config.virtual_display = virtual_display;
  host::SessionDisplays displays(config);
  host::DisplayRequest request;
  request.mode = virtual_display ? host::LaunchMode{2400, 1080, 60} : host::LaunchMode{1920, 1080, 60};
  request.device_id = "bench-device";
  auto [tx, rx] = host::make_channel<host::SessionEvent>();
  for (auto _ : state) {
    state.PauseTiming();
    host::sim::set_display_pc(pc);
    state.ResumeTiming();
    benchmark::DoNotOptimize(displays.prepare_display(request, tx));
    state.PauseTiming();
    while (rx.try_receive()) {
    }
    state.ResumeTiming();
  }
}

void BM_prepare_display_mode_change(benchmark::State& state) { run_preparation(state, false); }
BENCHMARK(BM_prepare_display_mode_change);
void BM_prepare_display_virtual(benchmark::State& state) { run_preparation(state, true); }
BENCHMARK(BM_prepare_display_virtual);

}  // namespace
BENCHMARK_MAIN();
