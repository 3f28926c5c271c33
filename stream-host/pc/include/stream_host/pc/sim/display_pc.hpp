#pragma once
// The simulated PC's displays: GDI sources with their modes, monitors behind them, the display paths
// between the two, HDR per monitor, the virtual display driver's device and its scheduled tasks, the
// registry values the display code reads or writes, and the helper programs it starts. It behaves the
// way Windows does where the display code relies on it: a source off the desktop has no current mode,
// there is always exactly one primary at (0, 0) while anything is attached, HDR switches only where the
// monitor supports it, and a virtual display appears and disappears with its driver's device.
//
// Tests set the state and read back what happened. With QUORBLEND_SIM_DISPLAYS naming a file, the state
// lives in that file (read before and written after every call), so it survives the process being
// killed and another process (the guardian) sees the same PC. In the Windows build only its tests link it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "stream_host/pc/display_system.hpp"

namespace quorblend::host::sim {

inline constexpr std::uint64_t kPhysicalAdapter = 0x1001;
inline constexpr std::uint64_t kVirtualAdapter = 0x2002;

struct SimMonitor {
  std::string name;         // friendly name ("" when Windows cannot name it)
  std::string device_path;  // "\\?\DISPLAY#DEL40F3#..."
  bool virtual_driver = false;  // the virtual display driver's monitor: there only while its device is on
  bool hdr_supported = false;
  bool hdr_enabled = false;
  bool hdr_force_disabled = false;
  std::uint32_t bits_per_channel = 8;
  std::uint32_t sdr_white_level = 1000;  // Windows' units (1000 = 80 nits)
};

struct SimSource {
  std::string gdi_name;  // "\\.\DISPLAY1"
  std::string description;
  bool virtual_driver = false;  // the virtual display driver's adapter: there only while its device is on
  std::vector<RawDisplayMode> modes;
  RawDisplayMode registry_mode;           // what a reset to the stored settings gives (width 0: none)
  std::optional<RawDisplayMode> current;  // with its desktop position; none while off the desktop
  std::optional<std::size_t> monitor;     // the monitor it drives (the active path)
  bool primary = false;
  bool current_unreadable = false;  // EnumDisplaySettingsW(ENUM_CURRENT_SETTINGS) fails
};

// One ChangeDisplaySettingsExW call with CDS_UPDATEREGISTRY: the fields it named and their values, which
// are what the registry keeps of it (a detach writes width and height 0).
struct SimRegistryWrite {
  std::string device;
  std::uint32_t fields = 0;
  RawDisplayMode mode;
  friend bool operator==(const SimRegistryWrite&, const SimRegistryWrite&) = default;
};

struct DisplayPcState {
  std::vector<SimSource> sources;
  std::vector<SimMonitor> monitors;

  // The virtual display driver's device and the three scheduled tasks that switch it.
  bool vdd_device = false;      // present in the device tree
  bool vdd_driver = false;      // its driver installed
  bool vdd_enabled = false;     // switched on: its adapter and monitor are there
  bool vdd_id_in_capitals = false;
  std::set<std::string> tasks;  // created scheduled tasks by name
  std::map<std::string, std::uint32_t> task_exit_codes;  // a task's /run exit status (default 0)
  std::uint32_t vdd_switch_delay_runs = 0;  // /run of the on or off task takes effect only after this many runs
  bool tools_missing = false;                // no helper program can be started

  // Registry: HKCU RunOnce values, and HKLM binary values by "key\\value".
  std::map<std::string, std::string> run_once;
  std::map<std::string, std::vector<std::uint8_t>> local_machine;

  // Scripted refusals.
  std::map<std::string, std::int32_t> mode_change_refusals;  // ChangeDisplaySettingsExW by device name
  std::vector<std::int32_t> set_config_refusals;             // consumed one per SetDisplayConfig call
  std::int32_t hdr_set_refusal = 0;
  bool hdr_never_shows = false;   // a switch is accepted but the state never changes
  bool grow_after_size_query = false;  // one more path appears between the size query and the read
  std::int32_t device_create_failure = -1;  // the SetupAPI step (0-3) that fails; -1 none
  std::uint32_t device_failure_code = 0x80070005;
  bool capture_supported = true;

  // What happened, for tests.
  std::vector<std::vector<std::string>> tool_runs;  // program, then its arguments
  std::vector<std::vector<std::string>> self_starts;
  std::vector<std::uint32_t> set_config_flags;
  std::vector<std::pair<std::string, std::uint32_t>> mode_changes;  // device ("" for apply), flags
  std::vector<SimRegistryWrite> registry_writes;                    // in the order they took effect
  std::uint64_t clock_ns = 1'000'000'000;  // the simulated PC's steady clock; sleeps move it at once
  std::string executable = "C:\\Program Files\\Quorblend\\quorblend.exe";
  std::string vdd_folder;  // empty: <local app data root>/VirtualDisplayDriver
};

// The simulated PC's back end (the Linux build's own; the Windows build's tests put it in place with
// use_display_system).
DisplaySystem& simulated_display_system();

// The whole state, read or replaced (file-backed when QUORBLEND_SIM_DISPLAYS is set).
DisplayPcState display_pc();
void set_display_pc(DisplayPcState state);
void edit_display_pc(const std::function<void(DisplayPcState&)>& edit);

// A mode list entry at 32 bits per pixel.
RawDisplayMode sim_mode(std::uint32_t width, std::uint32_t height, std::uint32_t refresh_hz, std::uint32_t bpp = 32);

// A PC with one physical monitor per entry (on the desktop, the first primary, left to right), and the
// virtual display driver's adapter and monitor (absent until its device is switched on).
struct SimMonitorSetup {
  std::string name;
  RawDisplayMode mode;
  std::vector<RawDisplayMode> modes;
  bool hdr_supported = false;
};
DisplayPcState pc_with_monitors(const std::vector<SimMonitorSetup>& monitors, bool with_virtual_driver);

// The app started on the simulated PC finds the desktop a PC has: one monitor at 1920×1080 and 60 Hz,
// the display the simulated capture streams. A PC that already has displays (a state file from an
// earlier run, a scene a test built) is left as it is.
void seed_default_display_pc();

// The virtual display driver's monitor name and its modes.
inline constexpr std::string_view kVirtualMonitorName = "Virtual Display Driver";

}  // namespace quorblend::host::sim
