/*
 * Stands in for the system counters with scripted data, so the load monitor can run on chosen
 * values. The functions in sim fill one process-wide source under its mutex, and the counters,
 * process times and image paths are read back from it. Each collect() copies a round into the
 * counters object, which later reads use without the lock. It defines the same functions as the
 * Windows source, so a program can link just one of the two.
 */
#include <deque>
#include <map>
#include <mutex>

#include "platform/process.hpp"
#include "stream_host/pc/load_monitor.hpp"
#include "stream_host/pc/sim/load_source.hpp"

namespace quorblend::host {
namespace {

struct LoadSource {
  std::mutex mutex;
  bool available = true;
  std::deque<sim::SimLoadRound> rounds;
  sim::SimLoadRound current;
  // Counts collections after the priming one, failed ones included.
  std::uint32_t collections = 0;
  std::optional<ProcessTimesReading> times;
  std::map<std::uint32_t, std::string> images;
};

// Built on first use, so it is ready even for callers that run during static initialisation.
LoadSource& source() {
  static LoadSource s;
  return s;
}

class SimLoadCounters final : public LoadCounters {
 public:
  bool collect() override {
    auto& s = source();
    std::lock_guard lock(s.mutex);
    // The first collection consumes no round, because run_load_monitor discards it as the starting
    // point for rates. The first scripted round therefore reaches the first real sample.
    if (!primed_) {
      primed_ = true;
      return true;
    }
    ++s.collections;
    // With the queue empty the last round repeats, and a failing last round keeps failing.
    if (!s.rounds.empty()) {
      s.current = std::move(s.rounds.front());
      s.rounds.pop_front();
    }
    if (s.current.collect_fails) return false;
    // Reached only on success, so after a failure the readings of the last good round remain.
    round_ = s.current;
    return true;
  }
  std::vector<CounterInstance> read_counter_array(LoadCounterKind kind) override {
    switch (kind) {
      case LoadCounterKind::Gpu3d: return round_.gpu3d;
      case LoadCounterKind::VideoEncode: return round_.encode;
      case LoadCounterKind::ProcessMemory: return round_.process_memory;
      case LoadCounterKind::AdapterMemory: return round_.adapter_memory;
    }
    return {};
  }

 private:
  bool primed_ = false;
  sim::SimLoadRound round_;
};

}  // namespace

std::unique_ptr<LoadCounters> open_load_counters() {
  auto& s = source();
  std::lock_guard lock(s.mutex);
  // Looked at only on opening; counters already open keep working when availability changes.
  if (!s.available) return nullptr;
  return std::make_unique<SimLoadCounters>();
}

std::optional<ProcessTimesReading> read_process_times() {
  auto& s = source();
  std::lock_guard lock(s.mutex);
  return s.times;
}

std::optional<std::string> process_image_path(std::uint32_t pid) {
  auto& s = source();
  std::lock_guard lock(s.mutex);
  const auto it = s.images.find(pid);
  if (it == s.images.end()) return std::nullopt;
  return it->second;
}

namespace sim {

// Has the shape instance_process_id parses: pid 42 gives a name starting "pid_42_".
std::string gpu_instance(std::uint32_t pid, std::string_view engine_type) {
  return "pid_" + std::to_string(pid) + "_luid_0x00000000_0x0000D1B4_phys_0_eng_0_engtype_" + std::string(engine_type);
}

// Fills 3D values only, so encoder and memory figures read as zero. The own entry uses the real
// process id, which is how read_load tells it apart.
SimLoadRound load_round(double others_3d, double own_3d) {
  SimLoadRound r;
  r.gpu3d = {{gpu_instance(kOtherGpuProcess, "3D"), others_3d}, {gpu_instance(platform::current_process_id(), "3D"), own_3d}};
  return r;
}

// Counters that are already open keep their primed flag and last round, so open new ones after a
// reset.
void reset_load_source() {
  auto& s = source();
  std::lock_guard lock(s.mutex);
  s.available = true;
  s.rounds.clear();
  s.current = {};
  s.collections = 0;
  s.times.reset();
  s.images.clear();
}

void set_load_counters_available(bool available) {
  auto& s = source();
  std::lock_guard lock(s.mutex);
  s.available = available;
}

// Replaces rounds still waiting; the current round stays until the next collection.
void script_load_rounds(std::vector<SimLoadRound> rounds) {
  auto& s = source();
  std::lock_guard lock(s.mutex);
  s.rounds.assign(std::make_move_iterator(rounds.begin()), std::make_move_iterator(rounds.end()));
}

std::uint32_t load_collections() {
  auto& s = source();
  std::lock_guard lock(s.mutex);
  return s.collections;
}

void set_process_times(std::optional<ProcessTimesReading> reading) {
  auto& s = source();
  std::lock_guard lock(s.mutex);
  s.times = reading;
}

void set_process_image(std::uint32_t pid, std::string path) {
  auto& s = source();
  std::lock_guard lock(s.mutex);
  s.images[pid] = std::move(path);
}

}  // namespace sim
}  // namespace quorblend::host
