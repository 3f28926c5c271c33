// The display seam on Windows: user32's display devices, modes and display configuration, DXGI's
// outputs, the Windows.Graphics.Capture support question, SetupAPI and newdev for the virtual display
// driver's device, the registry, and the helper programs of the system folder.
#include <windows.h>
// After windows.h:
#include <combaseapi.h>
#include <devguid.h>
#include <inspectable.h>
#include <newdev.h>
#include <roapi.h>
#include <sddl.h>
#include <setupapi.h>
#include <winstring.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "display_calls.hpp"
#include "platform/com_ptr.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "stream_capture/dxgi.hpp"
#include "stream_host/pc/display_system.hpp"

namespace quorblend::host {

namespace {

// Text from a fixed-size UTF-16 buffer Windows filled.
template <std::size_t N>
std::string from_units(const wchar_t (&units)[N]) {
  // N is deduced from the array, so the bound cannot drift from the real size of the buffer.
  return platform::from_wide_buffer_lossy(units, N);
}

// HighPart is signed and goes through a 32-bit unsigned type first; widened directly, a negative
// value would fill the upper half by sign extension. HighPart 1 and LowPart 2 give
// 0x0000000100000002.
std::uint64_t luid_bits(const LUID& id) {
  return static_cast<std::uint64_t>(id.LowPart) | static_cast<std::uint64_t>(static_cast<std::uint32_t>(id.HighPart)) << 32;
}
// The exact inverse of luid_bits, so an adapter id survives the trip through the portable types.
LUID luid_of(std::uint64_t bits) {
  LUID id;
  id.LowPart = static_cast<DWORD>(bits & 0xFFFFFFFF);
  id.HighPart = static_cast<LONG>(static_cast<std::uint32_t>(bits >> 32));
  return id;
}

RawDisplayMode mode_of(const DEVMODEW& dm) {
  RawDisplayMode m;
  m.width = dm.dmPelsWidth;
  m.height = dm.dmPelsHeight;
  m.refresh_hz = dm.dmDisplayFrequency;
  m.bits_per_pixel = dm.dmBitsPerPel;
  m.display_flags = dm.dmDisplayFlags;
  m.x = dm.dmPosition.x;
  m.y = dm.dmPosition.y;
  return m;
}

// Keeps Windows' record whole in native and copies out the fields the portable code reads or
// changes. The assertion ties the byte copy to the known record size.
DisplayPath path_of(const DISPLAYCONFIG_PATH_INFO& info) {
  static_assert(sizeof(DISPLAYCONFIG_PATH_INFO) == 72, "Windows' own path record");
  DisplayPath p;
  std::memcpy(p.native.data(), &info, sizeof info);
  p.source_adapter = luid_bits(info.sourceInfo.adapterId);
  p.source_id = info.sourceInfo.id;
  p.target_adapter = luid_bits(info.targetInfo.adapterId);
  p.target_id = info.targetInfo.id;
  p.flags = info.flags;
  p.source_mode_index = info.sourceInfo.modeInfoIdx;
  p.target_mode_index = info.targetInfo.modeInfoIdx;
  return p;
}

// Starts from the stored record and writes back the flags and the two mode indexes alone. A change
// to the adapters or ids in a DisplayPath therefore has no effect here.
DISPLAYCONFIG_PATH_INFO info_of(const DisplayPath& p) {
  DISPLAYCONFIG_PATH_INFO info;
  std::memcpy(&info, p.native.data(), sizeof info);
  info.flags = p.flags;
  info.sourceInfo.modeInfoIdx = p.source_mode_index;
  info.targetInfo.modeInfoIdx = p.target_mode_index;
  return info;
}

// Every request of the DisplayConfig device calls starts with this header. The size comes from T,
// which is how Windows recognises the structure, and id is a source or a target according to the
// request type.
template <class T>
void header_for(T& request, DISPLAYCONFIG_DEVICE_INFO_TYPE type, std::uint64_t adapter, std::uint32_t id) {
  // Clearing comes first, as it would wipe the header otherwise. It also gives the result fields a
  // defined value before the call.
  std::memset(&request, 0, sizeof request);
  request.header.type = type;
  request.header.size = sizeof request;
  request.header.adapterId = luid_of(adapter);
  request.header.id = id;
}

// The request types of advanced colour; mingw names only some of them.
constexpr auto kGetAdvancedColorInfo = static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(9);
constexpr auto kSetAdvancedColorState = static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(10);
constexpr auto kGetSdrWhiteLevel = static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(11);

// The layout has to match what Windows reads and writes: a 20-byte header followed by three 32-bit
// fields, 32 bytes in all. The bit fields of the original are held as one plain value.
struct AdvancedColorInfo {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  UINT32 value;
  DISPLAYCONFIG_COLOR_ENCODING colorEncoding;
  UINT32 bitsPerColorChannel;
};
static_assert(sizeof(AdvancedColorInfo) == 32);
// The same 20-byte header and one 32-bit value, 24 bytes.
struct AdvancedColorState {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  UINT32 value;
};
static_assert(sizeof(AdvancedColorState) == 24);
struct SdrWhiteLevel {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  ULONG SDRWhiteLevel;
};
static_assert(sizeof(SdrWhiteLevel) == 24);

// Windows.Graphics.Capture.IGraphicsCaptureSessionStatics, which this mingw has no header for.
MIDL_INTERFACE("2224A540-5974-49AA-B232-0882536F4CB5")
IGraphicsCaptureSessionStatics : public IInspectable {
 public:
  virtual HRESULT STDMETHODCALLTYPE IsSupported(boolean* result) = 0;
};
// The same identifier as in the interface declaration above, as a value that can be passed to
// RoGetActivationFactory. The two must stay equal.
constexpr GUID kIidGraphicsCaptureSessionStatics = {0x2224A540, 0x5974, 0x49AA, {0xB2, 0x32, 0x08, 0x82, 0x53, 0x6F, 0x4C, 0xB5}};

// Owns one handle. CreateFileW reports failure with INVALID_HANDLE_VALUE and OpenProcess with
// null, so both are left unclosed. Initialise it in place: a copy would close the same handle
// twice.
struct HandleCloser {
  HANDLE h = nullptr;
  ~HandleCloser() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// Owns a SetupAPI device list. Devices enumerated from the list are used through it, so it must
// stay open until the last call on them.
struct DeviceList {
  HDEVINFO set = INVALID_HANDLE_VALUE;
  ~DeviceList() {
    if (set != INVALID_HANDLE_VALUE) ::SetupDiDestroyDeviceInfoList(set);
  }
};

struct RegKey {
  HKEY key = nullptr;
  ~RegKey() {
    if (key) ::RegCloseKey(key);
  }
};

// For memory that Windows allocated with LocalAlloc: message texts, security descriptors and SID
// strings here.
struct LocalFreer {
  void* p = nullptr;
  ~LocalFreer() {
    if (p) ::LocalFree(p);
  }
};

// Call it directly after the failing function, since another Windows call may change the last
// error. In a return statement it runs before the local owners close their handles.
std::uint32_t last_error_hresult() { return static_cast<std::uint32_t>(HRESULT_FROM_WIN32(::GetLastError())); }

// The platform conversion ends its result with a nul. It is dropped so that the wstring's length
// is that of the text and appending works; c_str supplies the terminator again.
std::wstring wide(std::string_view text) {
  platform::WideString w = platform::to_wide_nul(text);
  if (!w.empty() && w.back() == 0) w.pop_back();
  return std::wstring(w.begin(), w.end());
}

std::filesystem::path system_dir() {
  wchar_t buf[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  // With too small a buffer the function returns the size it needs, not the length written, so
  // that case takes the usual folder too.
  if (n == 0 || n >= MAX_PATH) return std::filesystem::path(L"C:\\Windows\\System32");
  return std::filesystem::path(std::wstring(buf, n));
}

std::optional<std::filesystem::path> module_path() {
  // Room for the longest path Windows supports. A result that fills the whole buffer means the
  // path was cut, and is treated as a failure.
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  return std::filesystem::path(buf);
}

// Turns each call of the seam into Windows calls, with UTF-8 text and plain records on the
// outside. It keeps no state of its own; the user32 display calls go through the display_calls
// table, so a test can replace them.
class Win32DisplaySystem final : public DisplaySystem {
 public:
  // Callers count index up from 0 until nullopt, which marks the end of the devices.
  std::optional<RawDisplayDevice> enum_display_device(std::uint32_t index) override {
    DISPLAY_DEVICEW dd;
    std::memset(&dd, 0, sizeof dd);
    // Windows checks the size field to know which version of the structure it may fill.
    dd.cb = sizeof dd;
    if (!win32::display_calls().enum_display_devices(nullptr, index, &dd, 0)) return std::nullopt;
    return RawDisplayDevice{from_units(dd.DeviceName), from_units(dd.DeviceString), dd.StateFlags};
  }

  std::optional<RawDisplayMode> enum_display_settings(const std::string& device,
                                                      std::optional<std::uint32_t> mode_index) override {
    DEVMODEW dm;
    std::memset(&dm, 0, sizeof dm);
    dm.dmSize = sizeof dm;
    const std::wstring name = wide(device);
    // Without a mode index the question is for the mode in use now; with one, it is an entry in
    // the device's list of supported modes.
    const DWORD index = mode_index ? static_cast<DWORD>(*mode_index) : ENUM_CURRENT_SETTINGS;
    if (!win32::display_calls().enum_display_settings(name.c_str(), index, &dm)) return std::nullopt;
    return mode_of(dm);
  }

  // Null pointers are meaningful: without a mode Windows goes back to the settings in the
  // registry, and without a device the call concerns the default display. The returned code is
  // passed on unchanged.
  std::int32_t change_display_settings(const std::string* device, const RawDisplayMode* mode, std::uint32_t fields,
                                       std::uint32_t flags) override {
    DEVMODEW dm;
    std::memset(&dm, 0, sizeof dm);
    dm.dmSize = sizeof dm;
    if (mode) {
      // Windows heeds the members named in fields and ignores the rest, so all of them can be
      // filled in without changing more than the caller asked for.
      dm.dmFields = fields;
      dm.dmPelsWidth = mode->width;
      dm.dmPelsHeight = mode->height;
      dm.dmDisplayFrequency = mode->refresh_hz;
      dm.dmBitsPerPel = mode->bits_per_pixel;
      dm.dmPosition.x = mode->x;
      dm.dmPosition.y = mode->y;
    }
    const std::wstring name = device ? wide(*device) : std::wstring();
    return win32::display_calls().change_display_settings_ex(device ? name.c_str() : nullptr, mode ? &dm : nullptr, nullptr, flags, nullptr);
  }

  // Asks with the same QDC_ALL_PATHS as query_display_config. The counts would not fit the query
  // if the two flags differed.
  std::uint32_t display_config_buffer_sizes(std::uint32_t& path_count, std::uint32_t& mode_count) override {
    UINT32 p = 0, m = 0;
    const LONG rc = win32::display_calls().get_display_config_buffer_sizes(QDC_ALL_PATHS, &p, &m);
    path_count = p;
    mode_count = m;
    return static_cast<std::uint32_t>(rc);
  }

  // The vector's size and mode_count go in as the capacities from display_config_buffer_sizes and
  // come out as the real counts. On failure both stay as they were, so a caller can ask for new
  // sizes and try again if the configuration grew in between.
  std::uint32_t query_display_config(std::vector<DisplayPath>& paths, std::uint32_t& mode_count) override {
    std::vector<DISPLAYCONFIG_PATH_INFO> infos(paths.size());
    std::vector<DISPLAYCONFIG_MODE_INFO> modes(mode_count);
    UINT32 p = static_cast<UINT32>(infos.size());
    UINT32 m = static_cast<UINT32>(modes.size());
    const LONG rc = win32::display_calls().query_display_config(QDC_ALL_PATHS, &p, infos.data(), &m, modes.data(), nullptr);
    if (rc != ERROR_SUCCESS) return static_cast<std::uint32_t>(rc);
    paths.clear();
    // The returned count is checked against the capacity as well, so an odd count cannot read past
    // the buffer.
    for (UINT32 i = 0; i < p && i < infos.size(); ++i) paths.push_back(path_of(infos[i]));
    // The mode records are needed for the call itself; just their number is handed back.
    mode_count = std::min<std::uint32_t>(m, static_cast<std::uint32_t>(modes.size()));
    return 0;
  }

  // No mode table goes along with the paths, so a mode index taken from an earlier query has no
  // entry to refer to here. An empty span passes a count of zero.
  std::int32_t set_display_config(std::span<const DisplayPath> paths, std::uint32_t flags) override {
    std::vector<DISPLAYCONFIG_PATH_INFO> infos;
    for (const DisplayPath& p : paths) infos.push_back(info_of(p));
    return win32::display_calls().set_display_config(static_cast<UINT32>(infos.size()), infos.data(), 0, nullptr, flags);
  }

  // Translates an adapter and source id into the GDI device name, the kind of name that
  // enum_display_settings and change_display_settings take.
  std::optional<std::string> source_gdi_name(std::uint64_t adapter, std::uint32_t source_id) override {
    DISPLAYCONFIG_SOURCE_DEVICE_NAME request;
    header_for(request, DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME, adapter, source_id);
    if (win32::display_calls().display_config_get_device_info(&request.header) != ERROR_SUCCESS) return std::nullopt;
    return from_units(request.viewGdiDeviceName);
  }

  // The friendly name is for showing to people and may be shared by equal monitors; the device
  // path tells one monitor from another.
  std::optional<RawTargetNames> target_names(std::uint64_t adapter, std::uint32_t target_id) override {
    DISPLAYCONFIG_TARGET_DEVICE_NAME request;
    header_for(request, DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME, adapter, target_id);
    if (win32::display_calls().display_config_get_device_info(&request.header) != ERROR_SUCCESS) return std::nullopt;
    return RawTargetNames{from_units(request.monitorFriendlyDeviceName), from_units(request.monitorDevicePath)};
  }

  // The flags are returned as one raw value for the caller to take apart. A display or system that
  // does not answer the request gives nullopt.
  std::optional<RawAdvancedColor> advanced_color_info(std::uint64_t adapter, std::uint32_t target_id) override {
    AdvancedColorInfo request;
    header_for(request, kGetAdvancedColorInfo, adapter, target_id);
    if (win32::display_calls().display_config_get_device_info(&request.header) != ERROR_SUCCESS) return std::nullopt;
    return RawAdvancedColor{request.value, request.bitsPerColorChannel};
  }

  // The value is Windows' own scale, in thousandths of 80 nits: 1000 is 80 nits and 2500 is 200.
  std::optional<std::uint32_t> sdr_white_level(std::uint64_t adapter, std::uint32_t target_id) override {
    SdrWhiteLevel request;
    header_for(request, kGetSdrWhiteLevel, adapter, target_id);
    if (win32::display_calls().display_config_get_device_info(&request.header) != ERROR_SUCCESS) return std::nullopt;
    return static_cast<std::uint32_t>(request.SDRWhiteLevel);
  }

  std::int32_t set_advanced_color(std::uint64_t adapter, std::uint32_t target_id, bool on) override {
    AdvancedColorState request;
    header_for(request, kSetAdvancedColorState, adapter, target_id);
    request.value = on ? 1u : 0u;  // enableAdvancedColor, every other bit zero
    return win32::display_calls().display_config_set_device_info(&request.header);
  }

  // A nullopt means the outputs could not be listed, which is different from an empty list.
  std::optional<std::vector<CaptureOutput>> capture_outputs() override {
    const auto listed = capture::list_capture_outputs();
    if (!listed) return std::nullopt;
    std::vector<CaptureOutput> out;
    for (const auto& o : *listed) out.push_back(CaptureOutput{o.output_name, o.software_adapter, o.attached});
    return out;
  }

  bool graphics_capture_supported() override {
    // The multithreaded apartment is kept alive for the rest of the process, so the cookie is not
    // stored. Once is enough, and call_once makes concurrent first calls wait for it.
    static std::once_flag mta;
    std::call_once(mta, [] {
      CO_MTA_USAGE_COOKIE cookie;
      (void)::CoIncrementMTAUsage(&cookie);
    });
    (void)::RoInitialize(RO_INIT_MULTITHREADED);
    // The string reference below does not copy these characters, so they and the header must
    // outlive name. The length passed leaves out the closing nul.
    static constexpr wchar_t kClass[] = L"Windows.Graphics.Capture.GraphicsCaptureSession";
    HSTRING_HEADER header;
    HSTRING name = nullptr;
    if (FAILED(::WindowsCreateStringReference(kClass, static_cast<UINT32>(std::size(kClass) - 1), &header, &name))) {
      return false;
    }
    platform::ComPtr<IGraphicsCaptureSessionStatics> statics;
    // On a system without this class or interface the factory cannot be obtained, and the answer
    // is simply that capture is not supported.
    if (FAILED(::RoGetActivationFactory(name, kIidGraphicsCaptureSessionStatics, statics.put_void()))) {
      return false;
    }
    boolean supported = 0;
    if (FAILED(statics->IsSupported(&supported))) return false;
    return supported != 0;
  }

  // Runs the program to its end and returns its exit code, whatever it is; nullopt means that it
  // could not be started. The wait has no time limit, so the tool must be one that finishes by
  // itself.
  std::optional<std::uint32_t> run_system_tool(std::string_view program, const std::vector<std::string>& args,
                                               bool console) override {
    // By its full path in the system folder, never through the search path: the program's own folder
    // and the current folder come before System32 there.
    const std::filesystem::path exe = system_dir() / std::filesystem::path(wide(program));
    // By convention the first argument is the program itself; the helper joins and quotes the list
    // as one command line.
    std::vector<std::string> argv{platform::path_to_utf8(exe)};
    argv.insert(argv.end(), args.begin(), args.end());
    // Not const, because CreateProcessW may write into the command line buffer it is given.
    std::wstring line = wide(platform::windows_command_line(argv));
    // The TRUE makes the handle inheritable. Without it the child would receive a handle value
    // that is not valid in its own process.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // The child's output and errors go to NUL, so they do not mix with this program's own. It
    // stays open until the child has ended.
    HandleCloser sink{::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr)};
    STARTUPINFOW si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = sink.h;
    si.hStdError = sink.h;
    PROCESS_INFORMATION pi;
    std::memset(&pi, 0, sizeof pi);
    // Inheritance has to be on for the NUL handle to reach the child. With console false,
    // CREATE_NO_WINDOW keeps a console window from flashing up on the desktop.
    if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, console ? 0 : CREATE_NO_WINDOW, nullptr,
                          nullptr, &si, &pi)) {
      return std::nullopt;
    }
    HandleCloser process{pi.hProcess};
    HandleCloser thread{pi.hThread};
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    // Starts as a failure, so an exit code that cannot be read is not taken for success.
    DWORD code = 1;
    ::GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<std::uint32_t>(code);
  }

  // Starts another instance of this executable and does not wait for it. True means that the
  // process was created; closing both handles does not end it.
  bool start_self(const std::vector<std::string>& args) override {
    const auto exe = module_path();
    if (!exe) return false;
    std::vector<std::string> argv{platform::path_to_utf8(*exe)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring line = wide(platform::windows_command_line(argv));
    STARTUPINFOW si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    std::memset(&pi, 0, sizeof pi);
    if (!::CreateProcessW(exe->c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      return false;
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return true;
  }

  std::optional<std::filesystem::path> executable_path() override { return module_path(); }

  std::uint32_t current_process_id() override { return ::GetCurrentProcessId(); }

  // Blocks without a limit until the process ends. False means that it could not be opened, for
  // instance because it has already gone.
  bool wait_for_process_end(std::uint32_t process_id) override {
    HandleCloser process{::OpenProcess(SYNCHRONIZE, FALSE, process_id)};
    if (!process.h) return false;
    ::WaitForSingleObject(process.h, INFINITE);
    return true;
  }

  // Returns at most max names. A missing key gives nullopt, while a key without subkeys gives an
  // empty list.
  std::optional<std::vector<std::string>> local_machine_subkeys(std::string_view key, std::size_t max) override {
    RegKey k;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(key).c_str(), 0, KEY_READ, &k.key) != ERROR_SUCCESS) return std::nullopt;
    std::vector<std::string> out;
    for (DWORD i = 0; i < max; ++i) {
      wchar_t name[257];
      // Set again on each turn, because the call replaces it with the length of the name it
      // returned. Key names have at most 255 characters, so they fit.
      DWORD len = 257;
      if (::RegEnumKeyExW(k.key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      out.push_back(platform::from_wide_buffer_lossy(name, len));
    }
    return out;
  }

  // A value that is missing, of another type or larger than max_bytes gives nullopt; it is not cut
  // to fit.
  std::optional<std::vector<std::uint8_t>> local_machine_binary(std::string_view key, std::string_view value,
                                                                std::size_t max_bytes) override {
    std::vector<std::uint8_t> buf(max_bytes);
    DWORD size = static_cast<DWORD>(buf.size());
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, wide(key).c_str(), wide(value).c_str(), RRF_RT_REG_BINARY, nullptr, buf.data(),
                       &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    // The call has set size to the number of bytes it wrote, so the unused tail is dropped.
    buf.resize(size);
    return buf;
  }

  // One entry per present display device, in enumeration order, because the position is later used
  // as the device's index. The text keeps the nuls between a device's several ids.
  std::optional<std::vector<std::optional<std::string>>> display_class_hardware_ids() override {
    DeviceList list{::SetupDiGetClassDevsW(&GUID_DEVCLASS_DISPLAY, nullptr, nullptr, DIGCF_PRESENT)};
    if (list.set == INVALID_HANDLE_VALUE) return std::nullopt;
    std::vector<std::optional<std::string>> out;
    for (DWORD i = 0;; ++i) {
      SP_DEVINFO_DATA data;
      data.cbSize = sizeof data;
      if (!::SetupDiEnumDeviceInfo(list.set, i, &data)) break;
      BYTE buf[512] = {};
      DWORD size = 0;
      if (!::SetupDiGetDeviceRegistryPropertyW(list.set, &data, SPDRP_HARDWAREID, nullptr, buf, sizeof buf, &size)) {
        // A device without a readable id still takes its place in the list; leaving it out would
        // shift the index of those after it.
        out.emplace_back(std::nullopt);
        continue;
      }
      // A multi-string: decode every unit it returned, the separators included.
      std::wstring units(reinterpret_cast<const wchar_t*>(buf), std::min<DWORD>(size, sizeof buf) / sizeof(wchar_t));
      std::string text;
      std::size_t start = 0;
      while (start <= units.size()) {
        // Decodes piece by piece between the nuls and puts each nul back. "A", nul, "B", nul
        // becomes the same four characters in UTF-8, and the last, empty piece ends the loop.
        const std::size_t nul = units.find(L'\0', start);
        const std::size_t end = nul == std::wstring::npos ? units.size() : nul;
        text += platform::from_wide_buffer_lossy(units.data() + start, end - start);
        if (nul == std::wstring::npos) break;
        text.push_back('\0');
        start = nul + 1;
      }
      out.emplace_back(std::move(text));
    }
    return out;
  }

  // Creates the device node alone, with no driver yet. The order is fixed: the hardware id is set
  // on the new element before it is registered. The step in the error selects the message that
  // install_virtual_display shows.
  std::expected<void, DeviceCreateFailure> create_virtual_display_device() override {
    DeviceList list{::SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_DISPLAY, nullptr)};
    if (list.set == INVALID_HANDLE_VALUE) return std::unexpected(DeviceCreateFailure{DeviceCreateStep::PrepareList, last_error_hresult()});
    SP_DEVINFO_DATA data;
    data.cbSize = sizeof data;
    // With DICD_GENERATE_ID, Windows forms a unique instance id from the name "Display".
    if (!::SetupDiCreateDeviceInfoW(list.set, L"Display", &GUID_DEVCLASS_DISPLAY, nullptr, nullptr, DICD_GENERATE_ID, &data)) {
      return std::unexpected(DeviceCreateFailure{DeviceCreateStep::Create, last_error_hresult()});
    }
    static constexpr wchar_t kIds[] = L"Root\\MttVDD\0";  // and the array's own nul: two at the end
    if (!::SetupDiSetDeviceRegistryPropertyW(list.set, &data, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(kIds), sizeof kIds)) {
      return std::unexpected(DeviceCreateFailure{DeviceCreateStep::SetHardwareId, last_error_hresult()});
    }
    // Until this point the device exists just in the list, and closing the list would discard it.
    // Registering makes it permanent.
    if (!::SetupDiCallClassInstaller(DIF_REGISTERDEVICE, list.set, &data)) {
      return std::unexpected(DeviceCreateFailure{DeviceCreateStep::Register, last_error_hresult()});
    }
    return {};
  }

  // Installs the driver on the present devices with this hardware id, so
  // create_virtual_display_device must have registered one and the id must match the one set
  // there. The force flag allows it even when Windows would prefer the driver already in place.
  std::expected<void, std::uint32_t> install_virtual_display_driver(const std::filesystem::path& inf) override {
    BOOL reboot = FALSE;
    if (!::UpdateDriverForPlugAndPlayDevicesW(nullptr, L"Root\\MttVDD", inf.c_str(), INSTALLFLAG_FORCE, &reboot)) {
      return std::unexpected(last_error_hresult());
    }
    return {};
  }

  // Uses the same class and the same DIGCF_PRESENT filter as display_class_hardware_ids; with
  // another filter the index would point to a different device.
  std::expected<void, std::uint32_t> remove_display_class_device(std::size_t index) override {
    DeviceList list{::SetupDiGetClassDevsW(&GUID_DEVCLASS_DISPLAY, nullptr, nullptr, DIGCF_PRESENT)};
    if (list.set == INVALID_HANDLE_VALUE) return std::unexpected(last_error_hresult());
    SP_DEVINFO_DATA data;
    data.cbSize = sizeof data;
    if (!::SetupDiEnumDeviceInfo(list.set, static_cast<DWORD>(index), &data)) return std::unexpected(last_error_hresult());
    if (!::SetupDiCallClassInstaller(DIF_REMOVE, list.set, &data)) return std::unexpected(last_error_hresult());
    return {};
  }

  std::string system_message(std::uint32_t hresult) override {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the parameter receives the address of the pointer, hence the cast, and
    // Windows allocates the text. Inserts are ignored because there are no arguments to fill them.
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, hresult, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    LocalFreer owner{text};
    if (n == 0 || !text) return "error de Windows";
    // Windows ends its messages with a line break. It is trimmed below so that callers can add the
    // code or more text on the same line.
    std::string message = platform::from_wide_buffer_lossy(text, n);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) message.pop_back();
    return message;
  }

  std::filesystem::path virtual_display_folder() override { return std::filesystem::path(L"C:\\VirtualDisplayDriver"); }

  // The folder is created with its permissions already on it, so there is no moment in which it
  // has inherited ones. The error is ready-made text.
  std::expected<void, std::string> create_virtual_display_folder() override {
    const std::filesystem::path folder = virtual_display_folder();
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return {};
    // SYSTEM and the administrators full control, the installing user modify, nothing inherited from
    // the drive's root (which lets every signed-in user change new folders).
    std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    // If the user's SID cannot be read, the list has no entry for the user and just SYSTEM and the
    // administrators get access.
    if (auto sid = current_user_sid()) sddl += L"(A;OICI;0x1301BF;;;" + *sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
      return std::unexpected(system_message(last_error_hresult()));
    }
    // The descriptor is used through sa, so it has to live until CreateDirectoryW has returned.
    LocalFreer owner{descriptor};
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    // Just the parents are made here, with ordinary permissions. Creating the folder itself this
    // way would leave sa without effect.
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (!::CreateDirectoryW(folder.c_str(), &sa) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return std::unexpected(system_message(last_error_hresult()));
    }
    return {};
  }

  std::filesystem::path system_folder() override { return system_dir(); }

  // A steady clock, so waits and timeouts are not upset by a change of the system time. Its values
  // mean something only as differences.
  std::chrono::nanoseconds now() override { return std::chrono::steady_clock::now().time_since_epoch(); }

  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  // The text form of the SID of the user this process runs as, or nullopt if any step fails.
  static std::optional<std::wstring> current_user_sid() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
    HandleCloser token{raw};
    DWORD size = 0;
    ::GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
    // The first call is expected to fail and serves to learn the size. The buffer holds the
    // TOKEN_USER and the SID it points to, so it must stay until the conversion is done.
    std::vector<std::uint8_t> buf(size);
    if (size == 0 || !::GetTokenInformation(token.h, TokenUser, buf.data(), size, &size)) return std::nullopt;
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return std::nullopt;
    LocalFreer owner{text};
    // The copy is made before owner frees the text that Windows allocated.
    return std::wstring(text);
  }
};

}  // namespace

namespace win32 {
DisplayCalls& display_calls() {
  // One table for the whole process, filled with Windows' functions on first use. It is returned
  // by reference, so a replaced entry applies to later calls.
  static DisplayCalls calls;
  return calls;
}
}  // namespace win32

DisplaySystem& platform_display_system() {
  // Created on first use and shared by all callers for the rest of the process.
  static Win32DisplaySystem system;
  return system;
}

}  // namespace quorblend::host
