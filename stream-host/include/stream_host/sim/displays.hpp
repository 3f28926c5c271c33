#pragma once
// The simulated PC's displays, set by tests. Not compiled into the Windows build.

#include <map>
#include <string>
#include <vector>

#include "stream_host/displays.hpp"

namespace quorblend::host::sim {

struct DisplayScene {
  std::vector<DisplayDevice> devices;
  std::map<std::string, std::vector<DisplayMode>> modes;  // by device name
  bool virtual_settings_present = false;
  std::vector<Resolution> virtual_resolutions;
  std::vector<DisplayEntry> entries;
  HdrDecision hdr;
  std::vector<Resolution> extra_resolutions;  // what add_virtual_display_resolution kept
};

void set_display_scene(DisplayScene scene);
DisplayScene display_scene();

}  // namespace quorblend::host::sim
