#pragma once
// What the control service asks of the displays subsystem: the PC's displays and their modes, the
// virtual display's resolutions, the entries offered to clients and the HDR announcement. The
// simulated PC keeps a scene that tests set (stream_host/sim/displays.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorblend::host {

struct HostShared;

struct DisplayDevice {
  std::string device_name;  // the GDI device name
  std::string description;
  std::uint32_t width = 0;  // the current mode; 0 when it cannot be read
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  bool primary = false;
  bool attached = false;  // attached to the desktop
};

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  std::uint32_t bits_per_pixel = 0;
};

struct DisplayEntry {
  std::string id;
  std::string device_name;
  std::string name;  // the monitor's name
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  bool primary = false;
  bool is_virtual = false;
};

using Resolution = std::pair<std::uint32_t, std::uint32_t>;

// At most 64 devices, in the order Windows lists them.
std::vector<DisplayDevice> enumerate_displays();
// At most 4096 modes of one device.
std::vector<DisplayMode> list_display_modes(std::string_view device_name);
// Whether the virtual display driver's settings file "C:\VirtualDisplayDriver\vdd_settings.xml"
// exists; serverinfo asks for the virtual resolutions only then.
bool virtual_display_settings_present();
std::vector<Resolution> read_virtual_display_resolutions();
std::vector<DisplayEntry> collect_display_entries();

// One empty "display" element; `current` is 1 when the entry's id is the given one.
std::string write_display_element(const std::optional<std::string>& current_id, const DisplayEntry& entry);

struct HdrDecision {
  std::uint8_t kind = 3;  // 0..3; 3 never announces
  std::string display;
  bool announce = false;
  bool announces() const { return announce && kind != 3; }
};
// Keeps its outcome in the host record's hdr_note.
HdrDecision decide_hdr_announcement(HostShared& shared);

// The "quorbid" query value trimmed, when 8-128 bytes of printable ASCII other than space; else
// empty.
std::string device_id_from_query(const std::map<std::string, std::string>& query);

// The virtual display's list of extra sizes holds at most this many; later sizes are not added.
inline constexpr std::size_t kMaxExtraVirtualResolutions = 32;

// Adds a size to the virtual display's extra list unless it is out of range (640-7680 x 480-4320),
// already listed, or the list is full; a failed write is not reported.
void add_virtual_display_resolution(std::uint32_t width, std::uint32_t height);

// The platform side of the extra list (the list file of the display subsystem).
std::vector<Resolution> load_extra_virtual_resolutions();
void store_extra_virtual_resolutions(const std::vector<Resolution>& sizes);

}  // namespace quorblend::host
