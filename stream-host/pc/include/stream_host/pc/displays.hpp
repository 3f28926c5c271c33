#pragma once
// The PC's displays: enumeration and classification, modes, topology, HDR, the virtual display driver,
// the facts the control service offers clients, the markers that let a later start undo a session's
// changes, and the recovery after a crash. Everything here blocks on the OS seam
// (stream_host/display_system.hpp); asynchronous callers run it on a blocking pool. Nothing here logs
// except where a function says so: callers turn results into log lines.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "stream_host/pc/display_system.hpp"

namespace quorblend::host {

struct HostShared;

// ---- Enumeration and classification ----

struct DisplayDevice {
  std::string device_name;  // the GDI device name; never empty
  std::string description;  // the adapter's description; the device name when Windows gives none
  std::uint32_t width = 0;  // the current mode; 0 when Windows reports none
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  bool primary = false;
  bool attached = false;  // attached to the desktop
  friend bool operator==(const DisplayDevice&, const DisplayDevice&) = default;
};

struct DisplayConfig {
  std::vector<DisplayPath> paths;  // every source-to-target combination, active or not, in Windows' order
  std::uint32_t mode_count = 0;
};

struct TargetNames {
  std::string monitor_name;
  std::string device_path;
};
struct ActiveTarget {
  std::string gdi_name;
  std::string monitor_name;  // may be empty
  std::string device_path;
};
struct MonitorName {
  std::string name;
  bool active = false;
};

// At most 64 devices, in Windows' order; devices off the desktop are listed too.
std::vector<DisplayDevice> enumerate_displays();
// Whether an adapter description or a monitor name belongs to a virtual display (ASCII case folded).
bool looks_like_virtual_display(std::string_view name);
// The configuration over all paths, or "{message}: código {code}".
std::expected<DisplayConfig, std::string> query_display_config();
std::string source_gdi_name(const DisplayPath& path);
TargetNames target_names(const DisplayPath& path);
// Every active path with a GDI name and a device path, in path order; empty when the query fails.
std::vector<ActiveTarget> list_active_targets();
std::vector<MonitorName> list_monitor_names();
// The virtual display driver's own monitor, known by its device path (its EDID id MTT1337), not by a
// name that looks virtual: another product's virtual monitor is treated as any other monitor.
bool is_own_virtual_monitor(std::string_view device_path);
std::vector<std::string> own_virtual_monitor_names(bool active_only);
bool own_virtual_display_present();
// The GDI names of the sources that can drive the own monitor (on the desktop or not): the driver's
// adapter only reaches its own monitor, so a path to it names the driver's display.
std::vector<std::string> own_virtual_display_gdi_names();
bool is_own_virtual_display(const DisplayDevice& device, const std::vector<std::string>& own_gdi_names);

// ---- Modes ----

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  std::uint32_t bits_per_pixel = 0;
  friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

struct ModeTriple {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  friend bool operator==(const ModeTriple&, const ModeTriple&) = default;
};

namespace mode_change {
struct AlreadyThere {
  friend bool operator==(const AlreadyThere&, const AlreadyThere&) = default;
};
struct Changed {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh = 0;
  std::optional<ModeTriple> previous;
  friend bool operator==(const Changed&, const Changed&) = default;
};
struct NoSuchMode {
  friend bool operator==(const NoSuchMode&, const NoSuchMode&) = default;
};
struct Refused {
  std::int32_t code = 0;
  friend bool operator==(const Refused&, const Refused&) = default;
};
}  // namespace mode_change
using ModeChangeResult =
    std::variant<mode_change::AlreadyThere, mode_change::Changed, mode_change::NoSuchMode, mode_change::Refused>;

// "AlreadyThere", "Changed { width: 1920, height: 1080, refresh: 60, previous: Some((2560, 1440, 144)) }",
// "NoSuchMode", "Refused(-2)".
std::string mode_change_text(const ModeChangeResult& result);

// Whether the actual rate F lies within 1 Hz of a whole multiple of the requested rate R (R > 0).
bool refresh_matches(std::uint32_t requested_hz, std::uint32_t actual_hz);

std::vector<DisplayMode> list_display_modes(std::string_view device_name);
ModeChangeResult change_display_mode(std::string_view device_name, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t refresh_hz);
ModeChangeResult match_refresh_rate(std::string_view device_name, std::uint32_t frame_rate);
bool set_primary_display(std::string_view device_name);
void restore_display_mode(std::string_view device_name, std::optional<ModeTriple> saved);
// The display's distinct sizes, largest first, at most 6.
std::vector<std::pair<std::uint32_t, std::uint32_t>> largest_resolutions(std::string_view device_name);

using Size = std::pair<std::uint32_t, std::uint32_t>;
struct ModeAndSize {
  ModeChangeResult result;
  std::optional<Size> seen;
};
ModeAndSize set_mode_and_wait(std::string_view device_name, std::uint32_t width, std::uint32_t height,
                              std::uint32_t refresh_hz);
enum class EnsureModeOutcome { AlreadyThere, Changed };
std::expected<EnsureModeOutcome, std::string> ensure_mode(std::string_view device_name, std::uint32_t width,
                                                          std::uint32_t height, std::uint32_t refresh_hz);

// ---- HDR ----

struct HdrState {
  std::uint32_t bits_per_channel = 0;
  float sdr_white_nits = 80.0f;
  bool supported = false;
  bool enabled = false;
  bool force_disabled = false;
};

// %LOCALAPPDATA%\Quorblend\host, else .\Quorblend\host; not created here.
std::filesystem::path host_data_dir();
std::optional<HdrState> query_hdr_state(std::string_view device_name);
std::expected<void, std::string> set_hdr(std::string_view device_name, bool on);
struct HdrSwitchOn {
  std::string status;
  bool switched = false;
};
std::expected<HdrSwitchOn, std::string> switch_hdr_on_for_session(std::string_view device_name,
                                                                  const std::filesystem::path& marker);
std::expected<bool, std::string> switch_hdr_off_for_session(std::string_view device_name);
// Reads and deletes hdr-switched.txt in host_data_dir; the display where HDR was switched off.
std::optional<std::string> undo_leftover_hdr_switch();
// The display named by a marker's text (its first "hdr=" line), empty when there is none.
std::string hdr_marker_display(std::string_view text);

// ---- The attach record (display-attached.txt) ----

struct ParkedDisplay {
  std::string name;  // the monitor's friendly name
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ParkedDisplay&, const ParkedDisplay&) = default;
};

struct DisplayAttachRecord {
  std::string display;  // the display the session attached or gave the primary role; "-" for none
  std::optional<std::string> primary;
  std::vector<ParkedDisplay> parked;
  friend bool operator==(const DisplayAttachRecord&, const DisplayAttachRecord&) = default;
};

std::string display_attach_record_text(const DisplayAttachRecord& record);
std::optional<DisplayAttachRecord> parse_display_attach_record(std::string_view text);
void write_display_attach_record(const std::filesystem::path& path, const DisplayAttachRecord& record);
std::optional<DisplayAttachRecord> read_display_attach_record(const std::filesystem::path& path);

// ---- Topology ----

struct DisplayPlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

std::expected<std::uint32_t, std::string> set_display_active(std::string_view monitor_name, bool on);
std::vector<std::string> gdi_names_of_monitor(const std::vector<ActiveTarget>& targets, std::string_view monitor_name);
void restore_parked_displays(const std::vector<ParkedDisplay>& parked);
std::optional<std::string> undo_leftover_display_attach();
bool return_desktop_to_physical_displays();
std::optional<DisplayPlacement> current_display_placement(std::string_view device_name);
std::vector<std::string> switch_on_virtual_monitors();
std::vector<ParkedDisplay> park_pc_monitors(const std::filesystem::path& record_path);
std::optional<std::string> make_virtual_display_primary(std::string_view device_name,
                                                        const std::filesystem::path& record_path);
std::expected<std::vector<ParkedDisplay>, std::string> keep_only_display(std::string_view device_name,
                                                                         const std::filesystem::path& record_path);

// ---- Restore triggers ----

inline constexpr std::string_view kRunOnceKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr std::string_view kRunOnceValue = "QuorblendDevolverPantallas";
void add_restore_runonce();
void delete_restore_runonce();
// At most once per process.
void start_display_guardian();

// ---- The virtual display driver ----

inline constexpr std::string_view kVddHardwareId = "Root\\MttVDD";
inline constexpr std::string_view kReloadTask = "Quorblend\\RecargarPantallaVirtual";
inline constexpr std::string_view kSwitchOnTask = "Quorblend\\EncenderPantallaVirtual";
inline constexpr std::string_view kSwitchOffTask = "Quorblend\\ApagarPantallaVirtual";

// The pnputil command line of a task, with pnputil's full path in the system folder, quoted.
std::string vdd_task_command(const std::filesystem::path& system_dir, std::string_view task);
// The schtasks arguments that create a task (run as USERDOMAIN\USERNAME, highest run level).
std::vector<std::string> vdd_task_create_args(std::string_view task, std::string_view command,
                                              std::string_view run_as);
bool switch_virtual_display(bool on);
// The start-up thread's body; true when it switched a leftover virtual display off (the caller logs
// "pantalla: se ha retirado una pantalla virtual que quedó suelta en el sistema").
bool remove_leftover_virtual_display();
// The two one-shot modes; they report on standard output and standard error.
bool install_virtual_display();
bool remove_virtual_display();

// ---- The virtual display's identity and mode list ----

using Resolution = std::pair<std::uint32_t, std::uint32_t>;

std::vector<Resolution> parse_xml_resolutions(std::string_view text);
std::vector<Resolution> read_virtual_display_resolutions();
void add_virtual_display_resolution(std::uint32_t width, std::uint32_t height);
// Whether "C:\VirtualDisplayDriver\vdd_settings.xml" exists.
bool virtual_display_settings_present();

// The catalogue keeps at most this many sizes: any paired client may add its screen, and the driver's
// list must stay usable whatever they send.
inline constexpr std::size_t kMaxCatalogueResolutions = 32;

std::uint32_t vdd_serial_for_device(std::string_view device_id);
bool edid_is_valid(std::span<const std::uint8_t> edid);
std::vector<std::uint8_t> patch_edid_serial(std::span<const std::uint8_t> edid, std::uint32_t serial);
// The settings text with "<CustomEdid>true</CustomEdid>" in its options, or nothing when it has it
// already or has no place for it.
std::optional<std::string> enable_custom_edid(std::string_view settings);
// The session's mode list: W×H first, then smaller sizes of the same shape.
std::vector<Resolution> session_mode_list(const std::vector<Resolution>& catalogue, std::uint32_t width,
                                          std::uint32_t height);
// The settings text with its resolutions element holding this list, or nothing when it has none.
std::optional<std::string> replace_xml_resolutions(std::string_view settings, const std::vector<Resolution>& modes);

struct VddIdentityApplied {
  std::uint32_t serial = 0;
  bool changed = false;
};
struct VddIdentitySkipped {
  std::string reason;
};
using VddIdentity = std::variant<VddIdentityApplied, VddIdentitySkipped>;

struct VirtualDisplaySetup {
  VddIdentity identity;
  std::optional<std::vector<Resolution>> session_modes;
  bool modes_rewritten = false;
  bool switched_on = false;
  bool reloaded = false;
  bool was_present = false;
};
VirtualDisplaySetup prepare_virtual_display(std::string_view device_id, std::uint32_t width, std::uint32_t height);

// ---- The session's display record ----

struct DisplayModeChange {
  std::string display;
  std::optional<ModeTriple> previous;
  friend bool operator==(const DisplayModeChange&, const DisplayModeChange&) = default;
};

// Every change one session's display preparation made, for the restore to undo.
struct SessionDisplayRecord {
  std::vector<ParkedDisplay> parked_displays;
  std::vector<std::string> virtual_switched_on;
  std::optional<DisplayModeChange> mode_change;
  std::optional<std::string> previous_primary;
  std::optional<std::string> session_virtual_display;
  std::optional<std::string> chosen_monitor;
  std::optional<std::string> streamed_display;
  std::optional<std::string> hdr_switched_on;
  std::optional<std::string> hdr_switched_off;
  friend bool operator==(const SessionDisplayRecord&, const SessionDisplayRecord&) = default;
};

// The two readers' rules: the preparation's settle step, and the restore's scheduling.
bool record_has_changes_for_settle(const SessionDisplayRecord& record);
bool record_has_changes_for_restore(const SessionDisplayRecord& record);
std::vector<std::string_view> borrow_entry_names(const std::vector<ParkedDisplay>& parked);
std::vector<std::string> format_mode_list(const std::vector<Resolution>& sizes);

// ---- Session lookups ----

struct DisplayEntry {
  std::string id;        // 16 lower-case hex digits from the monitor's device path
  std::string gdi_name;  // not sent to clients
  std::string name;      // the monitor's name, else the adapter's description
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  bool primary = false;
  bool is_virtual = false;
  friend bool operator==(const DisplayEntry&, const DisplayEntry&) = default;
};

struct DisplaySignature {
  std::string device_name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  bool primary = false;
  bool hdr_on = false;
  friend bool operator==(const DisplaySignature&, const DisplaySignature&) = default;
};

struct NativeResolution {
  bool already_at_size = false;
  bool size_offered = false;
};
struct FoundVirtualDisplay {
  std::string gdi_name;
  bool attached = false;
};

std::optional<DisplayEntry> find_offered_display(std::string_view id);
NativeResolution check_native_resolution(const std::optional<std::string>& device_name, std::uint32_t width,
                                         std::uint32_t height);
std::optional<FoundVirtualDisplay> find_virtual_display(std::string_view device_name);
void wait_single_attached_display();
std::string attached_virtual_display_name(std::string_view device_name);
std::vector<DisplaySignature> snapshot_attached_displays(std::vector<DisplayDevice> devices);
std::chrono::nanoseconds wait_displays_settled();
std::optional<std::string> first_attached_output_name();

// ---- Facts for the server info ----

std::vector<DisplayEntry> collect_display_entries();

namespace hdr_case {
struct DisplayInHdr {
  std::string display;
};
struct DisplayCanHdr {
  std::string display;
};
struct VirtualDisplay {};
struct NoHdr {
  std::string reason;
};
}  // namespace hdr_case
using HdrCase = std::variant<hdr_case::DisplayInHdr, hdr_case::DisplayCanHdr, hdr_case::VirtualDisplay, hdr_case::NoHdr>;

struct HdrAnnouncement {
  HdrCase hdr_case = hdr_case::NoHdr{};
  bool ten_bit_encoder = false;
  bool announces() const { return ten_bit_encoder && !std::holds_alternative<hdr_case::NoHdr>(hdr_case); }
};
// "HDR: {} · codificador de 10 bits {} · {}".
std::string hdr_announcement_line(const HdrAnnouncement& decision);
// Logs the decision through the host's events when it differs from the last one logged.
HdrAnnouncement decide_hdr_announcement(HostShared& shared);

// ---- Recovery ----

// The guardian mode ("--guardian <pid>") and the restore mode ("--restaurar-pantallas"): the recovery
// steps with their lines on standard error.
void run_display_guardian(std::uint32_t process_id);
void run_display_restore_mode();
// The phone-link runtime's start-up repair; its lines go to the app log through `log`.
void repair_displays_at_start(const std::function<void(std::string)>& log);

}  // namespace quorblend::host
