// The virtual display driver as a device (installation, removal, the three scheduled tasks that switch
// it) and the virtual display's per-device identity (its EDID serial) and per-session mode list.
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "stream_host/pc/displays.hpp"
#include "core/utf8_text.hpp"
#include "display_text.hpp"

namespace quorblend::host {

namespace {

// The three files sit together in the driver's folder. The catalogue holds one "1920x1080" per
// line and is the lasting list of sizes, while the resolutions block of the settings file is
// rewritten for a session from it.
constexpr std::string_view kCatalogueFile = "quorblend-resoluciones.txt";
constexpr std::string_view kSettingsFile = "vdd_settings.xml";
constexpr std::string_view kEdidFile = "user_edid.bin";
// Below HKEY_LOCAL_MACHINE. Its subkeys are walked in apply_identity to find an EDID that Windows
// has stored for this monitor.
constexpr std::string_view kEdidKey = "SYSTEM\\CurrentControlSet\\Enum\\DISPLAY\\MTT1337";

// The catalogue, the settings file and the EDID are read, changed and replaced under one lock, so a
// pairing and a session never lose each other's write.
std::mutex& vdd_files_lock() {
  // The mutex is not recursive, so code that already holds it must call the _unlocked helpers and
  // not the public functions that lock.
  static std::mutex m;
  return m;
}

std::filesystem::path vdd_file(std::string_view name) { return display_system().virtual_display_folder() / name; }

std::optional<std::uint32_t> read_u32(std::string_view s) {
  return platform::parse_decimal<std::uint32_t>(trim_white_space(s), platform::LeadingPlus::Allowed);
}

// A plain text scan, not an XML parser: it takes what lies between the literal "<tag>" and the
// next '<'. An opening tag with attributes is not matched, and a value that is no decimal number
// adds no entry.
std::vector<std::uint32_t> tag_values(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  std::vector<std::uint32_t> out;
  std::size_t pos = 0;
  while ((pos = text.find(open, pos)) != std::string_view::npos) {
    pos += open.size();
    const auto end = text.find('<', pos);
    // With no '<' left after pos, the next find fails as well, since the tag itself begins with
    // one, and the loop ends.
    if (end == std::string_view::npos) continue;
    if (auto v = read_u32(text.substr(pos, end - pos))) out.push_back(*v);
  }
  return out;
}

// Writes the format that read_resolutions_unlocked parses. An empty list gives an empty file,
// which still counts as a catalogue.
std::string catalogue_text(const std::vector<Resolution>& sizes) {
  std::string text;
  for (const auto& [w, h] : sizes) text += std::to_string(w) + "x" + std::to_string(h) + "\n";
  return text;
}

// The caller holds vdd_files_lock. A readable UTF-8 catalogue wins even when it lists nothing;
// otherwise the sizes come from the settings file, and with neither file the list is empty.
std::vector<Resolution> read_resolutions_unlocked() {
  if (auto text = platform::read_file(vdd_file(kCatalogueFile)); text && is_valid_utf8(*text)) {
    std::vector<Resolution> out;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      // When nl is npos, substr takes the whole remainder, so a last line without a newline is
      // still read.
      std::string_view line = trim_white_space(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const auto x = line.find('x');
      if (x == std::string_view::npos) continue;
      const auto w = read_u32(line.substr(0, x));
      const auto h = read_u32(line.substr(x + 1));
      // A line missing either number is skipped and the rest of the catalogue still counts.
      if (w && h) out.emplace_back(*w, *h);
    }
    return out;
  }
  if (auto settings = platform::read_file(vdd_file(kSettingsFile))) return parse_xml_resolutions(*settings);
  return {};
}

// The caller holds the lock. Sizes outside 640x480 to 7680x4320, sizes already listed and
// additions to a full catalogue are dropped silently, so the catalogue stays bounded and free of
// new duplicates.
void add_resolution_unlocked(std::uint32_t width, std::uint32_t height) {
  if (width < 640 || width > 7680 || height < 480 || height > 4320) return;
  std::vector<Resolution> sizes = read_resolutions_unlocked();
  if (std::find(sizes.begin(), sizes.end(), Resolution{width, height}) != sizes.end()) return;
  if (sizes.size() >= kMaxCatalogueResolutions) return;
  // If no catalogue existed, sizes came from the settings file, so this first write also carries
  // those sizes over into the catalogue.
  sizes.emplace_back(width, height);
  (void)platform::replace_file(vdd_file(kCatalogueFile), catalogue_text(sizes));
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

// Puts the code after the system's text, as in "message (0x80070005)". The ten characters and the
// nul fit in the buffer.
std::string windows_error(std::uint32_t hresult) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hresult));
  return display_system().system_message(hresult) + " (" + code + ")";
}

std::string run_as_user() {
  return platform::env_var_exact("USERDOMAIN").value_or("") + "\\" + platform::env_var_exact("USERNAME").value_or("");
}

// The string may hold several ids with nuls between them; std::string::find searches past those.
// The needle has to stay in lower case because the ids are lowered first.
bool hardware_id_matches(const std::optional<std::string>& ids) {
  return ids && ascii_lower(*ids).find("root\\mttvdd") != std::string::npos;
}

// The index is a position in the list of present display devices, which
// remove_display_class_device enumerates afresh. Use it at once, before a device is added or
// removed. A list that cannot be read also gives nullopt.
std::optional<std::size_t> find_vdd_device() {
  const auto ids = display_system().display_class_hardware_ids();
  if (!ids) return std::nullopt;
  for (std::size_t i = 0; i < ids->size(); ++i) {
    if (hardware_id_matches((*ids)[i])) return i;
  }
  return std::nullopt;
}

}  // namespace

// ---- Catalogue and settings ----

std::vector<Resolution> parse_xml_resolutions(std::string_view text) {
  // Pairs the first width with the first height, the second with the second, and so on. Surplus
  // values on the longer side are ignored.
  const auto widths = tag_values(text, "width");
  const auto heights = tag_values(text, "height");
  std::vector<Resolution> out;
  for (std::size_t i = 0; i < widths.size() && i < heights.size(); ++i) out.emplace_back(widths[i], heights[i]);
  return out;
}

std::vector<Resolution> read_virtual_display_resolutions() {
  std::lock_guard lock(vdd_files_lock());
  return read_resolutions_unlocked();
}

void add_virtual_display_resolution(std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(vdd_files_lock());
  add_resolution_unlocked(width, height);
}

bool virtual_display_settings_present() {
  // The error_code overload turns a failed lookup into false instead of an exception.
  std::error_code ec;
  return std::filesystem::exists(vdd_file(kSettingsFile), ec);
}

// ---- Identity ----

std::uint32_t vdd_serial_for_device(std::string_view device_id) {
  // The serial depends on nothing but the device id, so a device gets the same one in each session
  // without it being stored. Changing the prefix would change the serial of all known devices.
  const std::string text = "quorblend-vdd:" + std::string(device_id);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The first four digest bytes, lowest first: 78 56 34 12 gives 0x12345678.
  std::uint32_t serial = static_cast<std::uint32_t>(digest[0]) | static_cast<std::uint32_t>(digest[1]) << 8 |
                         static_cast<std::uint32_t>(digest[2]) << 16 | static_cast<std::uint32_t>(digest[3]) << 24;
  // An EDID serial of 0 means that there is none, so both extreme values are moved to 1.
  if (serial == 0 || serial == 0xFFFFFFFF) serial = 1;
  return serial;
}

// An EDID is a run of 128-byte blocks. The first must start with the fixed header, and the bytes
// of each block, checksum included, must add up to a multiple of 256.
bool edid_is_valid(std::span<const std::uint8_t> edid) {
  static constexpr std::uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (edid.size() < 128 || edid.size() % 128 != 0) return false;
  if (!std::equal(std::begin(kHeader), std::end(kHeader), edid.begin())) return false;
  for (std::size_t block = 0; block < edid.size(); block += 128) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < 128; ++i) sum += edid[block + i];
    if (sum % 256 != 0) return false;
  }
  return true;
}

// Works on a copy and returns it. Input shorter than one block comes back unchanged, because bytes
// 12 to 15 and 127 might not exist.
std::vector<std::uint8_t> patch_edid_serial(std::span<const std::uint8_t> edid, std::uint32_t serial) {
  std::vector<std::uint8_t> out(edid.begin(), edid.end());
  if (out.size() < 128) return out;
  // The serial lies in bytes 12 to 15, lowest byte first.
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
  // The edit touches the first block alone, so its checksum is the one to recompute; later blocks
  // keep theirs. The result passes edid_is_valid if the input did.
  unsigned sum = 0;
  for (std::size_t i = 0; i < 127; ++i) sum += out[i];
  // A sum of 1000 leaves 232, so the checksum is 24. The outer remainder turns 256 into 0 when the
  // sum is already a multiple of 256.
  out[127] = static_cast<std::uint8_t>((256 - sum % 256) % 256);
  return out;
}

// Returns the edited text, or nullopt when the file should be left alone: the option is already
// on, its element is not closed, or there is no place to put it. The rest of the text is kept byte
// for byte.
std::optional<std::string> enable_custom_edid(std::string_view settings) {
  static constexpr std::string_view kOn = "<CustomEdid>true</CustomEdid>";
  std::string text(settings);
  if (text.find(kOn) != std::string::npos) return std::nullopt;
  if (const auto open = text.find("<CustomEdid>"); open != std::string::npos) {
    const auto close = text.find("</CustomEdid>", open);
    if (close == std::string::npos) return std::nullopt;
    // 13 is the length of "</CustomEdid>", so the replacement covers the element from its opening
    // tag through its closing tag.
    text.replace(open, close + 13 - open, kOn);
    return text;
  }
  if (const auto options = text.find("</options>"); options != std::string::npos) {
    // Inserted just before the closing tag, whose own indentation now serves the new line; the
    // trailing four spaces indent the closing tag again.
    text.insert(options, "    " + std::string(kOn) + "\n    ");
    return text;
  }
  if (const auto end = text.find("</vdd_settings>"); end != std::string::npos) {
    text.insert(end, "    <options>\n        " + std::string(kOn) + "\n    </options>\n");
    return text;
  }
  return std::nullopt;
}

// The native size comes first, followed by smaller sizes of nearly the same shape in descending
// order. They are drawn from the catalogue and from three scaled copies of the native size.
std::vector<Resolution> session_mode_list(const std::vector<Resolution>& catalogue, std::uint32_t width,
                                          std::uint32_t height) {
  std::vector<Resolution> candidates = catalogue;
  const auto scaled = [&](std::uint32_t num, std::uint32_t den) {
    // Integer division rounds down, widths to a multiple of 8 and heights to an even number. For
    // 1366x768, two thirds gives 910x512 and then 904x512.
    return Resolution{(width * num / den) / 8 * 8, (height * num / den) / 2 * 2};
  };
  candidates.push_back(scaled(3, 4));
  candidates.push_back(scaled(2, 3));
  candidates.push_back(scaled(1, 2));
  // The divisor guards against a height of zero. In that case the filter below drops all
  // candidates, as no h is below 0.
  const double shape = static_cast<double>(width) / static_cast<double>(height == 0 ? 1 : height);
  std::vector<Resolution> kept;
  for (const auto& [w, h] : candidates) {
    // Both sides must be smaller, so the native size cannot appear a second time. The floor of
    // 640x360 is lower than the catalogue's, which lets the half of 1280x720 through.
    if (w >= width || h >= height || w < 640 || h < 360) continue;
    const double ratio = (static_cast<double>(w) / static_cast<double>(h)) / shape;
    // The shape may differ by less than one percent, which absorbs the rounding above: 904x512
    // against 1366x768 gives about 0.993 and stays. 1920x1200 against 1920x1080 would give 0.9.
    if (std::fabs(ratio - 1.0) < 0.01) kept.emplace_back(w, h);
  }
  // Sorting puts equal sizes side by side, which std::unique needs; a scaled size may well be in
  // the catalogue too.
  std::sort(kept.begin(), kept.end(), [](const Resolution& a, const Resolution& b) { return a > b; });
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<Resolution> list{{width, height}};
  list.insert(list.end(), kept.begin(), kept.end());
  return list;
}

// Replaces what lies between the resolutions tags and keeps everything outside them, including the
// tags. Returns nullopt when either tag is missing.
std::optional<std::string> replace_xml_resolutions(std::string_view settings, const std::vector<Resolution>& modes) {
  const auto open = settings.find("<resolutions>");
  if (open == std::string_view::npos) return std::nullopt;
  // 13 is the length of "<resolutions>".
  const auto start = open + 13;
  const auto close = settings.find("</resolutions>", start);
  if (close == std::string_view::npos) return std::nullopt;
  // This note must not contain a literal width or height tag: parse_xml_resolutions scans plain
  // text, comments included, and its result is compared with the session list in
  // write_session_modes.
  std::string body = "\n        <!-- Lista de ESTA sesión, escrita por Quorblend al empezar: la primera es la nativa.\n"
                     "             El catálogo completo está en quorblend-resoluciones.txt. -->\n";
  for (const auto& [w, h] : modes) {
    body += "        <resolution><width>" + std::to_string(w) + "</width><height>" + std::to_string(h) +
            "</height><refresh_rate>60</refresh_rate></resolution>\n";
  }
  body += "    ";
  std::string text(settings.substr(0, start));
  text += body;
  text += settings.substr(close);
  return text;
}

namespace {

// The caller holds vdd_files_lock. Takes the EDID that Windows recorded for the display, puts the
// device's serial in it, writes it to the driver's folder and switches the custom EDID on in the
// settings. The reason for a skip is text meant for people.
VddIdentity apply_identity(std::string_view device_id) {
  static const std::string kNeverOn =
      "la pantalla virtual aún no se ha encendido nunca en este PC; la próxima sesión ya tendrá su identidad";
  if (device_id.empty()) return VddIdentitySkipped{"aparato sin identificar"};
  DisplaySystem& os = display_system();
  const auto subkeys = os.local_machine_subkeys(kEdidKey, 32);
  if (!subkeys) return VddIdentitySkipped{kNeverOn};
  std::optional<std::vector<std::uint8_t>> edid;
  for (const std::string& sub : *subkeys) {
    auto value = os.local_machine_binary(std::string(kEdidKey) + "\\" + sub + "\\Device Parameters", "EDID", 1024);
    // The first instance with a well-formed EDID is taken. It may already carry a serial from an
    // earlier session; patching overwrites those same four bytes, so repeating the work is
    // harmless.
    if (value && edid_is_valid(*value)) {
      edid = std::move(value);
      break;
    }
  }
  if (!edid) return VddIdentitySkipped{kNeverOn};
  const std::uint32_t serial = vdd_serial_for_device(device_id);
  const auto patched = patch_edid_serial(*edid, serial);
  bool changed = false;
  const auto edid_path = vdd_file(kEdidFile);
  const auto existing = platform::read_file(edid_path);
  // An identical file is not written again, so changed stays false and prepare_virtual_display has
  // no need to restart the display on this account.
  if (!existing || std::string_view(*existing) != std::string_view(reinterpret_cast<const char*>(patched.data()), patched.size())) {
    if (auto w = platform::replace_file(edid_path, std::span<const std::uint8_t>(patched), platform::sibling_temp(edid_path)); !w) {
      return VddIdentitySkipped{"no se pudo escribir " + platform::path_to_utf8(edid_path) + ": " + platform::to_text(w.error())};
    }
    changed = true;
  }
  // The settings come after the EDID file, so the option is not switched on before the file it
  // refers to has been written.
  auto settings = platform::read_file(vdd_file(kSettingsFile));
  if (!settings) return VddIdentitySkipped{"no se pudo leer la configuración: " + platform::to_text(settings.error())};
  if (auto updated = enable_custom_edid(*settings)) {
    if (auto w = platform::replace_file(vdd_file(kSettingsFile), *updated); !w) {
      return VddIdentitySkipped{"no se pudo escribir la configuración: " + platform::to_text(w.error())};
    }
    changed = true;
  }
  return VddIdentityApplied{serial, changed};
}

// The caller holds the lock. Returns the list when it was written, and nullopt both when the file
// already holds it and when something failed; in neither case is there a new list to reload.
std::optional<std::vector<Resolution>> write_session_modes(std::uint32_t width, std::uint32_t height) {
  auto settings = platform::read_file(vdd_file(kSettingsFile));
  if (!settings) return std::nullopt;
  std::error_code ec;
  // The settings' list is about to be overwritten, so its sizes are first saved as the catalogue.
  // If that fails the function stops, since going on would lose them.
  if (!std::filesystem::exists(vdd_file(kCatalogueFile), ec)) {
    if (!platform::replace_file(vdd_file(kCatalogueFile), catalogue_text(parse_xml_resolutions(*settings)))) {
      return std::nullopt;
    }
  }
  const auto list = session_mode_list(read_resolutions_unlocked(), width, height);
  // The comparison includes order, because the first entry is the native mode.
  if (parse_xml_resolutions(*settings) == list) return std::nullopt;
  auto updated = replace_xml_resolutions(*settings, list);
  if (!updated) return std::nullopt;
  if (!platform::replace_file(vdd_file(kSettingsFile), *updated)) return std::nullopt;
  return list;
}

}  // namespace

// Prepares the files first and then brings the display up, so that it starts with this session's
// identity and modes. Failures do not stop the flow; they are reported in the returned setup.
VirtualDisplaySetup prepare_virtual_display(std::string_view device_id, std::uint32_t width, std::uint32_t height) {
  VirtualDisplaySetup setup;
  {
    // The lock covers the three file steps as one unit and is released before the waiting below,
    // which can take seconds. The size is added to the catalogue before the session list is built
    // from it.
    std::lock_guard lock(vdd_files_lock());
    setup.identity = apply_identity(device_id);
    add_resolution_unlocked(width, height);
    setup.session_modes = write_session_modes(width, height);
  }
  setup.modes_rewritten = setup.session_modes.has_value();
  DisplaySystem& os = display_system();
  setup.was_present = own_virtual_display_present();
  const auto* applied = std::get_if<VddIdentityApplied>(&setup.identity);
  // A display that is off just needs switching on. One that is already on is restarted if its
  // identity or its mode list changed, and is otherwise left undisturbed.
  if (!setup.was_present) {
    setup.switched_on = switch_virtual_display(true);
  } else if ((applied && applied->changed) || setup.session_modes) {
    const auto rc = os.run_system_tool("schtasks.exe", {"/run", "/tn", std::string(kReloadTask)}, false);
    // Exit code 0 means that the task was started, not that it has finished, so presence is polled
    // for up to 30 times 200 ms, about 6 seconds.
    if (rc && *rc == 0) {
      for (int i = 0; i < 30; ++i) {
        os.sleep(std::chrono::milliseconds(200));
        if (own_virtual_display_present()) {
          setup.reloaded = true;
          break;
        }
      }
    }
  }
  return setup;
}

// ---- The driver as a device ----

std::string vdd_task_command(const std::filesystem::path& system_dir, std::string_view task) {
  std::string verb = "/restart-device";
  if (task == kSwitchOnTask) verb = "/enable-device";
  if (task == kSwitchOffTask) verb = "/disable-device";
  // The task runs elevated: pnputil by its full path, so no other pnputil.exe can stand in for it.
  const std::string pnputil = platform::path_to_utf8(system_dir / "pnputil.exe");
  // The quotes keep a path with spaces in one piece when the task scheduler splits the command.
  return "\"" + pnputil + "\" " + verb + " /deviceid " + std::string(kVddHardwareId);
}

std::vector<std::string> vdd_task_create_args(std::string_view task, std::string_view command, std::string_view run_as) {
  // The trigger is there because /sc once needs a start; the program starts the tasks itself with
  // /run. Day and month are equal, so the date reads the same in either order. /f replaces a task
  // of the same name, which lets an installation be repeated.
  return {"/create", "/tn", std::string(task), "/tr", std::string(command), "/sc", "once", "/st", "00:00",
          "/sd", "01/01/2030", "/rl", "highest", "/ru", std::string(run_as), "/f"};
}

// Returns true when the display is in the wanted state, at once if it already was. The change is
// made through a scheduled task and judged by the display's presence, not by the task's exit code.
bool switch_virtual_display(bool on) {
  if (own_virtual_display_present() == on) return true;
  DisplaySystem& os = display_system();
  const std::string task(on ? kSwitchOnTask : kSwitchOffTask);
  // Up to four runs with ten checks of 120 ms each, so about 4.8 seconds of waiting before giving
  // up.
  for (int run = 1; run <= 4; ++run) {
    const auto rc = os.run_system_tool("schtasks.exe", {"/run", "/tn", task}, false);
    if (!rc) return false;
    // A refusal on the first run, such as a missing task, ends the attempt. On later runs the code
    // is ignored, as the run accepted earlier may still take effect.
    if (run == 1 && *rc != 0) return false;
    for (int check = 0; check < 10; ++check) {
      os.sleep(std::chrono::milliseconds(120));
      if (own_virtual_display_present() == on) return true;
    }
  }
  return false;
}

bool remove_leftover_virtual_display() { return switch_virtual_display(false); }

// The steps depend on each other: folder and settings, then the device, then its driver, then the
// tasks that switch it. Failure up to the driver returns false; failed tasks only give a warning.
// At the end the display is asked to switch off until a session needs it.
bool install_virtual_display() {
  DisplaySystem& os = display_system();
  const auto exe = os.executable_path();
  if (!exe || !exe->has_parent_path()) {
    std::cerr << "no se encuentra la carpeta del controlador\n";
    return false;
  }
  const std::filesystem::path package = exe->parent_path() / "pantalla-virtual";
  const std::filesystem::path folder = os.virtual_display_folder();
  if (auto made = os.create_virtual_display_folder(); !made) {
    std::cerr << "no se pudo crear " << platform::path_to_utf8(folder) << ": " << made.error() << "\n";
    return false;
  }
  std::error_code ec;
  // A settings file already in place is kept, so installing again does not discard its contents.
  if (!std::filesystem::exists(folder / kSettingsFile, ec)) {
    std::filesystem::copy_file(package / kSettingsFile, folder / kSettingsFile, ec);
    if (ec) {
      std::cerr << "no se pudo dejar la lista de resoluciones: " << error_text(ec) << "\n";
      return false;
    }
  }
  const std::filesystem::path inf = package / "MttVDD.inf";
  if (!std::filesystem::exists(inf, ec)) {
    std::cerr << "no está el fichero del controlador: " << platform::path_to_utf8(inf) << "\n";
    return false;
  }
  // The device has to exist first, because the driver is installed onto devices with a matching
  // hardware id. An existing one is reused, as creating another would add a second display.
  if (!find_vdd_device()) {
    if (auto created = os.create_virtual_display_device(); !created) {
      // Indexed by the step that failed, so the texts must stay in the order of DeviceCreateStep
      // and cover all its values.
      static constexpr std::string_view kTexts[] = {"no se pudo preparar la instalación: ", "no se pudo crear el dispositivo: ",
                                                    "no se pudo poner el identificador: ", "no se pudo registrar el dispositivo: "};
      std::cerr << kTexts[static_cast<int>(created.error().step)] << windows_error(created.error().hresult) << "\n";
      return false;
    }
  }
  if (auto installed = os.install_virtual_display_driver(inf); !installed) {
    std::cerr << "no se pudo instalar el controlador: " << windows_error(installed.error()) << "\n";
    return false;
  }
  std::vector<std::string> failed;
  const std::string run_as = run_as_user();
  for (std::string_view task : {kReloadTask, kSwitchOnTask, kSwitchOffTask}) {
    const auto rc = os.run_system_tool("schtasks.exe", vdd_task_create_args(task, vdd_task_command(os.system_folder(), task), run_as), true);
    if (!rc || *rc != 0) failed.emplace_back(task);
  }
  if (!failed.empty()) {
    std::string names;
    for (const auto& n : failed) names += (names.empty() ? "" : ", ") + n;
    std::cerr << "aviso: no se pudieron crear estas tareas: " << names << "\n";
  }
  (void)return_desktop_to_physical_displays();
  (void)switch_virtual_display(false);
  std::cout << "pantalla virtual instalada\n";
  return true;
}

// Brings the desktop back before the display goes away. Failed task deletions are ignored, since a
// task may not exist; a device that cannot be removed stops the work with the driver's files still
// in place.
bool remove_virtual_display() {
  DisplaySystem& os = display_system();
  (void)return_desktop_to_physical_displays();
  for (std::string_view task : {kReloadTask, kSwitchOnTask, kSwitchOffTask}) {
    (void)os.run_system_tool("schtasks.exe", {"/delete", "/tn", std::string(task), "/f"}, true);
  }
  if (const auto device = find_vdd_device()) {
    if (auto removed = os.remove_display_class_device(*device); !removed) {
      std::cerr << "no se pudo quitar el dispositivo: " << windows_error(removed.error()) << "\n";
      return false;
    }
  }
  const std::filesystem::path folder = os.virtual_display_folder();
  std::error_code ec;
  // Removing a file that is not there is no error, so an incomplete installation can be removed as
  // well.
  std::filesystem::remove(folder / kSettingsFile, ec);
  std::filesystem::remove(folder / kEdidFile, ec);
  std::filesystem::remove(folder, ec);  // only when empty: the resolution catalogue keeps it
  std::cout << "pantalla virtual quitada\n";
  return true;
}

}  // namespace quorblend::host
