// The read side of the PC's displays (devices, the display configuration, monitor names) and display
// modes with their changes.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>

#include "stream_host/pc/displays.hpp"
#include "core/utf8_text.hpp"

namespace quorblend::host {

namespace {

// Bounds the indexes asked, including those skipped for an empty name, so a source that keeps
// answering cannot hold enumerate_displays for ever.
constexpr std::uint32_t kMaxDevices = 64;
// The same kind of bound for list_display_modes.
constexpr std::uint32_t kMaxListedModes = 4096;

// Entries must be in lower case: looks_like_virtual_display folds the name and then searches it
// for each of them, so one with a capital letter would match nothing.
constexpr std::array<std::string_view, 10> kVirtualNeedles = {
    "virtual display", "idd", "usb display", "virtual monitor", "parsec virtual",
    "vdd",             "sudovda", "sudomaker", "amyuni", "indirect display"};

std::string config_error(std::string_view message, std::uint32_t code) {
  return std::string(message) + ": código " + std::to_string(code);
}

// Null means the real platform. The pointer is atomic because it may be set on one thread and read
// on another; it does not own what it points to.
std::atomic<DisplaySystem*> g_stand_in{nullptr};

}  // namespace

DisplaySystem& display_system() {
  if (DisplaySystem* s = g_stand_in.load()) return *s;
  return platform_display_system();
}

void use_display_system(DisplaySystem* stand_in) { g_stand_in.store(stand_in); }

// Lists detached devices too, so callers that want usable displays must test `attached`
// themselves. The list ends at the first index the system does not answer.
std::vector<DisplayDevice> enumerate_displays() {
  DisplaySystem& os = display_system();
  std::vector<DisplayDevice> out;
  for (std::uint32_t index = 0; index < kMaxDevices; ++index) {
    auto raw = os.enum_display_device(index);
    if (!raw) break;
    // A device without a name could not be asked for its modes or changed later; the next index
    // may still hold a real one.
    if (raw->device_name.empty()) continue;
    DisplayDevice d;
    d.device_name = raw->device_name;
    d.description = raw->device_string.empty() ? raw->device_name : raw->device_string;
    // A device with no current mode, as a detached one may be, stays in the list with the default
    // size and refresh rate.
    if (auto current = os.enum_display_settings(d.device_name, std::nullopt)) {
      d.width = current->width;
      d.height = current->height;
      d.refresh_hz = current->refresh_hz;
    }
    d.primary = (raw->state_flags & kDisplayPrimaryDevice) != 0;
    d.attached = (raw->state_flags & kDisplayAttachedToDesktop) != 0;
    out.push_back(std::move(d));
  }
  return out;
}

bool looks_like_virtual_display(std::string_view name) {
  if (name.empty()) return false;
  const std::string lower = ascii_lower(name);
  return std::any_of(kVirtualNeedles.begin(), kVirtualNeedles.end(),
                     [&](std::string_view needle) { return lower.find(needle) != std::string::npos; });
}

// Works in two steps: ask how many paths and modes there are, then fill buffers of that size. A
// non-zero code from either step becomes an error text that ends with the code.
std::expected<DisplayConfig, std::string> query_display_config() {
  DisplaySystem& os = display_system();
  std::uint32_t path_count = 0;
  std::uint32_t mode_count = 0;
  if (const auto rc = os.display_config_buffer_sizes(path_count, mode_count); rc != 0) {
    return std::unexpected(config_error("no se pudo preguntar cuántas pantallas hay", rc));
  }
  DisplayConfig config;
  config.paths.resize(path_count);
  config.mode_count = mode_count;
  // No retry when the set-up grew between the two calls: the caller asks again next time.
  if (const auto rc = os.query_display_config(config.paths, config.mode_count); rc != 0) {
    return std::unexpected(config_error("no se pudo leer la configuración de pantallas", rc));
  }
  // The answer is held to the counts of the first step, so neither the paths nor the mode count
  // can exceed what was asked for.
  if (config.paths.size() > path_count) config.paths.resize(path_count);
  config.mode_count = std::min(config.mode_count, mode_count);
  return config;
}

// An empty string means the source gave no name; callers that need one test for that.
std::string source_gdi_name(const DisplayPath& path) {
  return display_system().source_gdi_name(path.source_adapter, path.source_id).value_or(std::string());
}

TargetNames target_names(const DisplayPath& path) {
  auto raw = display_system().target_names(path.target_adapter, path.target_id);
  if (!raw) return {};
  return TargetNames{std::move(raw->monitor_name), std::move(raw->device_path)};
}

// A failed configuration query gives an empty list, so callers cannot tell it from a PC with no
// active display.
std::vector<ActiveTarget> list_active_targets() {
  std::vector<ActiveTarget> out;
  auto config = query_display_config();
  if (!config) return out;
  for (const DisplayPath& path : config->paths) {
    if (!(path.flags & kPathActive)) continue;
    TargetNames names = target_names(path);
    std::string gdi = source_gdi_name(path);
    // Both are needed by collect_display_entries: the GDI name finds the device and the device
    // path makes the id. A missing monitor name is accepted, since a fallback exists for it.
    if (gdi.empty() || names.device_path.empty()) continue;
    out.push_back(ActiveTarget{std::move(gdi), std::move(names.monitor_name), std::move(names.device_path)});
  }
  return out;
}

// Covers inactive paths as well, marked by the second field. The same monitor appears once for
// each path that names it, as nothing is merged here.
std::vector<MonitorName> list_monitor_names() {
  std::vector<MonitorName> out;
  auto config = query_display_config();
  if (!config) return out;
  for (const DisplayPath& path : config->paths) {
    TargetNames names = target_names(path);
    if (names.monitor_name.empty()) continue;
    out.push_back(MonitorName{std::move(names.monitor_name), (path.flags & kPathActive) != 0});
  }
  return out;
}

// Recognises our monitor by a piece of its device path, in any case. The needle must stay in lower
// case because the path is folded first.
bool is_own_virtual_monitor(std::string_view device_path) {
  return ascii_lower(device_path).find("mtt1337") != std::string::npos;
}

std::vector<std::string> own_virtual_monitor_names(bool active_only) {
  std::vector<std::string> out;
  auto config = query_display_config();
  if (!config) return out;
  for (const DisplayPath& path : config->paths) {
    if (active_only && !(path.flags & kPathActive)) continue;
    TargetNames names = target_names(path);
    if (names.monitor_name.empty() || !is_own_virtual_monitor(names.device_path)) continue;
    // Several paths can lead to the same monitor, so a name already in the list is not added
    // again.
    if (std::find(out.begin(), out.end(), names.monitor_name) == out.end()) out.push_back(std::move(names.monitor_name));
  }
  return out;
}

// Asks with active_only false, so a virtual monitor that is connected but switched off counts as
// present.
bool own_virtual_display_present() { return !own_virtual_monitor_names(false).empty(); }

// Inactive paths count too, which lets find_virtual_display recognise a virtual display that is
// currently detached.
std::vector<std::string> own_virtual_display_gdi_names() {
  std::vector<std::string> out;
  auto config = query_display_config();
  if (!config) return out;
  for (const DisplayPath& path : config->paths) {
    if (!is_own_virtual_monitor(target_names(path).device_path)) continue;
    std::string gdi = source_gdi_name(path);
    if (!gdi.empty() && std::find(out.begin(), out.end(), gdi) == out.end()) out.push_back(std::move(gdi));
  }
  return out;
}

// The names come from the caller, who fetches them once with own_virtual_display_gdi_names, so a
// loop over the devices does not query the configuration again for each one.
bool is_own_virtual_display(const DisplayDevice& device, const std::vector<std::string>& own_gdi_names) {
  return std::any_of(own_gdi_names.begin(), own_gdi_names.end(),
                     [&](const std::string& gdi) { return ascii_lower(gdi) == ascii_lower(device.device_name); });
}

// ---- Modes ----

std::string mode_change_text(const ModeChangeResult& result) {
  // ensure_mode uses this text as its error. Examples are "Refused(-2)" and, for a change, a
  // previous mode written as "Some((1920, 1080, 60))" or "None" when it could not be read.
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, mode_change::AlreadyThere>) {
          return "AlreadyThere";
        } else if constexpr (std::is_same_v<R, mode_change::NoSuchMode>) {
          return "NoSuchMode";
        } else if constexpr (std::is_same_v<R, mode_change::Refused>) {
          return "Refused(" + std::to_string(r.code) + ")";
        } else {
          std::string previous = "None";
          if (r.previous) {
            previous = "Some((" + std::to_string(r.previous->width) + ", " + std::to_string(r.previous->height) + ", " +
                       std::to_string(r.previous->refresh_hz) + "))";
          }
          return "Changed { width: " + std::to_string(r.width) + ", height: " + std::to_string(r.height) +
                 ", refresh: " + std::to_string(r.refresh) + ", previous: " + previous + " }";
        }
      },
      result);
}

// True when the actual rate lies within 1 Hz of a whole multiple of the requested one. For 60, 59
// fits (k = 1) and so does 119 (k = 2, 120 - 119 = 1), but 144 does not: k = 2 and 120 is 24 away.
// A zero on either side never matches.
bool refresh_matches(std::uint32_t requested_hz, std::uint32_t actual_hz) {
  if (requested_hz == 0 || actual_hz == 0) return false;
  // Rounds to the nearest multiple by adding half the divisor first; 64 bits keep that sum from
  // overflowing.
  std::uint64_t k = (static_cast<std::uint64_t>(actual_hz) + requested_hz / 2) / requested_hz;
  // A rate under half the request rounds to 0. It is compared with the request itself, so that 0
  // times the request does not pass for a match with a 1 Hz display.
  if (k == 0) k = 1;
  const std::int64_t diff = static_cast<std::int64_t>(k * requested_hz) - static_cast<std::int64_t>(actual_hz);
  return std::llabs(diff) < 2;
}

std::vector<DisplayMode> list_display_modes(std::string_view device_name) {
  DisplaySystem& os = display_system();
  const std::string name(device_name);
  std::vector<DisplayMode> out;
  for (std::uint32_t i = 0; i < kMaxListedModes; ++i) {
    auto m = os.enum_display_settings(name, i);
    if (!m) break;
    out.push_back(DisplayMode{m->width, m->height, m->refresh_hz, m->bits_per_pixel});
  }
  return out;
}

// Picks one mode of exactly this size and applies it. A refresh_hz of 0 means no preference.
// Otherwise a matching rate beats one that does not match, and within the same group the higher
// rate wins; without a match, the highest rate of that size is still used.
ModeChangeResult change_display_mode(std::string_view device_name, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t refresh_hz) {
  DisplaySystem& os = display_system();
  const std::string name(device_name);
  // A display whose current mode cannot be read is still tried; the result then carries no
  // previous mode.
  const auto current = os.enum_display_settings(name, std::nullopt);
  if (current && current->width == width && current->height == height &&
      (refresh_hz == 0 || refresh_matches(refresh_hz, current->refresh_hz))) {
    return mode_change::AlreadyThere{};
  }
  std::optional<RawDisplayMode> kept;
  // Tells whether `kept` fits the requested rate. It must change together with `kept`, as the
  // comparison below relies on it.
  bool kept_matches = false;
  for (std::uint32_t i = 0;; ++i) {
    auto m = os.enum_display_settings(name, i);
    if (!m) break;
    // Size must be exact, and modes below 32 bits per pixel are not considered.
    if (m->width != width || m->height != height || m->bits_per_pixel < 32) continue;
    if (!kept) {
      kept = m;
      kept_matches = refresh_hz != 0 && refresh_matches(refresh_hz, m->refresh_hz);
      continue;
    }
    if (refresh_hz == 0) {
      if (m->refresh_hz > kept->refresh_hz) kept = m;
      continue;
    }
    const bool matches = refresh_matches(refresh_hz, m->refresh_hz);
    // For 60 Hz and modes at 59, 120 and 144, 59 is kept first, 120 also matches and is higher so
    // it replaces it, and 144 does not match and is dropped. The result is 120.
    if (matches != kept_matches) {
      if (matches) {
        kept = m;
        kept_matches = true;
      }
    } else if (m->refresh_hz > kept->refresh_hz) {
      kept = m;
    }
  }
  if (!kept) return mode_change::NoSuchMode{};
  // A session's mode is temporary: CDS_FULLSCREEN, never the registry.
  const std::int32_t rc = os.change_display_settings(&name, &*kept, kDmModeFields, kCdsFullscreen);
  if (rc != kDispChangeSuccessful) return mode_change::Refused{rc};
  mode_change::Changed changed{kept->width, kept->height, kept->refresh_hz, std::nullopt};
  // The mode from before the change, in the form restore_display_mode takes to bring it back.
  if (current) changed.previous = ModeTriple{current->width, current->height, current->refresh_hz};
  return changed;
}

// Keeps the current size and changes the refresh rate alone. Unlike change_display_mode it does
// not settle for a rate that does not match: without a fitting one it answers NoSuchMode and
// leaves the display as it is.
ModeChangeResult match_refresh_rate(std::string_view device_name, std::uint32_t frame_rate) {
  DisplaySystem& os = display_system();
  const std::string name(device_name);
  const auto current = os.enum_display_settings(name, std::nullopt);
  if (!current) return mode_change::NoSuchMode{};
  // Any fitting rate is good enough: at 120 Hz, a stream of 60 causes no change even if 240 is on
  // offer.
  if (frame_rate != 0 && refresh_matches(frame_rate, current->refresh_hz)) return mode_change::AlreadyThere{};
  std::vector<RawDisplayMode> same_size;
  for (std::uint32_t i = 0;; ++i) {
    auto m = os.enum_display_settings(name, i);
    if (!m) break;
    // Interlaced modes are left out, which change_display_mode does not do.
    if (m->width == current->width && m->height == current->height && !(m->display_flags & kDmInterlaced) &&
        m->bits_per_pixel >= 32) {
      same_size.push_back(*m);
    }
  }
  if (same_size.empty() || frame_rate == 0) return mode_change::NoSuchMode{};
  std::optional<std::uint32_t> best;
  for (const auto& m : same_size) {
    // The highest fitting rate wins: for 30 frames and rates of 60, 75 and 120, 75 is no multiple
    // and 120 is chosen.
    if (refresh_matches(frame_rate, m.refresh_hz) && (!best || m.refresh_hz > *best)) best = m.refresh_hz;
  }
  if (!best) return mode_change::NoSuchMode{};
  // Takes the first mode listed with that rate. It finds one for certain, because `best` came from
  // this same list.
  const auto chosen = std::find_if(same_size.begin(), same_size.end(), [&](const auto& m) { return m.refresh_hz == *best; });
  const std::int32_t rc = os.change_display_settings(&name, &*chosen, kDmModeFields, kCdsFullscreen);
  if (rc != kDispChangeSuccessful) return mode_change::Refused{rc};
  return mode_change::Changed{chosen->width, chosen->height, chosen->refresh_hz,
                              ModeTriple{current->width, current->height, current->refresh_hz}};
}

// Windows keeps the primary display at the origin of the desktop, so all attached displays are
// shifted by the target's position. With the target at (1920, 0) and the old primary at (0, 0),
// the target moves to (0, 0) and the other to (-1920, 0), so their arrangement is kept.
bool set_primary_display(std::string_view device_name) {
  DisplaySystem& os = display_system();
  const std::string name(device_name);
  const auto target = os.enum_display_settings(name, std::nullopt);
  if (!target) return false;
  const std::int32_t dx = target->x;
  const std::int32_t dy = target->y;
  // At the origin and already primary there is nothing to do, and stopping here avoids a needless
  // reset of the displays.
  if (dx == 0 && dy == 0) {
    for (const DisplayDevice& d : enumerate_displays()) {
      if (d.device_name == name && d.primary) return true;
    }
  }
  bool ok = true;
  for (const DisplayDevice& d : enumerate_displays()) {
    if (!d.attached) continue;
    auto settings = os.enum_display_settings(d.device_name, std::nullopt);
    if (!settings) continue;
    // Subtracting as unsigned makes an extreme position wrap around instead of being a signed
    // overflow, which is undefined.
    settings->x = static_cast<std::int32_t>(static_cast<std::uint32_t>(settings->x) - static_cast<std::uint32_t>(dx));
    settings->y = static_cast<std::int32_t>(static_cast<std::uint32_t>(settings->y) - static_cast<std::uint32_t>(dy));
    // Only the position and the primary role are stored: the display may be running a session's
    // temporary mode, and naming the mode fields here would write that mode into the registry.
    std::uint32_t flags = kCdsUpdateRegistry | kCdsNoReset;
    if (d.device_name == name) flags |= kCdsSetPrimary;
    if (os.change_display_settings(&d.device_name, &*settings, kDmPosition, flags) != kDispChangeSuccessful) {
      // One refusal does not stop the loop: the remaining displays are still moved, and the caller
      // learns of it from the result.
      ok = false;
    }
  }
  // The changes above were only stored, because of the no-reset flag; this call without a device
  // applies them together. It runs even after a refusal.
  if (os.change_display_settings(nullptr, nullptr, 0, 0) != kDispChangeSuccessful) ok = false;
  return ok;
}

// Tries the saved mode first. Without one, or when Windows refuses it, control falls through to
// the stored mode, and the outcome of that last attempt is not reported.
void restore_display_mode(std::string_view device_name, std::optional<ModeTriple> saved) {
  DisplaySystem& os = display_system();
  const std::string name(device_name);
  if (saved) {
    RawDisplayMode m;
    m.width = saved->width;
    m.height = saved->height;
    m.refresh_hz = saved->refresh_hz;
    if (os.change_display_settings(&name, &m, kDmModeFields, 0) == kDispChangeSuccessful) return;
  }
  // Back to the mode stored in the registry.
  (void)os.change_display_settings(&name, nullptr, 0, 0);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> largest_resolutions(std::string_view device_name) {
  std::vector<Size> sizes;
  for (const DisplayMode& m : list_display_modes(device_name)) sizes.emplace_back(m.width, m.height);
  std::stable_sort(sizes.begin(), sizes.end(), [](const Size& a, const Size& b) {
    // The area is worked out in 64 bits, as the product of two 32-bit numbers may not fit in 32.
    // Sizes of equal area keep the order in which they were listed.
    return static_cast<std::uint64_t>(a.first) * a.second > static_cast<std::uint64_t>(b.first) * b.second;
  });
  // One size is listed once per refresh rate and depth; sorting brings such repeats together, and
  // neighbours that are equal become one. This must come before the cut to six, or a single size
  // could fill the list.
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  if (sizes.size() > 6) sizes.resize(6);
  return sizes;
}

namespace {

// Needs the exact name and an attached display; the refresh rate is not looked at.
bool shows_size(std::string_view name, std::uint32_t width, std::uint32_t height) {
  for (const DisplayDevice& d : enumerate_displays()) {
    if (d.attached && d.device_name == name && d.width == width && d.height == height) return true;
  }
  return false;
}

// Up to 20 checks 100 ms apart for an attached display of this name showing W×H.
bool wait_for_size(std::string_view name, std::uint32_t width, std::uint32_t height) {
  for (int check = 0; check < 20; ++check) {
    if (shows_size(name, width, height)) return true;
    display_system().sleep(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

// The wait runs whatever the change answered, since the size may already be there. The caller gets
// both facts: what the change reported and which size was really seen.
ModeAndSize set_mode_and_wait(std::string_view device_name, std::uint32_t width, std::uint32_t height,
                              std::uint32_t refresh_hz) {
  ModeAndSize out{change_display_mode(device_name, width, height, refresh_hz), std::nullopt};
  if (wait_for_size(device_name, width, height)) {
    out.seen = Size{width, height};
    return out;
  }
  // The size did not arrive in time, so the one showing now is reported. `seen` stays empty if no
  // device has this name any more.
  for (const DisplayDevice& d : enumerate_displays()) {
    if (d.device_name == device_name) {
      out.seen = Size{d.width, d.height};
      break;
    }
  }
  return out;
}

// Success is judged by the size on screen, not by the answer to the change: a refusal still ends
// in Changed if the size shows up during the wait. A display already at this size is left alone
// even when its refresh rate differs.
std::expected<EnsureModeOutcome, std::string> ensure_mode(std::string_view device_name, std::uint32_t width,
                                                          std::uint32_t height, std::uint32_t refresh_hz) {
  if (shows_size(device_name, width, height)) return EnsureModeOutcome::AlreadyThere;
  const ModeChangeResult result = change_display_mode(device_name, width, height, refresh_hz);
  if (wait_for_size(device_name, width, height)) return EnsureModeOutcome::Changed;
  return std::unexpected(mode_change_text(result));
}

}  // namespace quorblend::host
