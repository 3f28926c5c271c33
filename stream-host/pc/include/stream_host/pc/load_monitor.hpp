#pragma once
// The GPU and CPU load monitor of a session ("quorblend-recursos"): every 2 s it reads the GPU's
// performance counters, publishes the 3D load of this program and of every other process in the
// session's LoadSample for the video thread's GPU-load gate, and every fifth sample logs a resource
// summary (GPU, encoder, video memory, the heaviest other GPU users, CPU and RAM, the video rate).
//
// The PC's counters sit behind LoadCounters: the performance-counter interface (PDH) on Windows, a
// scripted load source on the simulated PC (stream_host/sim/load_source.hpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "stream_host/stream/media_control.hpp"

namespace quorblend::host {

enum class LoadCounterKind : std::uint8_t { Gpu3d, VideoEncode, ProcessMemory, AdapterMemory };

// The English counter paths, so they work whatever the display language of Windows.
std::string_view load_counter_path(LoadCounterKind kind);

struct CounterInstance {
  std::string name;  // UTF-8; empty when the system's name was not valid UTF-16
  double value = 0;
};

// One query with the four counters. Used on the monitor's thread only.
class LoadCounters {
 public:
  virtual ~LoadCounters() = default;
  virtual bool collect() = 0;
  // The valid instances of one counter after the last collection; empty on any failure.
  virtual std::vector<CounterInstance> read_counter_array(LoadCounterKind kind) = 0;
};

// The query with all four counters, or nothing when the PC does not give one of them.
std::unique_ptr<LoadCounters> open_load_counters();

// Process and system times in 100 ns units, and the memory figures in MiB (0 when their call failed).
struct ProcessTimesReading {
  std::uint64_t process_time = 0;  // kernel + user of this process
  std::uint64_t system_idle = 0;
  std::uint64_t system_kernel = 0;  // idle included, as the system counts it
  std::uint64_t system_user = 0;
  double working_set_mib = 0;
  double free_physical_mib = 0;
};
// Nothing when the process or system times cannot be read.
std::optional<ProcessTimesReading> read_process_times();
// The full image path of a process, or nothing when it cannot be opened or read.
std::optional<std::string> process_image_path(std::uint32_t pid);

struct ProcessTimesState {
  std::optional<std::chrono::nanoseconds> at;
  std::uint64_t process_time = 0;
  std::uint64_t system_busy = 0;
  std::uint64_t system_total = 0;
};
struct ProcessFigures {
  double own_cpu_percent = 0;  // of one core
  double system_cpu_percent = 0;
  double working_set_mib = 0;
  double free_physical_mib = 0;
};
// Updates the state with the reading; figures from the second reading on.
std::optional<ProcessFigures> sample_process_figures(ProcessTimesState& state, const std::optional<ProcessTimesReading>& reading,
                                                     std::chrono::nanoseconds now);

// "pid_1234_luid_..." -> 1234; nothing for names without the prefix or with an unreadable id.
std::optional<std::uint32_t> instance_process_id(std::string_view name);
// A percentage as stored in LoadSample: times 10, rounded half away from zero, within 0 .. 2^32-1.
std::uint32_t load_tenths(double percent);

struct LoadReading {
  double own_3d = 0;     // percent, at most 100
  double others_3d = 0;  // percent, at most 100
  double own_encode = 0;
  double own_video_mib = 0;
  double adapter_video_mib = 0;
  std::vector<std::pair<std::uint32_t, double>> top;  // at most three other processes at 1 % or more
};
LoadReading read_load(LoadCounters& counters, std::uint32_t own_pid);

struct LoadMonitorOptions {
  std::chrono::milliseconds period{2000};
  const platform::SteadyClock* clock = &platform::system_steady_clock();
  // How the monitor waits between samples; the default sleeps the thread.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The counters, the process times and the image paths (open_load_counters, read_process_times and
  // process_image_path by default).
  std::function<std::unique_ptr<LoadCounters>()> open_counters;
  std::function<std::optional<ProcessTimesReading>()> process_times;
  std::function<std::optional<std::string>(std::uint32_t pid)> image_path;
};

// The thread body; ends at its first look at the stop flag after the session set it.
void run_load_monitor(SessionEventSender events, std::shared_ptr<VideoControl> shared, const LoadMonitorOptions& options = {});

}  // namespace quorblend::host
