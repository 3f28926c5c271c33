/*
 * Samples GPU counters in a loop, publishes the 3D loads for other threads and logs a resource
 * summary after every five good samples. Each pass of run_load_monitor sleeps, collects, lets
 * read_load split the counters between this process and the rest, and stores the result in the
 * shared VideoControl. Peak load, CPU times and bytes sent build up across a summary window and
 * are measured against a baseline taken before the loop. Counters, clock, sleep, process times and
 * image paths can be replaced through the options; otherwise the platform's own are used.
 */
#include "stream_host/pc/load_monitor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "platform/process.hpp"

namespace quorblend::host {
namespace {

constexpr std::uint32_t kSamplesPerSummary = 5;
constexpr std::size_t kTopProcesses = 3;

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

// Falls back to "pid N" when the path cannot be read or is empty. Both separators count, so
// "C:\Games\a.exe" gives "a.exe".
std::string process_name(const LoadMonitorOptions& o, std::uint32_t pid) {
  const auto path = o.image_path ? o.image_path(pid) : process_image_path(pid);
  if (!path || path->empty()) return "pid " + std::to_string(pid);
  const auto cut = path->find_last_of("\\/");
  return cut == std::string::npos ? *path : path->substr(cut + 1);
}

// GPU and memory values come from the last sample of the window, while the peak may come from an
// earlier one. The peak and CPU parts are left out when their optionals are empty.
std::string summary_line(const LoadMonitorOptions& o, const LoadReading& last, std::optional<double> peak,
                         const std::vector<std::pair<std::uint32_t, double>>& peak_top, double rate_mbps,
                         const std::optional<ProcessFigures>& figures) {
  std::string peak_text;
  if (peak) {
    std::string entries;
    for (const auto& [pid, load] : peak_top) {
      if (!entries.empty()) entries += ", ";
      entries += process_name(o, pid) + " " + fixed(load, 0) + " %";
    }
    // The list is empty when no other process reached the 1 % that read_load asks for; the peak is
    // then shown alone.
    peak_text = entries.empty() ? " (pico " + fixed(*peak, 0) + " %)" : " (pico " + fixed(*peak, 0) + " %: " + entries + ")";
  }
  std::string cpu_text;
  if (figures) {
    cpu_text = " · CPU nuestra " + fixed(figures->own_cpu_percent, 0) + " % de un núcleo, sistema " +
               fixed(figures->system_cpu_percent, 0) + " % · RAM nuestra " + fixed(figures->working_set_mib, 0) +
               " MB, libre " + fixed(figures->free_physical_mib / 1024.0, 1) + " GB";
  }
  return "recursos: GPU 3D nuestra " + fixed(last.own_3d, 1) + " % · del resto " + fixed(last.others_3d, 0) + " %" +
         peak_text + " · codificador " + fixed(last.own_encode, 0) + " % · memoria de vídeo nuestra " +
         fixed(last.own_video_mib, 0) + " MB, en la gráfica " + fixed(last.adapter_video_mib / 1024.0, 1) + " GB" +
         cpu_text + " · red " + fixed(rate_mbps, 1) + " Mb/s de vídeo";
}

}  // namespace

// The asterisk matches the instances of an object, so one path yields a whole array of values. The
// names are the English ones and must be added through an API that accepts them on a localised
// Windows.
std::string_view load_counter_path(LoadCounterKind kind) {
  switch (kind) {
    case LoadCounterKind::Gpu3d: return "\\GPU Engine(*engtype_3D)\\Utilization Percentage";
    case LoadCounterKind::VideoEncode: return "\\GPU Engine(*engtype_VideoEncode)\\Utilization Percentage";
    case LoadCounterKind::ProcessMemory: return "\\GPU Process Memory(*)\\Dedicated Usage";
    case LoadCounterKind::AdapterMemory: return "\\GPU Adapter Memory(*)\\Dedicated Usage";
  }
  return {};
}

// Reads the digits between "pid_" and the next underscore: "pid_1234_luid_0x0" gives 1234. Without
// a second underscore the whole rest must be digits.
std::optional<std::uint32_t> instance_process_id(std::string_view name) {
  constexpr std::string_view prefix = "pid_";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view digits = name.substr(prefix.size());
  digits = digits.substr(0, digits.find('_'));
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot wrap however long the name is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Fixed-point form for the shared integers: 12.34 % becomes 123.
std::uint32_t load_tenths(double percent) {
  const double tenths = std::round(percent * 10.0);  // half away from zero
  // Written as a negated comparison so that NaN also ends up as 0, as negatives do; converting
  // either to unsigned would be undefined.
  if (!(tenths > 0)) return 0;
  if (tenths >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(tenths);
}

// Needs a successful collect() first. One process can have several engine instances, so values are
// added per process id. Names without a readable id are skipped, except for adapter memory, which
// is summed whatever the name.
LoadReading read_load(LoadCounters& counters, std::uint32_t own_pid) {
  LoadReading r;
  std::map<std::uint32_t, double> others_by_pid;
  for (const auto& i : counters.read_counter_array(LoadCounterKind::Gpu3d)) {
    const auto pid = instance_process_id(i.name);
    if (!pid) continue;
    if (*pid == own_pid) {
      r.own_3d += i.value;
    } else {
      r.others_3d += i.value;
      others_by_pid[*pid] += i.value;
    }
  }
  // Sums over several engines can pass 100: 70 and 50 become 100. The per-process loads in top are
  // not capped, so an entry may exceed the total shown beside it.
  r.own_3d = std::min(r.own_3d, 100.0);
  r.others_3d = std::min(r.others_3d, 100.0);
  for (const auto& i : counters.read_counter_array(LoadCounterKind::VideoEncode)) {
    // An empty optional never equals own_pid, so unreadable names drop out here without a separate
    // test.
    if (instance_process_id(i.name) == own_pid) r.own_encode += i.value;
  }
  r.own_encode = std::min(r.own_encode, 100.0);
  double own_bytes = 0;
  for (const auto& i : counters.read_counter_array(LoadCounterKind::ProcessMemory)) {
    if (instance_process_id(i.name) == own_pid) own_bytes += i.value;
  }
  r.own_video_mib = mib(own_bytes);
  double adapter_bytes = 0;
  for (const auto& i : counters.read_counter_array(LoadCounterKind::AdapterMemory)) adapter_bytes += i.value;
  r.adapter_video_mib = mib(adapter_bytes);
  for (const auto& [pid, load] : others_by_pid) {
    if (load >= 1.0) r.top.emplace_back(pid, load);
  }
  // Largest first; equal loads by the lower process id (the map already gave ascending ids).
  std::stable_sort(r.top.begin(), r.top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (r.top.size() > kTopProcesses) r.top.resize(kTopProcesses);
  return r;
}

// Turns running totals into percentages by subtracting the previous reading kept in state. A
// missing reading leaves state untouched, so the next result covers the longer span. The first
// reading only sets the baseline and returns nothing.
std::optional<ProcessFigures> sample_process_figures(ProcessTimesState& state, const std::optional<ProcessTimesReading>& reading,
                                                     std::chrono::nanoseconds now) {
  if (!reading) return std::nullopt;
  const ProcessTimesState before = state;
  state.at = now;
  state.process_time = reading->process_time;
  // Windows counts idle time inside kernel time, so it is subtracted once. With kernel 80, user 20
  // and idle 60, busy is 40 of a total of 100.
  state.system_busy = reading->system_kernel + reading->system_user - reading->system_idle;
  state.system_total = reading->system_kernel + reading->system_user;
  if (!before.at) return std::nullopt;
  const double elapsed_s = now > *before.at ? std::chrono::duration<double>(now - *before.at).count() : 0.0;
  // Process times are in 100 ns units. Over 5 s that is 50,000,000 units, so 10,000,000 units of
  // process time give 20 %. This is relative to one core and can pass 100 with several threads,
  // whereas the system figure is a share of all cores.
  const double elapsed_100ns = elapsed_s * 1e7;
  ProcessFigures f;
  f.own_cpu_percent =
      elapsed_100ns > 0 ? static_cast<double>(state.process_time - before.process_time) / elapsed_100ns * 100.0 : 0.0;
  f.system_cpu_percent = state.system_total > before.system_total
                             ? static_cast<double>(state.system_busy - before.system_busy) /
                                   static_cast<double>(state.system_total - before.system_total) * 100.0
                             : 0.0;
  f.working_set_mib = reading->working_set_mib;
  f.free_physical_mib = reading->free_physical_mib;
  return f;
}

// Blocks until shared->stop is set, so it needs a thread of its own. The options are held by
// reference and must outlive the call. Both exits release the event sender.
void run_load_monitor(SessionEventSender events, std::shared_ptr<VideoControl> shared, const LoadMonitorOptions& options) {
  const platform::SteadyClock& clock = options.clock ? *options.clock : platform::system_steady_clock();
  auto counters = options.open_counters ? options.open_counters() : open_load_counters();
  if (!counters) {
    send_log(events, "recursos: este Windows no da los contadores de la GPU; las opciones del codificador que gastan 3D "
                     "se quedan apagadas");
    release_sender(events);
    return;
  }
  // Utilisation counters are rates: the first collection only gives them a starting point.
  (void)counters->collect();
  const std::uint32_t own_pid = platform::current_process_id();
  // Captures options by reference and is called again for each summary.
  auto times_now = [&options] { return options.process_times ? options.process_times() : read_process_times(); };
  ProcessTimesState times;
  (void)sample_process_figures(times, times_now(), clock.now());
  std::uint64_t window_bytes = shared->bytes_on_wire.load();
  std::chrono::nanoseconds window_start = clock.now();
  // Highest load of other processes in the current window, kept with the processes behind it.
  // Empty means no sample yet, so an idle window still reports a peak of 0.
  std::optional<double> peak;
  std::vector<std::pair<std::uint32_t, double>> peak_top;
  std::uint32_t samples = 0;
  // stop is tested once per pass, so ending can take up to one period plus a sample.
  while (!shared->stop.load()) {
    if (options.sleep) {
      options.sleep(options.period);
    } else {
      std::this_thread::sleep_for(options.period);
    }
    // A failed collection leaves the published loads and seq unchanged and does not count towards
    // the five samples.
    if (!counters->collect()) continue;
    const LoadReading r = read_load(*counters, own_pid);
    shared->load.others_3d_tenths.store(load_tenths(r.others_3d));
    shared->load.own_3d_tenths.store(load_tenths(r.own_3d));
    // Raised after both stores, so a reader that sees a new number finds loads at least that
    // recent.
    shared->load.seq.fetch_add(1);
    if (!peak || r.others_3d > *peak) {
      peak = r.others_3d;
      peak_top = r.top;
    }
    if (++samples % kSamplesPerSummary != 0) continue;
    const std::uint64_t bytes_now = shared->bytes_on_wire.load();
    const std::chrono::nanoseconds now = clock.now();
    // A byte counter that went backwards counts as zero instead of wrapping to a huge rate.
    const double bits = static_cast<double>(bytes_now >= window_bytes ? bytes_now - window_bytes : 0) * 8.0;
    // Uses measured time, since failed collections and slow sleeps stretch the window. The 1 ms
    // floor avoids dividing by zero. 12,500,000 bytes in 5 s give 20 Mb/s.
    const double seconds = std::max(now > window_start ? std::chrono::duration<double>(now - window_start).count() : 0.0, 0.001);
    window_bytes = bytes_now;
    window_start = now;
    const auto figures = sample_process_figures(times, times_now(), now);
    send_log(events, summary_line(options, r, peak, peak_top, bits / seconds / 1e6, figures));
    peak.reset();
    peak_top.clear();
  }
  release_sender(events);
}

}  // namespace quorblend::host
