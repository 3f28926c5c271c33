// The simulated PC's displays: a scene in memory that tests set and read back.
#include <mutex>

#include "stream_host/host_shared.hpp"
#include "stream_host/sim/displays.hpp"

namespace quorblend::host {
namespace {

// Guards the scene; each function below takes it before calling scene(). It isn't recursive, so
// none of them may call another while holding it.
std::mutex& scene_mutex() {
  static std::mutex m;
  return m;
}
sim::DisplayScene& scene() {
  static sim::DisplayScene s;
  return s;
}

}  // namespace

namespace sim {
void set_display_scene(DisplayScene next) {
  std::lock_guard lock(scene_mutex());
  scene() = std::move(next);
}
// Returns a copy, so later changes to the scene don't reach the caller.
DisplayScene display_scene() {
  std::lock_guard lock(scene_mutex());
  return scene();
}
}  // namespace sim

std::vector<DisplayDevice> enumerate_displays() {
  std::lock_guard lock(scene_mutex());
  auto devices = scene().devices;
  // Only the copy is cut to 64 devices; display_scene still gives back the full list.
  if (devices.size() > 64) devices.resize(64);
  return devices;
}

std::vector<DisplayMode> list_display_modes(std::string_view device_name) {
  std::lock_guard lock(scene_mutex());
  const auto it = scene().modes.find(std::string(device_name));
  // An unknown device name gives an empty list, the same as a device without modes.
  if (it == scene().modes.end()) return {};
  auto modes = it->second;
  if (modes.size() > 4096) modes.resize(4096);
  return modes;
}

bool virtual_display_settings_present() {
  std::lock_guard lock(scene_mutex());
  return scene().virtual_settings_present;
}

std::vector<Resolution> read_virtual_display_resolutions() {
  std::lock_guard lock(scene_mutex());
  return scene().virtual_resolutions;
}

std::vector<DisplayEntry> collect_display_entries() {
  std::lock_guard lock(scene_mutex());
  return scene().entries;
}

HdrDecision decide_hdr_announcement(HostShared& shared) {
  HdrDecision decision;
  {
    // The inner block releases the scene lock before the note's lock is taken, so the two are
    // never held together here.
    std::lock_guard lock(scene_mutex());
    decision = scene().hdr;
  }
  auto note = shared.hdr_note.lock();
  // A poisoned note is left as it is, but the caller still gets the decision.
  if (!note.poisoned()) *note = HdrNote{decision.kind, decision.display, decision.announce};
  return decision;
}

std::vector<Resolution> load_extra_virtual_resolutions() {
  std::lock_guard lock(scene_mutex());
  return scene().extra_resolutions;
}

// Replaces the whole list, so a caller that adds a size must pass the existing ones too.
void store_extra_virtual_resolutions(const std::vector<Resolution>& sizes) {
  std::lock_guard lock(scene_mutex());
  scene().extra_resolutions = sizes;
}

}  // namespace quorblend::host
