// The simulated PC's displays behind the display seam (see stream_host/sim/display_pc.hpp).
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "stream_host/pc/displays.hpp"
#include "stream_host/pc/sim/display_pc.hpp"
#include "core/utf8_text.hpp"

namespace quorblend::host {

using sim::DisplayPcState;
using sim::SimMonitor;
using sim::SimSource;

// ---- The state's file form (for the crash tests: another process sees the same PC) ----

void to_json(nlohmann::json& j, const RawDisplayMode& m) {
  // Stored as a bare array of seven numbers, so the position is the only key. A change of order
  // here must be matched in from_json, which also relies on the order in which RawDisplayMode
  // declares its fields.
  j = {m.width, m.height, m.refresh_hz, m.bits_per_pixel, m.display_flags, m.x, m.y};
}
void from_json(const nlohmann::json& j, RawDisplayMode& m) {
  m = RawDisplayMode{j.at(0), j.at(1), j.at(2), j.at(3), j.at(4), j.at(5), j.at(6)};
}

namespace sim {
// This macro's readers throw when a listed key is absent. A field added to one of these lists
// therefore makes state files written without it unreadable as a whole.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SimRegistryWrite, device, fields, mode)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SimMonitor, name, device_path, virtual_driver, hdr_supported, hdr_enabled,
                                   hdr_force_disabled, bits_per_channel, sdr_white_level)
void to_json(nlohmann::json& j, const SimSource& s) {
  j = {{"gdi_name", s.gdi_name}, {"description", s.description}, {"virtual_driver", s.virtual_driver},
       {"modes", s.modes}, {"registry_mode", s.registry_mode}, {"primary", s.primary},
       {"current_unreadable", s.current_unreadable}};
  // An empty optional is written as null, so the key is present either way and from_json can
  // insist on it.
  j["current"] = s.current ? nlohmann::json(*s.current) : nlohmann::json();
  j["monitor"] = s.monitor ? nlohmann::json(*s.monitor) : nlohmann::json();
}
void from_json(const nlohmann::json& j, SimSource& s) {
  j.at("gdi_name").get_to(s.gdi_name);
  j.at("description").get_to(s.description);
  j.at("virtual_driver").get_to(s.virtual_driver);
  j.at("modes").get_to(s.modes);
  j.at("registry_mode").get_to(s.registry_mode);
  j.at("primary").get_to(s.primary);
  j.at("current_unreadable").get_to(s.current_unreadable);
  s.current = j.at("current").is_null() ? std::nullopt : std::optional(j.at("current").get<RawDisplayMode>());
  // An index into DisplayPcState::monitors, not an id; the order of that list must survive the
  // round trip.
  s.monitor = j.at("monitor").is_null() ? std::nullopt : std::optional(j.at("monitor").get<std::size_t>());
}
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DisplayPcState, sources, monitors, vdd_device, vdd_driver, vdd_enabled,
                                   vdd_id_in_capitals, tasks, task_exit_codes, vdd_switch_delay_runs, tools_missing,
                                   run_once, local_machine, mode_change_refusals, set_config_refusals,
                                   hdr_set_refusal, hdr_never_shows, grow_after_size_query, device_create_failure,
                                   device_failure_code, capture_supported, tool_runs, self_starts, set_config_flags,
                                   mode_changes, registry_writes, clock_ns, executable, vdd_folder)
}  // namespace sim

namespace {

// Not recursive: code that runs inside with_state must not call with_state again, directly or
// through a DisplaySystem method.
std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}
DisplayPcState& memory_state() {
  static DisplayPcState s;
  return s;
}

// Read again on each use of the state. Unset or empty means the state lives only in this process.
std::optional<std::filesystem::path> state_file() {
  const auto v = platform::env_var_exact("QUORBLEND_SIM_DISPLAYS");
  if (!v || v->empty()) return std::nullopt;
  return platform::path_from_utf8(*v);
}

// Runs `f` on the state under the lock; in file mode the state is read first and written back.
template <class F>
auto with_state(F&& f) {
  std::lock_guard lock(state_mutex());
  const auto file = state_file();
  if (file) {
    if (auto text = platform::read_file(*file)) {
      try {
        // The new state is built completely before it is assigned, so a file that cannot be parsed
        // leaves the state in memory as it was.
        memory_state() = nlohmann::json::parse(*text).get<DisplayPcState>();
      } catch (const std::exception&) {
      }
    }
  }
  // Declared after the lock, so it is destroyed first and the file is written while the mutex is
  // still held. It runs after the result has been built, for reads as well as changes, and also
  // when f throws.
  struct Saver {
    const std::optional<std::filesystem::path>& file;
    ~Saver() {
      if (file) (void)platform::replace_file(*file, nlohmann::json(memory_state()).dump());
    }
  } saver{file};
  // The return type is plain auto, so the caller gets a copy and no reference into the state
  // leaves the lock this way.
  return f(memory_state());
}

// Target ids are monitor indexes plus this base: monitors[1] is target 101. Source ids are the
// bare index into sources.
constexpr std::uint32_t kTargetBase = 100;

// Everything virtual appears and vanishes with vdd_enabled, while its entry keeps its place in the
// lists. Indexes, and the ids made from them, therefore stay the same when the device is switched.
bool present(const DisplayPcState& s, const SimSource& src) { return !src.virtual_driver || s.vdd_enabled; }
bool present(const DisplayPcState& s, const SimMonitor& m) { return !m.virtual_driver || s.vdd_enabled; }
std::uint64_t adapter_of(bool virtual_driver) { return virtual_driver ? sim::kVirtualAdapter : sim::kPhysicalAdapter; }

// A source that is not present is not found, just as if the name did not exist.
SimSource* source_by_name(DisplayPcState& s, std::string_view name) {
  for (SimSource& src : s.sources) {
    if (present(s, src) && src.gdi_name == name) return &src;
  }
  return nullptr;
}

// Windows keeps one primary display at (0, 0) while anything is on the desktop.
void settle_primary(DisplayPcState& s) {
  SimSource* primary = nullptr;
  for (SimSource& src : s.sources) {
    // A detached or absent source loses the flag first; after that the first source still flagged
    // wins and the others are cleared.
    if (!src.current || !present(s, src)) src.primary = false;
    if (src.primary && !primary) {
      primary = &src;
    } else {
      src.primary = false;
    }
  }
  // Nobody holds the flag, for instance because the primary was just detached, so the first
  // attached source in list order takes over.
  if (!primary) {
    for (SimSource& src : s.sources) {
      if (src.current && present(s, src)) {
        primary = &src;
        break;
      }
    }
  }
  if (!primary) return;
  primary->primary = true;
  // Copied before the loop because the loop also moves the primary itself. With the primary at
  // (1920, 0) and another display at (0, 0), dx is 1920 and they end at (0, 0) and (-1920, 0).
  const std::int32_t dx = primary->current->x;
  const std::int32_t dy = primary->current->y;
  for (SimSource& src : s.sources) {
    if (!src.current) continue;
    src.current->x -= dx;
    src.current->y -= dy;
  }
}

std::int32_t right_edge(const DisplayPcState& s) {
  // Starts at 0, so an empty desktop puts the first display at x = 0. A 1920 wide display at 0 and
  // a 2560 wide one at 1920 give 4480.
  std::int32_t edge = 0;
  for (const SimSource& src : s.sources) {
    if (src.current && present(s, src)) edge = std::max(edge, src.current->x + static_cast<std::int32_t>(src.current->width));
  }
  return edge;
}

// A source brought onto the desktop takes its stored mode, else its first, to the right of the others.
void attach(DisplayPcState& s, SimSource& src, std::size_t monitor) {
  // A stored width of 0 stands for nothing stored. The stored position is not used; x and y are
  // replaced below. The caller has to run settle_primary afterwards.
  RawDisplayMode mode = src.registry_mode.width != 0 ? src.registry_mode : (src.modes.empty() ? RawDisplayMode{} : src.modes.front());
  mode.x = right_edge(s);
  mode.y = 0;
  src.current = mode;
  src.monitor = monitor;
}

// CDS_UPDATEREGISTRY stores the fields the call named, and only those.
void store_in_registry(DisplayPcState& s, SimSource& src, const RawDisplayMode& values, std::uint32_t fields) {
  // Logs the whole mode with the field mask, although only the named fields reach registry_mode
  // below.
  s.registry_writes.push_back(sim::SimRegistryWrite{src.gdi_name, fields, values});
  RawDisplayMode& stored = src.registry_mode;
  if (fields & kDmPelsWidth) stored.width = values.width;
  if (fields & kDmPelsHeight) stored.height = values.height;
  if (fields & kDmDisplayFrequency) stored.refresh_hz = values.refresh_hz;
  if (fields & kDmBitsPerPel) stored.bits_per_pixel = values.bits_per_pixel;
  if (fields & kDmPosition) {
    stored.x = values.x;
    stored.y = values.y;
  }
}

// The registry mode and the mode list stay, so attaching the source again later can bring back its
// size.
void detach(SimSource& src) {
  src.current.reset();
  src.monitor.reset();
  src.primary = false;
}

// Pairs the present monitors with the present sources on the same adapter and puts the active
// paths first. One monitor with a used and a spare source gives two paths: source 0 to target 100,
// active, and source 1 to target 100, inactive.
std::vector<DisplayPath> all_paths(const DisplayPcState& s) {
  std::vector<DisplayPath> active;
  std::vector<DisplayPath> inactive;
  for (std::size_t m = 0; m < s.monitors.size(); ++m) {
    if (!present(s, s.monitors[m])) continue;
    for (std::size_t i = 0; i < s.sources.size(); ++i) {
      const SimSource& src = s.sources[i];
      if (!present(s, src) || src.virtual_driver != s.monitors[m].virtual_driver) continue;
      DisplayPath p;
      p.source_adapter = p.target_adapter = adapter_of(src.virtual_driver);
      p.source_id = static_cast<std::uint32_t>(i);
      p.target_id = kTargetBase + static_cast<std::uint32_t>(m);
      // A source without a monitor holds an empty optional, which compares unequal to any index.
      const bool on = src.monitor == m && src.current.has_value();
      p.flags = on ? kPathActive : 0;
      (on ? active : inactive).push_back(p);
    }
  }
  active.insert(active.end(), inactive.begin(), inactive.end());
  return active;
}

// The lower bound is tested first, since the subtraction is unsigned and would wrap for a target
// below the base. An adapter that does not match the monitor's kind counts as not found.
const SimMonitor* monitor_of(const DisplayPcState& s, std::uint64_t adapter, std::uint32_t target) {
  if (target < kTargetBase || target - kTargetBase >= s.monitors.size()) return nullptr;
  const SimMonitor& m = s.monitors[target - kTargetBase];
  if (!present(s, m) || adapter_of(m.virtual_driver) != adapter) return nullptr;
  return &m;
}

// Switching to the state it already has changes nothing, so a display that is on keeps its mode
// and position.
void set_vdd_enabled(DisplayPcState& s, bool on) {
  if (on == s.vdd_enabled) return;
  if (!on) {
    for (SimSource& src : s.sources) {
      if (src.virtual_driver) detach(src);
    }
    s.vdd_enabled = false;
    // If the virtual display was primary, a physical one takes over here and the layout moves to
    // put it at (0, 0).
    settle_primary(s);
    return;
  }
  s.vdd_enabled = true;
  // Windows extends the desktop onto a display that arrives.
  for (SimSource& src : s.sources) {
    if (!src.virtual_driver) continue;
    for (std::size_t m = 0; m < s.monitors.size(); ++m) {
      if (s.monitors[m].virtual_driver) {
        // Only the first virtual source is attached, to the first virtual monitor; the outer break
        // ends the search after it.
        attach(s, src, m);
        break;
      }
    }
    break;
  }
  settle_primary(s);
}

// Returns the tool's exit code, and 0 does not prove that anything happened: a delayed switch, a
// missing device or driver, and the reload task all return 0 without changing the displays.
// Callers have to look at the displays themselves.
std::uint32_t run_task(DisplayPcState& s, const std::string& task) {
  if (!s.tasks.count(task)) return 1;
  if (auto it = s.task_exit_codes.find(task); it != s.task_exit_codes.end() && it->second != 0) return it->second;
  const bool switching = task == kSwitchOnTask || task == kSwitchOffTask;
  if (switching && s.vdd_switch_delay_runs > 0) {
    // With a value of 2, the first two runs of either switch task report success and do nothing,
    // and the third takes effect.
    --s.vdd_switch_delay_runs;
    return 0;
  }
  if (!s.vdd_device || !s.vdd_driver) return 0;
  if (task == kSwitchOnTask) set_vdd_enabled(s, true);
  if (task == kSwitchOffTask) set_vdd_enabled(s, false);
  return 0;
}

// Answers the display calls from DisplayPcState, so the code that uses DisplaySystem can detach
// displays, change modes and switch HDR without a real desktop. Methods that need the state enter
// with_state once and do their work inside it. Refusals and failures are planned through fields of
// the state, and the calls that change things are logged there too, so a test can check both the
// outcome and the requests. staged_ and size_queried_ belong to this object and are not part of
// the state file.
class SimDisplaySystem final : public DisplaySystem {
 public:
  std::optional<RawDisplayDevice> enum_display_device(std::uint32_t index) override {
    return with_state([&](DisplayPcState& s) -> std::optional<RawDisplayDevice> {
      std::uint32_t i = 0;
      for (const SimSource& src : s.sources) {
        if (!present(s, src)) continue;
        // The index counts present sources only, so it need not equal the source id. Detached
        // sources are listed too, without the attached flag.
        if (i++ != index) continue;
        std::uint32_t flags = 0;
        if (src.current) flags |= kDisplayAttachedToDesktop;
        if (src.primary) flags |= kDisplayPrimaryDevice;
        return RawDisplayDevice{src.gdi_name, src.description, flags};
      }
      return std::nullopt;
    });
  }

  std::optional<RawDisplayMode> enum_display_settings(const std::string& device,
                                                      std::optional<std::uint32_t> mode_index) override {
    return with_state([&](DisplayPcState& s) -> std::optional<RawDisplayMode> {
      const SimSource* src = source_by_name(s, device);
      if (!src) return std::nullopt;
      if (!mode_index) {
        // Without a mode index the current mode is asked for; a detached source has none, and
        // current_unreadable makes an attached one look the same.
        if (!src->current || src->current_unreadable) return std::nullopt;
        return src->current;
      }
      if (*mode_index >= src->modes.size()) return std::nullopt;
      return src->modes[*mode_index];
    });
  }

  std::int32_t change_display_settings(const std::string* device, const RawDisplayMode* mode, std::uint32_t fields,
                                       std::uint32_t flags) override {
    return with_state([&](DisplayPcState& s) -> std::int32_t {
      // Logged before any check, so refused calls show up as well.
      s.mode_changes.emplace_back(device ? *device : std::string(), flags);
      // A call without a device is the one that applies what earlier kCdsNoReset calls staged.
      if (!device) {
        apply_staged(s);
        return kDispChangeSuccessful;
      }
      SimSource* src = source_by_name(s, *device);
      if (!src) return kDispChangeBadMode;
      if (auto it = s.mode_change_refusals.find(*device); it != s.mode_change_refusals.end()) return it->second;
      if (!mode) {
        // Back to the stored settings.
        if (src->current && src->registry_mode.width != 0) {
          RawDisplayMode m = src->registry_mode;
          m.x = src->current->x;
          m.y = src->current->y;
          src->current = m;
        }
        return kDispChangeSuccessful;
      }
      // A size of zero by zero together with a position is the request to take the display off the
      // desktop, so it is not looked up in the mode list.
      const bool detaching = (fields & kDmPosition) && (fields & kDmPelsWidth) && mode->width == 0 && mode->height == 0;
      std::optional<RawDisplayMode> listed;
      if (!detaching && (fields & kDmPelsWidth)) {
        for (const RawDisplayMode& m : src->modes) {
          // Refresh rate and colour depth count only if the call names them. On a list with
          // 1920×1080 at 60 and then at 120, asking for the size alone finds 60, while naming 120
          // finds the second entry.
          if (m.width == mode->width && m.height == mode->height &&
              (!(fields & kDmDisplayFrequency) || m.refresh_hz == mode->refresh_hz) &&
              (!(fields & kDmBitsPerPel) || m.bits_per_pixel == mode->bits_per_pixel)) {
            listed = m;
            break;
          }
        }
        if (!listed) return kDispChangeBadMode;
      }
      if (flags & kCdsNoReset) {
        // The mode is checked now, but whether the source is attached is left to apply_staged. The
        // result found here is stored so it need not be looked up again.
        staged_.push_back(Staged{*device, *mode, fields, flags, listed});
        return kDispChangeSuccessful;
      }
      if (!src->current) return kDispChangeBadMode;
      if (listed) {
        // The listed entry has its own position fields, so the display's present place is copied
        // over it.
        RawDisplayMode m = *listed;
        m.x = src->current->x;
        m.y = src->current->y;
        src->current = m;
      }
      if (flags & kCdsUpdateRegistry) store_in_registry(s, *src, *src->current, fields);
      return kDispChangeSuccessful;
    });
  }

  std::uint32_t display_config_buffer_sizes(std::uint32_t& path_count, std::uint32_t& mode_count) override {
    return with_state([&](DisplayPcState& s) {
      path_count = static_cast<std::uint32_t>(all_paths(s).size());
      // The same two modes per path are assumed in query_display_config; the two must agree.
      mode_count = path_count * 2;
      size_queried_ = true;
      return 0u;
    });
  }

  std::uint32_t query_display_config(std::vector<DisplayPath>& paths, std::uint32_t& mode_count) override {
    return with_state([&](DisplayPcState& s) -> std::uint32_t {
      auto all = all_paths(s);
      // Acts once, and only after a size query: the extra path makes a buffer sized for 2 paths
      // too small for 3. The flag is cleared, so a caller that asks for the sizes again and
      // retries gets through.
      if (s.grow_after_size_query && size_queried_) {
        s.grow_after_size_query = false;
        all.push_back(all.empty() ? DisplayPath{} : all.back());
      }
      // Both buffers must be large enough; on failure neither argument is altered.
      if (all.size() > paths.size() || all.size() * 2 > mode_count) return kErrorInsufficientBuffer;
      paths = std::move(all);
      mode_count = static_cast<std::uint32_t>(paths.size() * 2);
      return 0;
    });
  }

  std::int32_t set_display_config(std::span<const DisplayPath> paths, std::uint32_t flags) override {
    return with_state([&](DisplayPcState& s) -> std::int32_t {
      s.set_config_flags.push_back(flags);
      // One entry is used up per call. An entry of 0 lets its call through, so {0, 5} refuses only
      // the second call, with code 5.
      if (!s.set_config_refusals.empty()) {
        const std::int32_t rc = s.set_config_refusals.front();
        s.set_config_refusals.erase(s.set_config_refusals.begin());
        if (rc != 0) return rc;
      }
      if (!(flags & kSdcApply) || !(flags & kSdcUseSuppliedDisplayConfig)) return static_cast<std::int32_t>(kErrorInvalidParameter);
      std::map<std::uint32_t, std::size_t> wanted;  // source -> monitor
      std::set<std::size_t> targets;
      // All active paths are checked before any source is touched, so a rejected call leaves the
      // desktop as it was.
      for (const DisplayPath& p : paths) {
        if (!(p.flags & kPathActive)) continue;
        if (p.source_id >= s.sources.size() || !monitor_of(s, p.target_adapter, p.target_id)) {
          return static_cast<std::int32_t>(kErrorInvalidParameter);
        }
        const std::size_t m = p.target_id - kTargetBase;
        // One source drives one monitor here; a second active path on it would be a clone.
        if (wanted.count(p.source_id) || targets.count(m)) return static_cast<std::int32_t>(kErrorInvalidParameter);
        wanted[p.source_id] = m;
        targets.insert(m);
      }
      for (std::size_t i = 0; i < s.sources.size(); ++i) {
        SimSource& src = s.sources[i];
        if (!present(s, src)) continue;
        const auto it = wanted.find(static_cast<std::uint32_t>(i));
        // A source missing from the active paths goes off the desktop: the call describes the
        // whole layout, not a change to it.
        if (it == wanted.end()) {
          if (src.current) detach(src);
        } else if (!src.current || src.monitor != it->second) {
          attach(s, src, it->second);
        }
      }
      // If the display at x = 0 was detached and the one at x = 1920 remains, the latter becomes
      // primary here and moves to (0, 0).
      settle_primary(s);
      return 0;
    });
  }

  std::optional<std::string> source_gdi_name(std::uint64_t adapter, std::uint32_t source_id) override {
    return with_state([&](DisplayPcState& s) -> std::optional<std::string> {
      // The range test must come first, as the two after it index the list.
      if (source_id >= s.sources.size() || !present(s, s.sources[source_id]) ||
          adapter_of(s.sources[source_id].virtual_driver) != adapter) {
        return std::nullopt;
      }
      return s.sources[source_id].gdi_name;
    });
  }

  std::optional<RawTargetNames> target_names(std::uint64_t adapter, std::uint32_t target_id) override {
    return with_state([&](DisplayPcState& s) -> std::optional<RawTargetNames> {
      const SimMonitor* m = monitor_of(s, adapter, target_id);
      if (!m) return std::nullopt;
      return RawTargetNames{m->name, m->device_path};
    });
  }

  std::optional<RawAdvancedColor> advanced_color_info(std::uint64_t adapter, std::uint32_t target_id) override {
    return with_state([&](DisplayPcState& s) -> std::optional<RawAdvancedColor> {
      const SimMonitor* m = monitor_of(s, adapter, target_id);
      if (!m) return std::nullopt;
      // Support, enabled and force-disabled each set their own bit: a monitor with HDR supported
      // and switched on reports 0x3.
      std::uint32_t v = 0;
      if (m->hdr_supported) v |= 0x1;
      if (m->hdr_enabled) v |= 0x2;
      if (m->hdr_force_disabled) v |= 0x8;
      return RawAdvancedColor{v, m->bits_per_channel};
    });
  }

  std::optional<std::uint32_t> sdr_white_level(std::uint64_t adapter, std::uint32_t target_id) override {
    return with_state([&](DisplayPcState& s) -> std::optional<std::uint32_t> {
      const SimMonitor* m = monitor_of(s, adapter, target_id);
      if (!m) return std::nullopt;
      return m->sdr_white_level;
    });
  }

  std::int32_t set_advanced_color(std::uint64_t adapter, std::uint32_t target_id, bool on) override {
    return with_state([&](DisplayPcState& s) -> std::int32_t {
      const SimMonitor* found = monitor_of(s, adapter, target_id);
      if (!found) return static_cast<std::int32_t>(kErrorInvalidParameter);
      if (s.hdr_set_refusal != 0) return s.hdr_set_refusal;
      // monitor_of has already checked the range, so the same index gives the entry that can be
      // changed.
      SimMonitor& m = s.monitors[target_id - kTargetBase];
      // ERROR_NOT_SUPPORTED: Windows offers no switch where the monitor has no HDR.
      if (on && (!m.hdr_supported || m.hdr_force_disabled)) return 50;
      // With hdr_never_shows the call reports success but the state stays as it was, which a
      // caller notices only by reading it back.
      if (!s.hdr_never_shows) m.hdr_enabled = on;
      return 0;
    });
  }

  std::optional<std::vector<CaptureOutput>> capture_outputs() override {
    return with_state([&](DisplayPcState& s) {
      std::vector<CaptureOutput> out;
      for (const SimSource& src : s.sources) {
        // Detached sources are included and marked as such by the last field.
        if (present(s, src)) out.push_back(CaptureOutput{src.gdi_name, false, src.current.has_value()});
      }
      return std::optional(out);
    });
  }

  bool graphics_capture_supported() override {
    return with_state([](DisplayPcState& s) { return s.capture_supported; });
  }

  std::optional<std::uint32_t> run_system_tool(std::string_view program, const std::vector<std::string>& args,
                                               bool) override {
    return with_state([&](DisplayPcState& s) -> std::optional<std::uint32_t> {
      std::vector<std::string> run{std::string(program)};
      run.insert(run.end(), args.begin(), args.end());
      // Recorded even if the tools are set as missing, in which case the caller gets no exit code
      // at all rather than a failing one.
      s.tool_runs.push_back(run);
      if (s.tools_missing) return std::nullopt;
      if (program == "schtasks.exe" && args.size() >= 3) {
        // The arguments are read by position: the verb comes first and the task name third, after
        // its switch.
        const std::string& task = args[2];
        if (args[0] == "/create") {
          s.tasks.insert(task);
          return 0u;
        }
        if (args[0] == "/delete") return s.tasks.erase(task) ? 0u : 1u;
        if (args[0] == "/run") return run_task(s, task);
      }
      if (program == "reg.exe" && args.size() >= 4) {
        if (args[0] == "add" && args.size() >= 8) {
          // Follows the order "add key /v name /t type /d data", so the value's name is at 3 and
          // its data at 7. The key itself is not looked at.
          s.run_once[args[3]] = args[7];
          return 0u;
        }
        if (args[0] == "delete") return s.run_once.erase(args[3]) ? 0u : 1u;
      }
      // A command line that fits none of the forms above fails like a tool that rejects its
      // arguments.
      return 1u;
    });
  }

  bool start_self(const std::vector<std::string>& args) override {
    return with_state([&](DisplayPcState& s) {
      // Only notes the request; no process is started.
      s.self_starts.push_back(args);
      return true;
    });
  }

  std::optional<std::filesystem::path> executable_path() override {
    return with_state([](DisplayPcState& s) -> std::optional<std::filesystem::path> {
      if (s.executable.empty()) return std::nullopt;
      return platform::path_from_utf8(s.executable);
    });
  }

#ifdef _WIN32
  std::uint32_t current_process_id() override { return ::GetCurrentProcessId(); }
  bool wait_for_process_end(std::uint32_t process_id) override {
    // No handle means there is nothing to wait for, which is reported as false.
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, process_id);
    if (!h) return false;
    ::WaitForSingleObject(h, INFINITE);
    ::CloseHandle(h);
    return true;
  }
#else
  std::uint32_t current_process_id() override { return static_cast<std::uint32_t>(::getpid()); }

  // The simulated PC's processes are the machine's own: the guardian really waits for the host.
  bool wait_for_process_end(std::uint32_t process_id) override {
    // Signal 0 only tests whether the process exists. Just ESRCH counts as gone, so a process that
    // may not be signalled is still waited for. Id 0 is refused because kill would take it as the
    // caller's own process group.
    if (process_id == 0 || (::kill(static_cast<pid_t>(process_id), 0) != 0 && errno == ESRCH)) return false;
    while (!(::kill(static_cast<pid_t>(process_id), 0) != 0 && errno == ESRCH)) {
      // Real time, not the simulated clock, and outside the state lock, so other calls go on
      // meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
#endif

  // The registry is a flat map from full path to bytes, so subkeys are derived from the paths. For
  // key A, the entries A\0001\EDID and A\Count give the one subkey 0001. A key that has only
  // values yields an empty list, and a key with no entry below it yields no value.
  std::optional<std::vector<std::string>> local_machine_subkeys(std::string_view key, std::size_t max) override {
    return with_state([&](DisplayPcState& s) -> std::optional<std::vector<std::string>> {
      const std::string prefix = std::string(key) + "\\";
      std::vector<std::string> out;
      bool any = false;
      for (const auto& [path, value] : s.local_machine) {
        if (path.rfind(prefix, 0) != 0) continue;
        any = true;
        const std::string rest = path.substr(prefix.size());
        const std::string sub = rest.substr(0, rest.find('\\'));
        if (rest.find('\\') == std::string::npos) continue;  // a value of the key itself
        // Several values under one subkey name it repeatedly; it is listed once, and the list
        // stops growing at max.
        if (std::find(out.begin(), out.end(), sub) == out.end() && out.size() < max) out.push_back(sub);
      }
      if (!any) return std::nullopt;
      return out;
    });
  }

  std::optional<std::vector<std::uint8_t>> local_machine_binary(std::string_view key, std::string_view value,
                                                                std::size_t max_bytes) override {
    return with_state([&](DisplayPcState& s) -> std::optional<std::vector<std::uint8_t>> {
      const auto it = s.local_machine.find(std::string(key) + "\\" + std::string(value));
      // Data longer than the limit is treated as absent and not cut short.
      if (it == s.local_machine.end() || it->second.size() > max_bytes) return std::nullopt;
      return it->second;
    });
  }

  std::optional<std::vector<std::optional<std::string>>> display_class_hardware_ids() override {
    return with_state([](DisplayPcState& s) {
      // The strings keep the registry's multi-string form with its closing NULs. The explicit
      // length is required, because a plain literal would end at its first NUL and add nothing.
      // The graphics card is entry 0 and the virtual device, if there is one, entry 1.
      std::vector<std::optional<std::string>> ids{std::string("PCI\\VEN_10DE&DEV_2684", 21) + std::string("\0\0", 2)};
      if (s.vdd_device) ids.emplace_back(std::string(s.vdd_id_in_capitals ? "ROOT\\MTTVDD" : "Root\\MttVDD") + std::string("\0\0", 2));
      return std::optional(ids);
    });
  }

  std::expected<void, DeviceCreateFailure> create_virtual_display_device() override {
    return with_state([](DisplayPcState& s) -> std::expected<void, DeviceCreateFailure> {
      // A negative value plans no failure; from 0 up it is the step at which the creation fails.
      if (s.device_create_failure >= 0) {
        return std::unexpected(DeviceCreateFailure{static_cast<DeviceCreateStep>(s.device_create_failure), s.device_failure_code});
      }
      // The device alone shows no display; install_virtual_display_driver has to follow.
      s.vdd_device = true;
      return {};
    });
  }

  std::expected<void, std::uint32_t> install_virtual_display_driver(const std::filesystem::path&) override {
    return with_state([](DisplayPcState& s) -> std::expected<void, std::uint32_t> {
      if (!s.vdd_device) return std::unexpected(0x800F0223u);  // no device with that hardware id
      s.vdd_driver = true;
      set_vdd_enabled(s, true);  // a fresh driver starts its device
      return {};
    });
  }

  std::expected<void, std::uint32_t> remove_display_class_device(std::size_t index) override {
    return with_state([&](DisplayPcState& s) -> std::expected<void, std::uint32_t> {
      // Index 1 is the virtual device's place in display_class_hardware_ids, so the two methods
      // must keep the same order.
      if (index != 1 || !s.vdd_device) return std::unexpected(s.device_failure_code);
      if (s.device_create_failure >= 0) return std::unexpected(s.device_failure_code);
      // Takes the virtual display off the desktop and settles the primary before the device
      // disappears.
      set_vdd_enabled(s, false);
      s.vdd_device = s.vdd_driver = false;
      return {};
    });
  }

  std::string system_message(std::uint32_t hresult) override {
    return hresult == 0x80070005 ? "Acceso denegado." : "Error del sistema.";
  }

  std::filesystem::path virtual_display_folder() override {
    // The setting is copied out first, so the paths below are worked out without holding the lock.
    const std::string configured = with_state([](DisplayPcState& s) { return s.vdd_folder; });
    if (!configured.empty()) return platform::path_from_utf8(configured);
    return platform::local_app_data_root().value_or(std::filesystem::temp_directory_path()) / "VirtualDisplayDriver";
  }

  std::expected<void, std::string> create_virtual_display_folder() override {
    if (auto made = platform::ensure_dir(virtual_display_folder()); !made) return std::unexpected(platform::to_text(made.error()));
    return {};
  }

  std::filesystem::path system_folder() override { return "C:\\Windows\\System32"; }

  std::chrono::nanoseconds now() override {
    return with_state([](DisplayPcState& s) { return std::chrono::nanoseconds(s.clock_ns); });
  }

  void sleep(std::chrono::milliseconds duration) override {
    // Returns at once and only moves the simulated clock that now() reads. Loops that poll until a
    // deadline therefore finish without real waiting, but only if they wait through this method.
    with_state([&](DisplayPcState& s) { s.clock_ns += static_cast<std::uint64_t>(std::chrono::nanoseconds(duration).count()); });
  }

 private:
  struct Staged {
    std::string device;
    RawDisplayMode mode;
    std::uint32_t fields = 0;
    std::uint32_t flags = 0;
    // The list entry matched when the change was staged; empty when detaching or when the call
    // named no width.
    std::optional<RawDisplayMode> listed;
  };

  // Works through the staged changes in the order they came and settles the primary once at the
  // end, so intermediate positions may be inconsistent without the layout being shifted halfway.
  void apply_staged(DisplayPcState& s) {
    // Emptied before the work starts, so a second apply does not repeat these changes.
    const auto staged = std::exchange(staged_, {});
    for (const Staged& st : staged) {
      SimSource* src = source_by_name(s, st.device);
      // The display may have gone away between staging and applying; its change is then dropped.
      if (!src) continue;
      const bool detaching = (st.fields & kDmPosition) && st.mode.width == 0 && st.mode.height == 0;
      if (detaching) {
        detach(*src);
        if (st.flags & kCdsUpdateRegistry) {
          s.registry_writes.push_back(sim::SimRegistryWrite{src->gdi_name, st.fields, st.mode});
          // Clearing the stored mode means a later attach sees width 0 and falls back to the first
          // listed mode.
          src->registry_mode = RawDisplayMode{};
        }
        continue;
      }
      if (!src->current) continue;
      if (st.listed) {
        RawDisplayMode m = *st.listed;
        m.x = src->current->x;
        m.y = src->current->y;
        src->current = m;
      }
      if (st.fields & kDmPosition) {
        // Must follow the mode block above, which puts the old position back.
        src->current->x = st.mode.x;
        src->current->y = st.mode.y;
      }
      // Stores the values that are now in force, after both size and position were applied.
      if (st.flags & kCdsUpdateRegistry) store_in_registry(s, *src, *src->current, st.fields);
      if (st.flags & kCdsSetPrimary) {
        // Cleared on all sources first, because settle_primary keeps the first flagged one in list
        // order, which could be the old primary.
        for (SimSource& other : s.sources) other.primary = false;
        src->primary = true;
      }
    }
    settle_primary(s);
  }

  // Kept in memory only, so staging and applying have to happen in the same process even when the
  // state is shared through a file.
  std::vector<Staged> staged_;
  bool size_queried_ = false;
};

}  // namespace

namespace sim {

DisplaySystem& simulated_display_system() {
  // One object for the whole process, so callers share the staged changes.
  static SimDisplaySystem system;
  return system;
}

DisplayPcState display_pc() {
  // A snapshot: later changes to the PC do not show in it, and editing it has no effect on the PC.
  return with_state([](DisplayPcState& s) { return s; });
}

void set_display_pc(DisplayPcState state) {
  with_state([&](DisplayPcState& s) { s = std::move(state); });
}

void edit_display_pc(const std::function<void(DisplayPcState&)>& edit) {
  // The callback runs under the state lock, so it must work on its argument and not call
  // display_pc or a DisplaySystem method, which would deadlock.
  with_state([&](DisplayPcState& s) { edit(s); });
}

RawDisplayMode sim_mode(std::uint32_t width, std::uint32_t height, std::uint32_t refresh_hz, std::uint32_t bpp) {
  RawDisplayMode m;
  m.width = width;
  m.height = height;
  m.refresh_hz = refresh_hz;
  m.bits_per_pixel = bpp;
  return m;
}

// Places the monitors side by side in the given order, the first one primary. Two monitors 1920
// wide start at x = 0 and x = 1920 and are DISPLAY1 and DISPLAY2; the spare source becomes
// DISPLAY3 and the virtual one, if wanted, DISPLAY4. The result is a plain value that takes effect
// only through set_display_pc or a similar edit.
DisplayPcState pc_with_monitors(const std::vector<SimMonitorSetup>& monitors, bool with_virtual_driver) {
  DisplayPcState s;
  std::int32_t x = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const SimMonitorSetup& setup = monitors[i];
    SimSource src;
    src.gdi_name = "\\\\.\\DISPLAY" + std::to_string(i + 1);
    src.description = "NVIDIA GeForce RTX 4090";
    // A setup without a mode list offers just its current mode, so requests for another size are
    // refused.
    src.modes = setup.modes.empty() ? std::vector<RawDisplayMode>{setup.mode} : setup.modes;
    src.registry_mode = setup.mode;
    src.current = setup.mode;
    src.current->x = x;
    src.current->y = 0;
    x += static_cast<std::int32_t>(setup.mode.width);
    // Holds because sources and monitors are appended in step; the spare source comes after the
    // loop for the same reason.
    src.monitor = i;
    src.primary = i == 0;
    s.sources.push_back(src);
    SimMonitor m;
    m.name = setup.name;
    m.device_path = "\\\\?\\DISPLAY#SIM" + std::to_string(1000 + i) + "#5&1a2b3c&0&UID" + std::to_string(4352 + i) +
                    "#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
    m.hdr_supported = setup.hdr_supported;
    s.monitors.push_back(m);
  }
  // A second, unused source on the physical adapter: every monitor has two possible paths.
  SimSource spare;
  spare.gdi_name = "\\\\.\\DISPLAY" + std::to_string(monitors.size() + 1);
  spare.description = "NVIDIA GeForce RTX 4090";
  if (!monitors.empty()) spare.modes = s.sources.front().modes;
  s.sources.push_back(spare);
  if (with_virtual_driver) {
    SimSource vdd;
    vdd.gdi_name = "\\\\.\\DISPLAY" + std::to_string(monitors.size() + 2);
    vdd.description = "Virtual Display Driver";
    vdd.virtual_driver = true;
    vdd.modes = {sim_mode(3840, 2160, 60), sim_mode(2560, 1440, 60), sim_mode(2400, 1080, 60), sim_mode(2400, 1080, 120),
                 sim_mode(1920, 1080, 60), sim_mode(1920, 1080, 120), sim_mode(1280, 720, 60)};
    vdd.registry_mode = sim_mode(1920, 1080, 60);
    s.sources.push_back(vdd);
    SimMonitor vm;
    vm.name = std::string(kVirtualMonitorName);
    vm.device_path = "\\\\?\\DISPLAY#MTT1337#1&2b3c4d&0&UID0#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
    vm.virtual_driver = true;
    vm.hdr_supported = true;
    vm.bits_per_channel = 10;
    s.monitors.push_back(vm);
    s.vdd_device = s.vdd_driver = true;
    // Without these entries run_task answers 1 for the reload and switch tasks.
    s.tasks = {std::string(kReloadTask), std::string(kSwitchOnTask), std::string(kSwitchOffTask)};
  }
  return s;
}

void seed_default_display_pc() {
  with_state([](DisplayPcState& s) {
    // A PC that already has displays, including one just read from the state file, is left alone.
    if (!s.sources.empty() || !s.monitors.empty()) return;
    s = pc_with_monitors({{"Monitor simulado", sim_mode(1920, 1080, 60), {}, false}}, false);
    for (SimSource& src : s.sources) src.description = "GPU simulada";
  });
}

}  // namespace sim

#ifndef _WIN32
// Elsewhere than on Windows the simulated displays are the platform's displays.
DisplaySystem& platform_display_system() { return sim::simulated_display_system(); }
#endif

}  // namespace quorblend::host
