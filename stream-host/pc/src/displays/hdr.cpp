// Windows' per-display advanced colour ("Usar HDR"): reading it, switching it, and the marker
// hdr-switched.txt that lets a later start switch it off again after a crash.
#include <system_error>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "stream_host/pc/displays.hpp"
#include "core/utf8_text.hpp"
#include "display_text.hpp"

namespace quorblend::host {

namespace {

// undo_leftover_hdr_switch looks for this name in host_data_dir, so the path passed to
// switch_hdr_on_for_session has to be that same file for a later start to find it.
constexpr std::string_view kHdrMarker = "hdr-switched.txt";


// The target of the first active path whose source has this GDI name.
std::expected<std::optional<DisplayPath>, std::string> find_active_path(std::string_view name) {
  // There are two ways to have no path: an error when the configuration could not be read, and an
  // empty value when it was read but no active path has this name. set_hdr gives each its own
  // message.
  auto config = query_display_config();
  if (!config) return std::unexpected(config.error());
  for (const DisplayPath& path : config->paths) {
    if (!(path.flags & kPathActive)) continue;
    if (display_text::iequal_ascii(source_gdi_name(path), name)) return path;
  }
  return std::optional<DisplayPath>{};
}

}  // namespace

// Without LOCALAPPDATA the folder is relative to the working directory. The folder is not created
// here.
std::filesystem::path host_data_dir() {
  const std::optional<std::string> root = platform::env_var_exact("LOCALAPPDATA");
  return platform::path_from_utf8(root.value_or(".")) / "Quorblend" / "host";
}

// No value means the state is unknown, not that HDR is off: the display is not active, or a query
// failed. Callers treat the two differently.
std::optional<HdrState> query_hdr_state(std::string_view device_name) {
  auto path = find_active_path(device_name);
  if (!path || !*path) return std::nullopt;
  DisplaySystem& os = display_system();
  const DisplayPath& p = **path;
  const auto info = os.advanced_color_info(p.target_adapter, p.target_id);
  if (!info) return std::nullopt;
  HdrState state;
  state.supported = (info->value & 0x1) != 0;
  state.enabled = (info->value & 0x2) != 0;
  state.force_disabled = (info->value & 0x8) != 0;
  state.bits_per_channel = info->bits_per_channel;
  if (state.enabled) {
    const auto level = os.sdr_white_level(p.target_adapter, p.target_id);
    // Windows gives the level in thousandths of 80 nits: 1000 is 80 nits and 2500 is 200. It is
    // asked for only while HDR is on, and a missing or zero level leaves the field's default.
    if (level && *level != 0) state.sdr_white_nits = static_cast<float>(*level) * 80.0f / 1000.0f;
  }
  return state;
}

// Success means that Windows accepted the request. The display may show the new state a little
// later, which is why the session functions below poll for it.
std::expected<void, std::string> set_hdr(std::string_view device_name, bool on) {
  auto path = find_active_path(device_name);
  if (!path) return std::unexpected(path.error());
  if (!*path) return std::unexpected("no hay ninguna pantalla encendida llamada " + std::string(device_name));
  const std::int32_t rc = display_system().set_advanced_color((*path)->target_adapter, (*path)->target_id, on);
  if (rc != 0) {
    return std::unexpected("Windows rechazó " + std::string(on ? "encender" : "apagar") + " el HDR en " +
                           std::string(device_name) + ": código " + std::to_string(rc));
  }
  return {};
}

std::expected<HdrSwitchOn, std::string> switch_hdr_on_for_session(std::string_view device_name,
                                                                  const std::filesystem::path& marker) {
  const auto state = query_hdr_state(device_name);
  if (!state) return std::unexpected(std::string("Windows no dice si esa pantalla admite HDR"));
  // No marker is written and the flag is false, so HDR that was on before the session is not taken
  // for the session's own doing.
  if (state->enabled) return HdrSwitchOn{"ya estaba encendido", false};
  if (state->force_disabled) return std::unexpected(std::string("Windows lo tiene bloqueado en esa pantalla"));
  if (!state->supported) {
    return std::unexpected(std::string("esa pantalla no admite HDR (Windows no ofrece «Usar HDR» en ella)"));
  }
  // The crash record goes first: a crash between the switch and the session's end leaves it behind.
  (void)platform::ensure_dir(marker.parent_path());
  (void)platform::replace_file(marker, "hdr=" + std::string(device_name) + "\n");
  if (auto set = set_hdr(device_name, true); !set) {
    // The switch was refused, so there is nothing to undo, and the marker must not make a later
    // start switch off HDR that someone else turned on.
    std::error_code ec;
    std::filesystem::remove(marker, ec);
    return std::unexpected(set.error());
  }
  // Checks up to 30 times, 50 ms apart, about 1.5 s. An unreadable state counts as not yet on.
  for (int round = 0; round < 30; ++round) {
    if (auto now = query_hdr_state(device_name); now && now->enabled) {
      return HdrSwitchOn{"encendido para la sesión", true};
    }
    display_system().sleep(std::chrono::milliseconds(50));
  }
  // Windows took the switch but never showed HDR on: the session and the record must not claim it is.
  return HdrSwitchOn{"Windows aceptó encenderlo, pero sigue sin mostrarlo encendido", true};
}

// False means nothing was switched, either because HDR was already off or because its state is
// unknown. The marker is not touched here.
std::expected<bool, std::string> switch_hdr_off_for_session(std::string_view device_name) {
  const auto state = query_hdr_state(device_name);
  if (!state || !state->enabled) return false;
  if (auto set = set_hdr(device_name, false); !set) return std::unexpected(set.error());
  // Waits up to about 1.5 s for Windows to show HDR off, but running out of rounds changes
  // nothing: the accepted switch still gives true.
  for (int round = 0; round < 30; ++round) {
    if (auto now = query_hdr_state(device_name); now && !now->enabled) break;
    display_system().sleep(std::chrono::milliseconds(50));
  }
  return true;
}

// The first line that starts with "hdr=" decides, even when its value is empty; "hdr=DISPLAY2"
// gives "DISPLAY2". With no such line the result is empty.
std::string hdr_marker_display(std::string_view text) {
  for (std::string_view line : display_text::split_lines(text)) {
    if (line.substr(0, 4) != "hdr=") continue;
    return std::string(trim_white_space(line.substr(4)));
  }
  return {};
}

// Gives the display's name only when HDR was on and Windows accepted switching it off. A missing
// or unreadable marker, a display that is away and one already off all give no value.
std::optional<std::string> undo_leftover_hdr_switch() {
  const std::filesystem::path path = host_data_dir() / kHdrMarker;
  auto text = platform::read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::error_code ec;
  // Removed before the attempt, so a switch that fails is not tried again at each start. A marker
  // that is not valid UTF-8 has already been turned away above and stays on disk.
  std::filesystem::remove(path, ec);
  const std::string display = hdr_marker_display(*text);
  if (display.empty()) return std::nullopt;
  const auto state = query_hdr_state(display);
  if (!state || !state->enabled) return std::nullopt;
  if (!set_hdr(display, false)) return std::nullopt;
  return display;
}

}  // namespace quorblend::host
