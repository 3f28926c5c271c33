#pragma once
// The displays subsystem's OS seam: every Windows call the display code makes, one method per call,
// with only the arguments and results the code uses. win32/ makes the real calls (user32, SetupAPI,
// newdev, the registry, CreateProcessW, DXGI, WinRT); sim/ is the simulated PC's displays, virtual
// display driver, registry and helper programs (stream_host/sim/display_pc.hpp), which tests read.
// Every method may be called from any thread; each one blocks until "Windows" answers.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorblend::host {

// DISPLAY_DEVICEW state flags read here.
inline constexpr std::uint32_t kDisplayAttachedToDesktop = 0x1;
inline constexpr std::uint32_t kDisplayPrimaryDevice = 0x4;

// DEVMODEW dmFields bits, ChangeDisplaySettingsExW flags and results.
inline constexpr std::uint32_t kDmPosition = 0x20;
inline constexpr std::uint32_t kDmBitsPerPel = 0x40000;
inline constexpr std::uint32_t kDmPelsWidth = 0x80000;
inline constexpr std::uint32_t kDmPelsHeight = 0x100000;
inline constexpr std::uint32_t kDmDisplayFrequency = 0x400000;
inline constexpr std::uint32_t kDmModeFields = kDmPelsWidth | kDmPelsHeight | kDmDisplayFrequency;  // 0x580000
inline constexpr std::uint32_t kDmDetachFields = kDmPosition | kDmPelsWidth | kDmPelsHeight;        // 0x180020
inline constexpr std::uint32_t kDmInterlaced = 0x2;  // dmDisplayFlags
inline constexpr std::uint32_t kCdsUpdateRegistry = 0x1;
inline constexpr std::uint32_t kCdsFullscreen = 0x4;
inline constexpr std::uint32_t kCdsSetPrimary = 0x10;
inline constexpr std::uint32_t kCdsNoReset = 0x10000000;
inline constexpr std::int32_t kDispChangeSuccessful = 0;
inline constexpr std::int32_t kDispChangeBadMode = -2;

// Display configuration: path flag, invalid mode index, SetDisplayConfig flags, Windows' error codes.
inline constexpr std::uint32_t kPathActive = 0x1;
inline constexpr std::uint32_t kModeIndexInvalid = 0xFFFFFFFF;
inline constexpr std::uint32_t kSdcApply = 0x80;
inline constexpr std::uint32_t kSdcUseSuppliedDisplayConfig = 0x20;
inline constexpr std::uint32_t kSdcSaveToDatabase = 0x200;
inline constexpr std::uint32_t kSdcAllowChanges = 0x400;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;

// The DISPLAY_DEVICEW fields read here (names decoded from UTF-16, invalid units as U+FFFD).
struct RawDisplayDevice {
  std::string device_name;    // DeviceName
  std::string device_string;  // DeviceString
  std::uint32_t state_flags = 0;
};

// The DEVMODEW fields read or written here.
struct RawDisplayMode {
  std::uint32_t width = 0;           // dmPelsWidth
  std::uint32_t height = 0;          // dmPelsHeight
  std::uint32_t refresh_hz = 0;      // dmDisplayFrequency
  std::uint32_t bits_per_pixel = 0;  // dmBitsPerPel
  std::uint32_t display_flags = 0;   // dmDisplayFlags
  std::int32_t x = 0;                // dmPosition
  std::int32_t y = 0;
  friend bool operator==(const RawDisplayMode&, const RawDisplayMode&) = default;
};

// One DISPLAYCONFIG_PATH_INFO. The fields below are the ones the display code reads and edits; `native`
// is Windows' own 72-byte record, which the Windows side hands back to SetDisplayConfig with the edited
// fields written into it (the simulated PC leaves it zero).
struct DisplayPath {
  std::uint64_t source_adapter = 0;  // LUID: LowPart | HighPart << 32
  std::uint32_t source_id = 0;
  std::uint64_t target_adapter = 0;
  std::uint32_t target_id = 0;
  std::uint32_t flags = 0;
  std::uint32_t source_mode_index = kModeIndexInvalid;
  std::uint32_t target_mode_index = kModeIndexInvalid;
  std::array<std::uint8_t, 72> native{};
};

// DISPLAYCONFIG_TARGET_DEVICE_NAME's two names.
struct RawTargetNames {
  std::string monitor_name;  // monitorFriendlyDeviceName
  std::string device_path;   // monitorDevicePath
};

// DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO's reply.
struct RawAdvancedColor {
  std::uint32_t value = 0;  // bit 0 supported, 1 enabled, 2 wide colour enforced, 3 force disabled
  std::uint32_t bits_per_channel = 0;
};

// One DXGI output: its device name, whether its adapter is a software one, whether it is on the desktop.
struct CaptureOutput {
  std::string device_name;
  bool software_adapter = false;
  bool attached_to_desktop = false;
};

// The SetupAPI step of creating the virtual display's device that failed, with Windows' error.
enum class DeviceCreateStep { PrepareList, Create, SetHardwareId, Register };
struct DeviceCreateFailure {
  DeviceCreateStep step = DeviceCreateStep::PrepareList;
  std::uint32_t hresult = 0;
};

class DisplaySystem {
 public:
  virtual ~DisplaySystem() = default;

  // --- user32: GDI display devices and modes ---
  // EnumDisplayDevicesW(NULL, index, &dev, 0); nothing when the call fails.
  virtual std::optional<RawDisplayDevice> enum_display_device(std::uint32_t index) = 0;
  // EnumDisplaySettingsW(name, ENUM_CURRENT_SETTINGS) when `mode_index` is absent, else that mode index.
  virtual std::optional<RawDisplayMode> enum_display_settings(const std::string& device,
                                                              std::optional<std::uint32_t> mode_index) = 0;
  // ChangeDisplaySettingsExW(device or NULL, a DEVMODEW holding `mode` under `fields` or NULL, NULL, flags).
  virtual std::int32_t change_display_settings(const std::string* device, const RawDisplayMode* mode,
                                               std::uint32_t fields, std::uint32_t flags) = 0;

  // --- user32: display configuration ---
  // GetDisplayConfigBufferSizes(QDC_ALL_PATHS); its return code.
  virtual std::uint32_t display_config_buffer_sizes(std::uint32_t& path_count, std::uint32_t& mode_count) = 0;
  // QueryDisplayConfig(QDC_ALL_PATHS) into `paths.size()` path slots and `mode_count` mode slots; on
  // success both are cut to what Windows filled. Its return code.
  virtual std::uint32_t query_display_config(std::vector<DisplayPath>& paths, std::uint32_t& mode_count) = 0;
  // SetDisplayConfig(paths, no modes, flags); its return code.
  virtual std::int32_t set_display_config(std::span<const DisplayPath> paths, std::uint32_t flags) = 0;
  // DisplayConfigGetDeviceInfo requests; nothing when the call returns non-zero.
  virtual std::optional<std::string> source_gdi_name(std::uint64_t adapter, std::uint32_t source_id) = 0;
  virtual std::optional<RawTargetNames> target_names(std::uint64_t adapter, std::uint32_t target_id) = 0;
  virtual std::optional<RawAdvancedColor> advanced_color_info(std::uint64_t adapter, std::uint32_t target_id) = 0;
  virtual std::optional<std::uint32_t> sdr_white_level(std::uint64_t adapter, std::uint32_t target_id) = 0;
  // DisplayConfigSetDeviceInfo(SET_ADVANCED_COLOR_STATE); its return code.
  virtual std::int32_t set_advanced_color(std::uint64_t adapter, std::uint32_t target_id, bool on) = 0;

  // --- DXGI outputs and the Windows.Graphics.Capture support question ---
  virtual std::optional<std::vector<CaptureOutput>> capture_outputs() = 0;
  virtual bool graphics_capture_supported() = 0;

  // --- Processes ---
  // Starts `program` (a file name in the system folder, started by its full path) with these
  // arguments, output captured and discarded, without a console window unless `console`, and waits for
  // it. Nothing when it could not be started, else its exit status.
  virtual std::optional<std::uint32_t> run_system_tool(std::string_view program, const std::vector<std::string>& args,
                                                       bool console) = 0;
  // Starts the running executable again with these arguments (no window, standard handles inherited)
  // and does not wait; false when it could not be started.
  virtual bool start_self(const std::vector<std::string>& args) = 0;
  virtual std::optional<std::filesystem::path> executable_path() = 0;
  virtual std::uint32_t current_process_id() = 0;
  // OpenProcess(SYNCHRONIZE) and a wait without limit; false (at once) when it cannot be opened.
  virtual bool wait_for_process_end(std::uint32_t process_id) = 0;

  // --- Registry (HKEY_LOCAL_MACHINE, read only) ---
  // The key's subkey names by index from 0, at most `max`; nothing when the key cannot be opened.
  virtual std::optional<std::vector<std::string>> local_machine_subkeys(std::string_view key, std::size_t max) = 0;
  // A REG_BINARY value of at most `max_bytes`; nothing when missing, of another type or larger.
  virtual std::optional<std::vector<std::uint8_t>> local_machine_binary(std::string_view key, std::string_view value,
                                                                        std::size_t max_bytes) = 0;

  // --- SetupAPI and newdev: the virtual display driver's device ---
  // SPDRP_HARDWAREID of each present display-class device (the multi-string decoded over its returned
  // size, nul separators kept), nothing for a device whose property cannot be read; nothing at all when
  // the device list cannot be had.
  virtual std::optional<std::vector<std::optional<std::string>>> display_class_hardware_ids() = 0;
  // Creates and registers a display-class device "Display" with the hardware id "Root\MttVDD".
  virtual std::expected<void, DeviceCreateFailure> create_virtual_display_device() = 0;
  // UpdateDriverForPlugAndPlayDevicesW("Root\MttVDD", inf, INSTALLFLAG_FORCE); HRESULT on failure.
  virtual std::expected<void, std::uint32_t> install_virtual_display_driver(const std::filesystem::path& inf) = 0;
  // DIF_REMOVE on the index-th present display-class device; HRESULT on failure.
  virtual std::expected<void, std::uint32_t> remove_display_class_device(std::size_t index) = 0;
  // The system's message for an HRESULT (without the code).
  virtual std::string system_message(std::uint32_t hresult) = 0;

  // --- Folders, time ---
  // The virtual display driver's settings folder (C:\VirtualDisplayDriver).
  virtual std::filesystem::path virtual_display_folder() = 0;
  // Creates the driver's settings folder (and its parents) so that only SYSTEM, the administrators and
  // the installing user may change what the driver reads; an existing folder is success.
  virtual std::expected<void, std::string> create_virtual_display_folder() = 0;
  // The system folder (GetSystemDirectoryW), where the helper programs are started from.
  virtual std::filesystem::path system_folder() = 0;
  // A monotonic reading, and a pause of the calling thread (the simulated PC's time moves at once).
  virtual std::chrono::nanoseconds now() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The process's back end: the real Windows calls, or the simulated PC's displays; a stand-in when one
// is set (the Windows build's tests run the display code against the simulated PC this way).
DisplaySystem& display_system();
void use_display_system(DisplaySystem* stand_in);
// The target's own back end.
DisplaySystem& platform_display_system();

}  // namespace quorblend::host
