// One load-monitor sample on the simulated PC (collect, four counter arrays, attribution to processes,
// the top list and the publication), and the summary's process figures, each beside the monitor's
// budget: 0.5 % of one core at its 2 s period, 10 ms of CPU per sample.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/process.hpp"
#include "stream_host/pc/load_monitor.hpp"
#include "stream_host/pc/sim/load_source.hpp"

namespace {

using namespace quorblend::host;

constexpr double kBudgetNsPerSample = 10e6;

// A busy PC: 24 processes with four 3D engines each, our own encoder, memory on two adapters.
sim::SimLoadRound busy_round() {
  sim::SimLoadRound r;
  const std::uint32_t own = quorblend::platform::current_process_id();
  for (std::uint32_t p = 0; p < 24; ++p) {
    const std::uint32_t pid = p == 0 ? own : 1000 + p * 4;
    for (int e = 0; e < 4; ++e) r.gpu3d.push_back({sim::gpu_instance(pid, "3D"), 0.5 * p});
    r.encode.push_back({sim::gpu_instance(pid, "VideoEncode"), p == 0 ? 20.0 : 0.0});
    r.process_memory.push_back({"pid_" + std::to_string(pid) + "_luid_0x00000000_0x0000D1B4_phys_0", 64e6});
  }
  r.adapter_memory = {{"luid_0x00000000_0x0000D1B4_phys_0", 4e9}, {"luid_0x00000000_0x0000E0C2_phys_0", 1e9}};
  return r;
}

void BM_LoadMonitorSample(benchmark::State& state) {
  sim::reset_load_source();
  sim::script_load_rounds({busy_round()});
  auto counters = open_load_counters();
  counters->collect();
  const std::uint32_t own = quorblend::platform::current_process_id();
  VideoControl video;
  for (auto _ : state) {
    counters->collect();
    const LoadReading r = read_load(*counters, own);
    video.load.others_3d_tenths.store(load_tenths(r.others_3d));
    video.load.own_3d_tenths.store(load_tenths(r.own_3d));
    video.load.seq.fetch_add(1);
    benchmark::DoNotOptimize(r);
  }
  state.counters["budget_ns"] = kBudgetNsPerSample;
  sim::reset_load_source();
}
BENCHMARK(BM_LoadMonitorSample);

void BM_LoadMonitorProcessFigures(benchmark::State& state) {
  ProcessTimesState times;
  std::chrono::nanoseconds now{0};
  for (auto _ : state) {
    now += std::chrono::seconds(10);
    benchmark::DoNotOptimize(sample_process_figures(times, ProcessTimesReading{}, now));
  }
  state.counters["budget_ns"] = kBudgetNsPerSample;
}
BENCHMARK(BM_LoadMonitorProcessFigures);

}  // namespace

BENCHMARK_MAIN();
