#pragma once
// The simulated PC's load source, for tests: the GPU counters a monitor reads, one scripted round per
// collection (the last round repeats once the script is used up), the process times and the image
// paths of processes. At reset the counters exist and the GPU is idle.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream_host/pc/load_monitor.hpp"

namespace quorblend::host::sim {

struct SimLoadRound {
  bool collect_fails = false;
  std::vector<CounterInstance> gpu3d;
  std::vector<CounterInstance> encode;
  std::vector<CounterInstance> process_memory;
  std::vector<CounterInstance> adapter_memory;
};

// A GPU engine instance name as Windows writes it ("pid_1234_luid_..._engtype_3D").
std::string gpu_instance(std::uint32_t pid, std::string_view engine_type);
// The process id the simulated PC's other GPU user has.
inline constexpr std::uint32_t kOtherGpuProcess = 4242;
// One round: the other process and this program each at a 3D load, in percent.
SimLoadRound load_round(double others_3d, double own_3d);

void reset_load_source();
void set_load_counters_available(bool available);
void script_load_rounds(std::vector<SimLoadRound> rounds);
// Collections made after each query's first (which only primes the rates).
std::uint32_t load_collections();
void set_process_times(std::optional<ProcessTimesReading> reading);
void set_process_image(std::uint32_t pid, std::string path);

}  // namespace quorblend::host::sim
