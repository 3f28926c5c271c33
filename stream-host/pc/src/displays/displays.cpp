// What clients are told about the PC's displays (the display list with stable ids, the HDR decision),
// and the read-only lookups and waits of a session's display preparation.
#include <openssl/sha.h>

#include <algorithm>

#include "platform/text.hpp"
#include "stream_host/pc/displays.hpp"
#include "stream_host/state/host_shared.hpp"
#include "core/utf8_text.hpp"
#include "display_text.hpp"

namespace quorblend::host {

namespace {

using display_text::iequal_ascii;

// Hashes the lower-cased device path and keeps the first 8 of SHA-256's 32 bytes as 16 hex digits.
// The id depends on nothing but the path, so it stays the same across calls, and
// find_offered_display can look it up in a freshly built list.
std::string display_id(std::string_view device_path) {
  // Folding comes before hashing, so two spellings of one path that differ in case alone give the
  // same id.
  const std::string lower = platform::unicode_lower(device_path);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(lower.data()), lower.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 8; ++i) {
    // The high half of the byte is written first: 0xA7 adds "a", then "7".
    id += kDigits[digest[i] >> 4];
    id += kDigits[digest[i] & 0xF];
  }
  return id;
}

}  // namespace

// Joins two views of the PC: active targets bring the monitor name and device path, devices bring
// size, refresh rate and the primary role. The GDI name is the key. Two targets fed by one source
// give two entries with the same gdi_name but ids from their own paths.
std::vector<DisplayEntry> collect_display_entries() {
  const auto devices = enumerate_displays();
  std::vector<DisplayEntry> out;
  for (const ActiveTarget& t : list_active_targets()) {
    const auto d = std::find_if(devices.begin(), devices.end(),
                                [&](const DisplayDevice& dev) { return dev.attached && iequal_ascii(dev.device_name, t.gdi_name); });
    // The two lists are read one after the other, so a display that goes away between the reads
    // has no attached device and is left out.
    if (d == devices.end()) continue;
    DisplayEntry e;
    e.id = display_id(t.device_path);
    e.gdi_name = d->device_name;
    e.name = t.monitor_name.empty() ? d->description : t.monitor_name;
    e.width = d->width;
    e.height = d->height;
    e.refresh_hz = d->refresh_hz;
    e.primary = d->primary;
    // Judged on the monitor name itself, not on the description that may stand in for it in
    // e.name; an empty monitor name counts as not virtual.
    e.is_virtual = looks_like_virtual_display(t.monitor_name);
    out.push_back(std::move(e));
  }
  return out;
}

std::string hdr_announcement_line(const HdrAnnouncement& decision) {
  const std::string first = std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        // The last branch takes whatever is not listed before it and reads c.reason, so a new case
        // without that field stops the build here instead of giving a wrong line.
        if constexpr (std::is_same_v<C, hdr_case::DisplayInHdr>) {
          return "la pantalla " + c.display + " ya está en HDR";
        } else if constexpr (std::is_same_v<C, hdr_case::DisplayCanHdr>) {
          return "la pantalla " + c.display + " admite HDR (la sesión lo encenderá)";
        } else if constexpr (std::is_same_v<C, hdr_case::VirtualDisplay>) {
          return "se encenderá la pantalla virtual, que declara HDR";
        } else {
          return "sin pantalla HDR: " + c.reason;
        }
      },
      decision.hdr_case);
  return "HDR: " + first + " · codificador de 10 bits " + (decision.ten_bit_encoder ? "sí" : "NO") + " · " +
         (decision.announces() ? "SE ANUNCIA" : "no se anuncia");
}

namespace {

// The checks run from the widest to the narrowest: capture support, then the virtual display, then
// one physical display's HDR state. An earlier answer hides the later ones, so with a usable
// virtual display the HDR state of the others is not even read.
HdrCase decide_hdr_case(const HostConfig& config) {
  if (!display_system().graphics_capture_supported()) {
    return hdr_case::NoHdr{"este Windows no ofrece Windows Graphics Capture, la única captura que entrega el escritorio en HDR"};
  }
  // Present settings are enough by themselves: the virtual display need not be connected at the
  // time of the decision.
  if (config.virtual_display && (own_virtual_display_present() || virtual_display_settings_present())) {
    return hdr_case::VirtualDisplay{};
  }
  const std::string capture(trim_white_space(config.capture_display));
  const auto devices = enumerate_displays();
  const DisplayDevice* chosen = nullptr;
  // With no display configured, the attached primary is taken, or else the first attached one. A
  // configured name gets no such fallback: if no attached display bears it, the result is NoHdr.
  if (capture.empty()) {
    for (const DisplayDevice& d : devices) {
      if (d.attached && d.primary) {
        chosen = &d;
        break;
      }
    }
    if (!chosen) {
      for (const DisplayDevice& d : devices) {
        if (d.attached) {
          chosen = &d;
          break;
        }
      }
    }
  } else {
    for (const DisplayDevice& d : devices) {
      if (d.attached && iequal_ascii(d.device_name, capture)) {
        chosen = &d;
        break;
      }
    }
  }
  if (!chosen) return hdr_case::NoHdr{"no hay ninguna pantalla encendida"};
  const std::string& name = chosen->device_name;
  const auto state = query_hdr_state(name);
  if (!state) return hdr_case::NoHdr{"Windows no dice si " + name + " admite HDR"};
  if (state->enabled) return hdr_case::DisplayInHdr{name};
  // HDR that is off but can be switched on counts as a positive case, since the session does the
  // switching.
  if (state->supported && !state->force_disabled) return hdr_case::DisplayCanHdr{name};
  // Tested before the last answer so that a blocked display is reported as blocked whether or not
  // Windows also marks it as supported.
  if (state->force_disabled) return hdr_case::NoHdr{"Windows tiene el HDR bloqueado en " + name};
  return hdr_case::NoHdr{name + " no admite HDR (Windows no ofrece el interruptor «Usar HDR» en ella)"};
}

// Flattens a decision into the small comparable form kept in shared.hdr_note. For NoHdr the
// display field carries the reason, so a new reason alone makes the note differ and is reported.
HdrNote note_of(const HdrAnnouncement& decision) {
  HdrNote note;
  note.kind = static_cast<std::uint8_t>(decision.hdr_case.index());
  note.display = std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, hdr_case::NoHdr>) {
          return c.reason;
        } else if constexpr (std::is_same_v<C, hdr_case::VirtualDisplay>) {
          return {};
        } else {
          return c.display;
        }
      },
      decision.hdr_case);
  note.announce = decision.ten_bit_encoder;
  return note;
}

}  // namespace

// Decides afresh on each call but posts an event only when the note differs from the remembered
// one, so repeated questions from clients do not fill the event list with the same line.
HdrAnnouncement decide_hdr_announcement(HostShared& shared) {
  HdrAnnouncement decision{decide_hdr_case(shared.config), shared.config.ten_bit_encoder};
  const HdrNote note = note_of(decision);
  // The memo's lock, then the event sender's inside it; nothing else is taken while it is held.
  auto last = shared.hdr_note.lock();
  // The memo is updated before the event goes out and while the lock is held, so two callers that
  // reach the same new decision post it once. With a poisoned lock the decision is still returned,
  // without an event.
  if (!last.poisoned() && *last != note) {
    *last = note;
    post_host_event(shared, host_event::Note{hdr_announcement_line(decision)});
  }
  return decision;
}

// ---- The session's display record ----

bool record_has_changes_for_settle(const SessionDisplayRecord& r) {
  // Unlike the restore test below, this one counts the session's virtual display and leaves out a
  // remembered previous primary.
  return r.session_virtual_display || r.mode_change || r.hdr_switched_on || r.hdr_switched_off ||
         !r.virtual_switched_on.empty() || !r.parked_displays.empty();
}

bool record_has_changes_for_restore(const SessionDisplayRecord& r) {
  return !r.parked_displays.empty() || !r.virtual_switched_on.empty() || r.mode_change || r.previous_primary ||
         r.hdr_switched_on || r.hdr_switched_off;
}

// The views point into the strings of `parked`, so that vector must outlive the result and stay
// unchanged while it is used.
std::vector<std::string_view> borrow_entry_names(const std::vector<ParkedDisplay>& parked) {
  std::vector<std::string_view> names;
  for (const ParkedDisplay& p : parked) names.emplace_back(p.name);
  return names;
}

// Keeps the order given: (1920, 1080) becomes "1920×1080".
std::vector<std::string> format_mode_list(const std::vector<Resolution>& sizes) {
  std::vector<std::string> out;
  for (const auto& [w, h] : sizes) out.push_back(std::to_string(w) + "×" + std::to_string(h));
  return out;
}

// ---- Session lookups and waits ----

std::optional<DisplayEntry> find_offered_display(std::string_view id) {
  // The list is rebuilt for each lookup, so an id is found only while its display is active and
  // attached. Moving the entry out is fine because the list is a temporary of this loop.
  for (DisplayEntry& e : collect_display_entries()) {
    if (e.id == id) return std::move(e);
  }
  return std::nullopt;
}

// Looks at the named display or, without a name, at the attached primary unless that is our own
// virtual one. If none fits, the default result is returned. Refresh rates play no part: both
// answers compare width and height.
NativeResolution check_native_resolution(const std::optional<std::string>& device_name, std::uint32_t width,
                                         std::uint32_t height) {
  const auto devices = enumerate_displays();
  const auto own = own_virtual_display_gdi_names();
  const DisplayDevice* picked = nullptr;
  for (const DisplayDevice& d : devices) {
    if (!d.attached) continue;
    if (device_name ? iequal_ascii(d.device_name, *device_name) : (d.primary && !is_own_virtual_display(d, own))) {
      picked = &d;
      break;
    }
  }
  if (!picked) return {};
  NativeResolution out;
  out.already_at_size = picked->width == width && picked->height == height;
  const auto modes = list_display_modes(picked->device_name);
  out.size_offered = std::any_of(modes.begin(), modes.end(), [&](const DisplayMode& m) { return m.width == width && m.height == height; });
  return out;
}

std::optional<FoundVirtualDisplay> find_virtual_display(std::string_view device_name) {
  const auto devices = enumerate_displays();
  if (!device_name.empty()) {
    for (const DisplayDevice& d : devices) {
      // An exact comparison, with no case folding. The display may be detached, which the second
      // field tells the caller.
      if (d.device_name == device_name) return FoundVirtualDisplay{d.device_name, d.attached};
    }
    return std::nullopt;
  }
  const auto own = own_virtual_display_gdi_names();
  // Without a name, an attached virtual display that is not primary comes first; a detached one is
  // considered only after that.
  for (const DisplayDevice& d : devices) {
    if (d.attached && !d.primary && is_own_virtual_display(d, own)) return FoundVirtualDisplay{d.device_name, true};
  }
  for (const DisplayDevice& d : devices) {
    // A detached device counts only if it lists at least one mode; one that lists none is passed
    // over.
    if (!d.attached && is_own_virtual_display(d, own) && !list_display_modes(d.device_name).empty()) {
      return FoundVirtualDisplay{d.device_name, false};
    }
  }
  return std::nullopt;
}

// Waits up to 30 rounds of 50 ms, about 1.5 s, and returns nothing: a caller that must know
// whether the others went away has to look again. No attached display at all also ends the wait.
void wait_single_attached_display() {
  for (int pass = 0; pass < 30; ++pass) {
    const auto devices = enumerate_displays();
    if (std::count_if(devices.begin(), devices.end(), [](const DisplayDevice& d) { return d.attached; }) < 2) return;
    display_system().sleep(std::chrono::milliseconds(50));
  }
}

// Falls back to the name given, unchecked, when no virtual display of ours is attached.
std::string attached_virtual_display_name(std::string_view device_name) {
  const auto own = own_virtual_display_gdi_names();
  for (const DisplayDevice& d : enumerate_displays()) {
    if (d.attached && is_own_virtual_display(d, own)) return d.device_name;
  }
  return std::string(device_name);
}

std::vector<DisplaySignature> snapshot_attached_displays(std::vector<DisplayDevice> devices) {
  std::vector<DisplaySignature> out;
  for (DisplayDevice& d : devices) {
    if (!d.attached) continue;
    // Read before the name is moved into the signature on the next line. An unreadable HDR state
    // counts as off.
    const auto hdr = query_hdr_state(d.device_name);
    out.push_back(DisplaySignature{std::move(d.device_name), d.width, d.height, d.refresh_hz, d.primary, hdr && hdr->enabled});
  }
  return out;
}

// Returns once the displays have stayed the same for 400 ms, or after 2.5 s in all, and gives the
// time spent. If the last change is seen at 300 ms, the wait ends at about 700 ms.
std::chrono::nanoseconds wait_displays_settled() {
  using namespace std::chrono_literals;
  DisplaySystem& os = display_system();
  const auto start = os.now();
  auto kept = snapshot_attached_displays(enumerate_displays());
  auto last_change = os.now();
  while (true) {
    const auto now = os.now();
    if (now - start >= 2500ms || now - last_change >= 400ms) break;
    os.sleep(50ms);
    auto next = snapshot_attached_displays(enumerate_displays());
    if (next != kept) {
      // Each snapshot is compared with the latest different one, not with the first, so a display
      // that goes away and comes back counts as two changes and restarts the quiet period twice.
      kept = std::move(next);
      last_change = os.now();
    }
  }
  return os.now() - start;
}

std::optional<std::string> first_attached_output_name() {
  // No value means the outputs could not be listed; it ends in the same empty answer as a list
  // without a fitting output.
  const auto outputs = display_system().capture_outputs();
  if (!outputs) return std::nullopt;
  for (const CaptureOutput& o : *outputs) {
    if (o.attached_to_desktop && !o.software_adapter) return o.device_name;
  }
  return std::nullopt;
}

}  // namespace quorblend::host
