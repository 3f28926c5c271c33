// The displays subsystem's Windows side (monitor enumeration, modes, the virtual display driver's
// files, the HDR check) is built with that subsystem; until then the control service sees a PC
// without displays to offer and announces no HDR, which clients handle as "automatic".
#include "stream_host/displays.hpp"

namespace quorblend::host {

std::vector<DisplayDevice> enumerate_displays() { return {}; }
std::vector<DisplayMode> list_display_modes(std::string_view) { return {}; }
bool virtual_display_settings_present() { return false; }
std::vector<Resolution> read_virtual_display_resolutions() { return {}; }
std::vector<DisplayEntry> collect_display_entries() { return {}; }
HdrDecision decide_hdr_announcement(HostShared&) { return {}; }
std::vector<Resolution> load_extra_virtual_resolutions() { return {}; }
void store_extra_virtual_resolutions(const std::vector<Resolution>&) {}

}  // namespace quorblend::host
