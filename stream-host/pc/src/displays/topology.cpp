// Which displays form the desktop: switching display paths on and off by monitor name, setting the
// PC's monitors aside for a session and bringing them back, moving the primary role, the attach record
// (display-attached.txt) that every such change writes first, and the two restore triggers (the
// RunOnce value and the guardian process).
#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <system_error>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/text.hpp"
#include "stream_host/pc/displays.hpp"
#include "core/utf8_text.hpp"
#include "display_text.hpp"

namespace quorblend::host {

namespace {

// Bare file name; undo_leftover_display_attach joins it to the host data folder, while the
// functions that write the record are handed a full path by their caller.
constexpr std::string_view kAttachRecord = "display-attached.txt";

using display_text::iequal_ascii;

// Returns the trimmed text after the first line that starts with key. That first match decides:
// when its value is blank the answer is nullopt, even if a later line with the same key holds
// something.
std::optional<std::string> record_line_value(std::span<const std::string_view> lines, std::string_view key) {
  for (std::string_view line : lines) {
    if (line.substr(0, key.size()) != key) continue;
    std::string value(trim_white_space(line.substr(key.size())));
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Reads the part of a parked line after "parked=". "Panel|1920|1080|60|-1920|0" splits into six
// pieces: name, width, height, refresh rate, x and y. Fewer than six pieces, or a number that does
// not parse, rejects the line as a whole; pieces beyond the sixth are ignored.
std::optional<ParkedDisplay> parked_line(std::string_view rest) {
  rest = trim_white_space(rest);
  std::vector<std::string_view> pieces;
  while (true) {
    const auto bar = rest.find('|');
    // On the last piece bar is npos, so substr takes all that is left and the loop ends after
    // storing it.
    pieces.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (pieces.size() < 6) return std::nullopt;
  // An empty name would match every display path when switched back on.
  if (pieces[0].empty()) return std::nullopt;
  const auto w = platform::parse_decimal<std::uint32_t>(pieces[1], platform::LeadingPlus::Allowed);
  const auto h = platform::parse_decimal<std::uint32_t>(pieces[2], platform::LeadingPlus::Allowed);
  const auto hz = platform::parse_decimal<std::uint32_t>(pieces[3], platform::LeadingPlus::Allowed);
  // The position is signed, unlike the size, because a display to the left of or above the primary
  // one has negative coordinates.
  const auto x = platform::parse_decimal<std::int32_t>(pieces[4], platform::LeadingPlus::Allowed);
  const auto y = platform::parse_decimal<std::int32_t>(pieces[5], platform::LeadingPlus::Allowed);
  if (!w || !h || !hz || !x || !y) return std::nullopt;
  return ParkedDisplay{std::string(pieces[0]), *w, *h, *hz, *x, *y};
}

// Function-local static, so the flag is built on first use and is the same one for each caller in
// the process.
std::once_flag& guardian_once() {
  static std::once_flag once;
  return once;
}

void sleep_ms(int ms) { display_system().sleep(std::chrono::milliseconds(ms)); }

}  // namespace

// ---- The attach record ----

std::string display_attach_record_text(const DisplayAttachRecord& record) {
  std::string text = "display=" + record.display + "\n";
  // The primary line is written only when there is one to bring back; the reader turns a missing
  // line into nullopt, so the record survives a round trip.
  if (record.primary) text += "primary=" + *record.primary + "\n";
  for (const ParkedDisplay& p : record.parked) {
    text += "parked=" + p.name + "|" + std::to_string(p.width) + "|" + std::to_string(p.height) + "|" +
            std::to_string(p.refresh_hz) + "|" + std::to_string(p.x) + "|" + std::to_string(p.y) + "\n";
  }
  return text;
}

// Turns the record's text back into its fields. Text that is not valid UTF-8 or has no usable
// display line gives no record at all, whereas a bad parked line is dropped on its own so the
// remaining monitors can still be restored.
std::optional<DisplayAttachRecord> parse_display_attach_record(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const auto lines = display_text::split_lines(text);
  DisplayAttachRecord record;
  // Only the first display line counts: an empty one makes no record, whatever follows.
  auto display = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return l.substr(0, 8) == "display="; });
  if (display == lines.end()) return std::nullopt;
  record.display = std::string(trim_white_space(display->substr(8)));
  if (record.display.empty()) return std::nullopt;
  record.primary = record_line_value(lines, "primary=");
  for (std::string_view line : lines) {
    if (line.substr(0, 7) != "parked=") continue;
    if (auto p = parked_line(line.substr(7))) record.parked.push_back(std::move(*p));
  }
  return record;
}

void write_display_attach_record(const std::filesystem::path& path, const DisplayAttachRecord& record) {
  // One writer at a time, through a temporary file: a crash never leaves half a record.
  static std::mutex write_lock;
  std::lock_guard lock(write_lock);
  (void)platform::ensure_dir(path.parent_path());
  (void)platform::replace_file(path, display_attach_record_text(record));
}

std::optional<DisplayAttachRecord> read_display_attach_record(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  return parse_display_attach_record(*text);
}

// ---- Paths on and off ----

std::expected<std::uint32_t, std::string> set_display_active(std::string_view monitor_name, bool on) {
  // Switches paths by monitor name and returns how many were changed. The name matches as a
  // substring, ignoring ASCII case, so "Panel" also hits "Panel 2". Switching on picks one
  // inactive path; switching off clears each active path that matches. Zero means nothing had to
  // change or nothing matched, while an error means the query failed or Windows refused the new
  // layout.
  auto config = query_display_config();
  if (!config) return std::unexpected(config.error());
  const std::string wanted = ascii_lower(monitor_name);
  std::vector<DisplayPath>& paths = config->paths;
  const auto matches = [&](const DisplayPath& p) {
    return ascii_lower(target_names(p).monitor_name).find(wanted) != std::string::npos;
  };
  std::uint32_t count = 0;
  if (on) {
    // Prefer a path whose source drives nothing yet: another one would clone that display or be refused.
    const auto source_in_use = [&](const DisplayPath& p) {
      return std::any_of(paths.begin(), paths.end(), [&](const DisplayPath& q) {
        return (q.flags & kPathActive) && q.source_adapter == p.source_adapter && q.source_id == p.source_id;
      });
    };
    DisplayPath* pick = nullptr;
    // Fallback for when each matching path shares its source with an active one: the first match
    // is tried anyway and Windows decides.
    DisplayPath* first = nullptr;
    for (DisplayPath& p : paths) {
      // Active paths are skipped, so calling twice for two monitors of one name lights the first
      // and then the second.
      if ((p.flags & kPathActive) || !matches(p)) continue;
      if (!first) first = &p;
      // For example, if source 0 already drives an active path and the monitor has paths from
      // sources 0 and 1, the loop passes over the first and stops at the second.
      if (!source_in_use(p)) {
        pick = &p;
        break;
      }
    }
    if (!pick) pick = first;
    if (pick) {
      pick->flags |= kPathActive;
      ++count;
    }
  } else {
    for (DisplayPath& p : paths) {
      if ((p.flags & kPathActive) && matches(p)) {
        p.flags &= ~kPathActive;
        ++count;
      }
    }
  }
  // Leaves before touching the system, so a call with nothing to do does not apply a display
  // configuration.
  if (count == 0) return 0u;
  // The mode indexes point into a mode table that set_display_config is not given here. Marking
  // them invalid on all paths, not just the changed one, leaves the choice of modes to Windows,
  // which kSdcAllowChanges permits.
  for (DisplayPath& p : paths) {
    p.source_mode_index = kModeIndexInvalid;
    p.target_mode_index = kModeIndexInvalid;
  }
  DisplaySystem& os = display_system();
  const std::int32_t first_rc =
      os.set_display_config(paths, kSdcApply | kSdcUseSuppliedDisplayConfig | kSdcSaveToDatabase | kSdcAllowChanges);
  if (first_rc == 0) return count;
  // Second try without saving to the database: the layout may still be accepted for now even when
  // Windows will not store it. Both codes go into the error text if this fails too.
  const std::int32_t second_rc = os.set_display_config(paths, kSdcApply | kSdcUseSuppliedDisplayConfig | kSdcAllowChanges);
  if (second_rc == 0) return count;
  return std::unexpected("Windows rechazó " + std::string(on ? "encender" : "apagar") + " «" + std::string(monitor_name) +
                         "»: códigos " + std::to_string(first_rc) + " y " + std::to_string(second_rc));
}

// Compares whole names, ignoring ASCII case, unlike the substring match in set_display_active. The
// result is empty while the monitor is off and has several entries when active monitors share a
// name.
std::vector<std::string> gdi_names_of_monitor(const std::vector<ActiveTarget>& targets, std::string_view monitor_name) {
  std::vector<std::string> out;
  for (const ActiveTarget& t : targets) {
    if (iequal_ascii(t.monitor_name, monitor_name)) out.push_back(t.gdi_name);
  }
  return out;
}

namespace {

// An all-zero mode, sent with the detach fields, is how Windows is told to take a display off the
// desktop. The first call only stores that in the registry, because of kCdsNoReset; the second,
// with no device and no mode, applies what was stored.
void detach_display(const std::string& name) {
  DisplaySystem& os = display_system();
  RawDisplayMode detach{};
  (void)os.change_display_settings(&name, &detach, kDmDetachFields, kCdsUpdateRegistry | kCdsNoReset);
  (void)os.change_display_settings(nullptr, nullptr, 0, 0);
}

// The PC's own displays are everything on the desktop but the virtual display driver's: a monitor
// of another virtual display product is one of the owner's monitors like any other.
struct PhysicalTest {
  // Snapshot taken when the object is built. Make a new PhysicalTest after switching displays,
  // since the set of GDI names may have changed.
  std::vector<std::string> own = own_virtual_display_gdi_names();
  bool operator()(const DisplayDevice& d) const { return d.attached && !is_own_virtual_display(d, own); }
};

bool is_own_name(const std::vector<std::string>& own_names, std::string_view monitor_name) {
  return std::any_of(own_names.begin(), own_names.end(), [&](const std::string& n) { return iequal_ascii(n, monitor_name); });
}

}  // namespace

// Switches the parked monitors on, waits until all those with a known mode show up as active
// targets, sets their modes, and finally removes the RunOnce value because the restore has been
// done. Individual failures do not stop the rest.
void restore_parked_displays(const std::vector<ParkedDisplay>& parked) {
  for (const ParkedDisplay& p : parked) (void)set_display_active(p.name, true);
  std::vector<const ParkedDisplay*> wanted;
  for (const ParkedDisplay& p : parked) {
    // Zero width or refresh rate means the mode could not be read when the monitor was parked. It
    // is still switched on above, but keeps whatever mode Windows gives it.
    if (p.width != 0 && p.refresh_hz != 0) wanted.push_back(&p);
  }
  if (!wanted.empty()) {
    // A monitor takes a moment to appear after its path is enabled. Twenty passes of 150 ms give
    // about three seconds; after that the modes are left alone. One missing monitor holds back the
    // modes of all, and each pass reads the targets afresh.
    for (int pass = 0; pass < 20; ++pass) {
      const auto targets = list_active_targets();
      std::vector<std::vector<std::string>> names;
      bool all_found = true;
      for (const ParkedDisplay* p : wanted) {
        names.push_back(gdi_names_of_monitor(targets, p->name));
        if (names.back().empty()) {
          all_found = false;
          break;
        }
      }
      if (!all_found) {
        sleep_ms(150);
        continue;
      }
      // With two monitors called "Panel", each of their entries lists two GDI names, so a name no
      // longer identifies one display and the pairing by order below is used for the whole set.
      const bool unique = std::all_of(names.begin(), names.end(), [](const auto& n) { return n.size() == 1; });
      if (unique) {
        for (std::size_t i = 0; i < wanted.size(); ++i) {
          (void)change_display_mode(names[i][0], wanted[i]->width, wanted[i]->height, wanted[i]->refresh_hz);
        }
      } else {
        // Two monitors of one name: the modes go to the attached physical displays in order.
        std::vector<DisplayDevice> kept;
        const PhysicalTest is_physical;
        for (DisplayDevice& d : enumerate_displays()) {
          if (is_physical(d)) kept.push_back(std::move(d));
        }
        for (std::size_t i = 0; i < wanted.size() && i < kept.size(); ++i) {
          (void)change_display_mode(kept[i].device_name, wanted[i]->width, wanted[i]->height, wanted[i]->refresh_hz);
        }
      }
      break;
    }
  }
  delete_restore_runonce();
}

// Puts the desktop back from a record left behind: parked monitors first, then the primary role,
// then the recorded display is detached. Returns the name of the detached display, or else the
// first parked monitor's name, or nullopt when there was nothing to undo.
std::optional<std::string> undo_leftover_display_attach() {
  const std::filesystem::path path = host_data_dir() / kAttachRecord;
  auto record = read_display_attach_record(path);
  if (!record) return std::nullopt;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (!record->parked.empty()) {
    restore_parked_displays(record->parked);
    // Gives Windows time to settle the new layout before the displays are listed again below.
    sleep_ms(800);
  }
  const auto devices = enumerate_displays();
  // A record made only for parking holds "-" as its display, which is no device name, so this
  // stays false and nothing is detached.
  const bool attached = std::any_of(devices.begin(), devices.end(),
                                    [&](const DisplayDevice& d) { return d.attached && d.device_name == record->display; });
  if (attached) {
    // The role moves while the recorded display is still attached, and only if the earlier primary
    // is attached too; otherwise Windows chooses a primary after the detach.
    if (record->primary) {
      for (const DisplayDevice& d : enumerate_displays()) {
        if (d.attached && d.device_name == *record->primary) {
          (void)set_primary_display(*record->primary);
          break;
        }
      }
    }
    detach_display(record->display);
    return record->display;
  }
  if (!record->parked.empty()) return record->parked.front().name;
  return std::nullopt;
}

bool return_desktop_to_physical_displays() {
  // Only the virtual display driver's own monitor is switched off: another product's virtual display,
  // or a monitor whose name merely looks virtual, is the owner's business.
  std::vector<std::string> virtual_on = own_virtual_monitor_names(true);
  const std::vector<std::string> own_names = own_virtual_monitor_names(false);
  const PhysicalTest is_physical;
  if (virtual_on.empty()) {
    for (const DisplayDevice& d : enumerate_displays()) {
      if (is_physical(d) && d.primary) return false;
    }
  }
  {
    const auto devices = enumerate_displays();
    if (std::none_of(devices.begin(), devices.end(), is_physical)) {
      // Tries the inactive monitors one by one and stops at the first that really switches on; one
      // is enough to hold the desktop.
      for (const MonitorName& m : list_monitor_names()) {
        if (m.active || is_own_name(own_names, m.name)) continue;
        auto switched = set_display_active(m.name, true);
        if (switched && *switched > 0) {
          sleep_ms(900);
          break;
        }
      }
    }
  }
  for (const std::string& name : virtual_on) (void)set_display_active(name, false);
  if (!virtual_on.empty()) sleep_ms(900);
  // Built again because the monitors switched above may have changed which GDI names belong to the
  // virtual driver.
  const PhysicalTest is_physical_now;
  for (const DisplayDevice& d : enumerate_displays()) {
    // Only the first physical display in the listing is considered; it is made primary unless it
    // already is.
    if (!is_physical_now(d)) continue;
    if (!d.primary) (void)set_primary_display(d.device_name);
    break;
  }
  return true;
}

std::optional<DisplayPlacement> current_display_placement(std::string_view device_name) {
  const auto m = display_system().enum_display_settings(std::string(device_name), std::nullopt);
  // A mode without width or height describes no visible area, so it counts as no placement.
  if (!m || m->width == 0 || m->height == 0) return std::nullopt;
  return DisplayPlacement{m->x, m->y, m->width, m->height};
}

// ---- The four session jobs ----

std::vector<std::string> switch_on_virtual_monitors() {
  // Switches on the own virtual monitors that are not active yet and returns just those it lit.
  // Monitors that were already on are left out of the result, so it can serve as the list of what
  // to switch off later.
  const std::vector<std::string> active = own_virtual_monitor_names(true);
  std::vector<std::string> candidates;
  for (std::string& name : own_virtual_monitor_names(false)) {
    if (!is_own_name(active, name)) candidates.push_back(std::move(name));
  }
  std::vector<std::string> switched;
  for (const std::string& name : candidates) {
    auto n = set_display_active(name, true);
    if (n && *n > 0) switched.push_back(name);
  }
  if (!switched.empty()) {
    // Waits up to 30 times 50 ms, about a second and a half, until an own virtual display is
    // attached. One is enough, and the names are returned even if the wait runs out.
    for (int check = 0; check < 30; ++check) {
      const auto devices = enumerate_displays();
      const auto own = own_virtual_display_gdi_names();
      if (std::any_of(devices.begin(), devices.end(),
                      [&](const DisplayDevice& d) { return d.attached && is_own_virtual_display(d, own); })) {
        break;
      }
      sleep_ms(50);
    }
  }
  return switched;
}

namespace {

// To be called before any monitor goes dark. The record comes first because the restore triggers
// have nothing to work from without it.
void record_then_guard(const std::filesystem::path& record_path, const DisplayAttachRecord& record) {
  write_display_attach_record(record_path, record);
  add_restore_runonce();
  start_display_guardian();
}

}  // namespace

std::vector<ParkedDisplay> park_pc_monitors(const std::filesystem::path& record_path) {
  // Each parked monitor keeps the mode of its own display: monitor name → GDI name through the active
  // targets → device. Pairing the two lists by position would give one monitor another's mode.
  const auto devices = enumerate_displays();
  // Modes are read before anything is switched off, as a monitor that has left the desktop has no
  // current mode to save.
  const auto targets = list_active_targets();
  const std::vector<std::string> own_names = own_virtual_monitor_names(false);
  const PhysicalTest is_physical;
  std::vector<ParkedDisplay> parked;
  for (const MonitorName& m : list_monitor_names()) {
    if (!m.active || is_own_name(own_names, m.name)) continue;
    // The zeros stand for an unknown mode and stay if no attached physical display is found for
    // the monitor; restore_parked_displays then only switches it on.
    ParkedDisplay p{m.name, 0, 0, 0, 0, 0};
    for (const std::string& gdi : gdi_names_of_monitor(targets, m.name)) {
      const auto d = std::find_if(devices.begin(), devices.end(),
                                  [&](const DisplayDevice& dev) { return is_physical(dev) && iequal_ascii(dev.device_name, gdi); });
      if (d != devices.end()) {
        p.width = d->width;
        p.height = d->height;
        p.refresh_hz = d->refresh_hz;
        break;
      }
    }
    parked.push_back(std::move(p));
  }
  if (parked.empty()) return parked;
  // The "-" fills the display field when no display was attached by the session, because the
  // parser refuses a record whose display is empty.
  DisplayAttachRecord record{"-", std::nullopt, parked};
  // Keeps the display and primary that make_virtual_display_primary may have stored; writing only
  // the parked list would lose the way back for the primary role. The parked list itself is
  // replaced.
  if (auto old = read_display_attach_record(record_path)) {
    record.display = old->display;
    record.primary = old->primary;
  }
  record_then_guard(record_path, record);
  for (const ParkedDisplay& p : parked) (void)set_display_active(p.name, false);
  return parked;
}

std::optional<std::string> make_virtual_display_primary(std::string_view device_name,
                                                        const std::filesystem::path& record_path) {
  // Gives the role to the named display and returns the one that had it, or nullopt if no other
  // display was primary or the change failed. It writes a record with an empty parked list, so it
  // has to run before park_pc_monitors, which keeps these fields, and not after.
  std::optional<std::string> previous;
  for (const DisplayDevice& d : enumerate_displays()) {
    if (d.primary && d.device_name != device_name) {
      previous = d.device_name;
      break;
    }
  }
  if (!previous) return std::nullopt;
  write_display_attach_record(record_path, DisplayAttachRecord{std::string(device_name), previous, {}});
  if (set_primary_display(device_name)) return previous;
  // The role did not move, so the record is written again without a primary; otherwise a later
  // undo would reassign a role that was never taken away.
  write_display_attach_record(record_path, DisplayAttachRecord{std::string(device_name), std::nullopt, {}});
  return std::nullopt;
}

std::expected<std::vector<ParkedDisplay>, std::string> keep_only_display(std::string_view device_name,
                                                                         const std::filesystem::path& record_path) {
  // Switches off all active targets except the chosen one. The refusals come before the record is
  // written and before any switch, so an error leaves both the desktop and the record as they
  // were. An empty list means the chosen display was already alone.
  const auto targets = list_active_targets();
  const auto chosen = std::find_if(targets.begin(), targets.end(),
                                   [&](const ActiveTarget& t) { return iequal_ascii(t.gdi_name, device_name); });
  if (chosen == targets.end()) return std::unexpected(std::string(device_name) + " no está encendida");
  std::vector<const ActiveTarget*> others;
  for (const ActiveTarget& t : targets) {
    if (!iequal_ascii(t.gdi_name, device_name)) others.push_back(&t);
  }
  if (others.empty()) return std::vector<ParkedDisplay>{};
  // Compared in full lower case, beyond the ASCII of the switch itself: a pair the switch would tell
  // apart is refused too, which only costs a session the parking.
  const std::string chosen_lower = platform::unicode_lower(chosen->monitor_name);
  // Guards against the substring match in set_display_active. If the chosen monitor is "Panel 2"
  // and another is "Panel", switching off "Panel" would take both, so the call is refused. The
  // other way round is fine: "Panel 2" does not occur in "Panel". An empty name would match
  // everything.
  for (const ActiveTarget* other : others) {
    if (other->monitor_name.empty() ||
        chosen_lower.find(platform::unicode_lower(other->monitor_name)) != std::string::npos) {
      return std::unexpected(other->gdi_name + " (" + other->monitor_name + ") se llama como la elegida (" +
                             chosen->monitor_name +
                             "): apagarla apagaría también la elegida, así que no se aparta ninguna");
    }
  }
  const auto devices = enumerate_displays();
  std::vector<ParkedDisplay> parked;
  for (const ActiveTarget* other : others) {
    ParkedDisplay p{other->monitor_name, 0, 0, 0, 0, 0};
    const auto d = std::find_if(devices.begin(), devices.end(),
                                [&](const DisplayDevice& dev) { return iequal_ascii(dev.device_name, other->gdi_name); });
    if (d != devices.end()) {
      p.width = d->width;
      p.height = d->height;
      p.refresh_hz = d->refresh_hz;
    }
    parked.push_back(std::move(p));
  }
  record_then_guard(record_path, DisplayAttachRecord{"-", std::nullopt, parked});
  // Two monitors with the same name both go off at the first call; the second call then finds
  // nothing active and returns zero.
  for (const ParkedDisplay& p : parked) (void)set_display_active(p.name, false);
  return parked;
}

// ---- Restore triggers ----

void add_restore_runonce() {
  DisplaySystem& os = display_system();
  const auto exe = os.executable_path();
  if (!exe) return;
  // The path is quoted because it may contain spaces; the switch after it starts this same program
  // in its restore role. Windows runs a RunOnce value at a later logon and removes it, and /f
  // overwrites an existing value without asking, so repeated calls leave a single entry.
  std::string data = "\"";
  data += platform::path_to_utf8(*exe);
  data += "\" --restaurar-pantallas";
  (void)os.run_system_tool("reg.exe",
                           {"add", std::string(kRunOnceKey), "/v", std::string(kRunOnceValue), "/t", "REG_SZ", "/d", data, "/f"},
                           false);
}

void delete_restore_runonce() {
  (void)display_system().run_system_tool("reg.exe",
                                         {"delete", std::string(kRunOnceKey), "/v", std::string(kRunOnceValue), "/f"}, false);
}

void start_display_guardian() {
  // Parking can happen many times in one process, but call_once lets only the first request start
  // a guardian. The child receives this process's id on its command line, which ties it to this
  // particular run.
  std::call_once(guardian_once(), [] {
    DisplaySystem& os = display_system();
    if (!os.executable_path()) return;
    (void)os.start_self({"--guardian", std::to_string(os.current_process_id())});
  });
}

}  // namespace quorblend::host
