/*
 * Builds the Steam part of the library from the files Steam keeps on disk. Library folders come
 * from libraryfolders.vdf, and their app manifests give the installed games, with one set of seen
 * app ids shared across all folders. The app-information cache then tells games from tools, with
 * name rules for apps it doesn't cover. Cover art is looked up last, only for games that stay, and
 * the result is sorted by last played and name.
 */
#include <set>
#include <system_error>

#include "platform/decimal.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "stream_host/apps/game_library.hpp"
#include "core/text.hpp"
#include "core/utf8_text.hpp"

namespace quorblend::host {
namespace fs = std::filesystem;
namespace {

// A Steam id is the app id added to a fixed base, with no hashing or probing. This limit keeps the
// result inside a block of 100000000 ids.
constexpr std::uint32_t kSteamIdLimit = 100000000;
constexpr std::uint32_t kSteamworksCommon = 228980;

// Steam's numbers: decimal, one leading '+' allowed.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  return platform::parse_decimal<T>(s, platform::LeadingPlus::Allowed);
}

std::optional<std::vector<VdfNode>> read_vdf_file(const fs::path& path) {
  auto text = platform::read_file(path);
  // The whole file is refused if it isn't valid UTF-8, so names and paths taken from it need no
  // further check of that kind.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_vdf_text(*text);
}

std::vector<fs::path> library_folders(const fs::path& root) {
  std::vector<fs::path> out;
  if (auto top = read_vdf_file(root / "steamapps" / "libraryfolders.vdf")) {
    if (const auto* folders = vdf_object(*top, "libraryfolders")) {
      for (const auto& node : *folders) {
        // A child holding plain text instead of an object isn't a library and is passed over.
        const auto* inner = std::get_if<std::vector<VdfNode>>(&node.value);
        if (inner == nullptr) continue;
        if (const std::string* path = vdf_text(*inner, "path")) out.push_back(platform::path_from_utf8(*path));
      }
    }
  }
  // With the list missing, unreadable or without paths, the Steam root serves as the only library.
  // It isn't added when the list gives at least one path.
  if (out.empty()) out.push_back(root);
  return out;
}

// The manifest's installdir names one folder inside steamapps\common: anything that could reach out of
// it (a separator, a drive, "." or "..") or that is empty would make the game's folder a broad one, and
// the host ends the processes it finds under a game's folder.
bool safe_install_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("\\/:") == std::string_view::npos;
}

struct Found {
  std::uint32_t app_id = 0;
  LibraryGame game;
};

void collect_manifests(const fs::path& library, std::vector<Found>& found, std::set<std::uint32_t>& seen) {
  std::error_code ec;
  fs::directory_iterator it(library / "steamapps", ec);
  if (ec) return;
  static constexpr std::string_view kPrefix = "appmanifest_", kSuffix = ".acf";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = utf8_lossy(platform::path_to_utf8(it->path().filename()));
    // The strict size test guarantees at least one character between prefix and suffix.
    // "appmanifest_440.acf" has 19 characters, less 12 and 4 leaves the 3 of "440". The app id is
    // taken from this name, not from the file's contents.
    if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    const auto app_id = parse_decimal<std::uint32_t>(
        std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
    if (!app_id) continue;
    const auto top = read_vdf_file(it->path());
    if (!top) continue;
    // Keys are matched without regard to ASCII case, so "AppState" in the file is found by this
    // lower-case name.
    const auto* state = vdf_object(*top, "appstate");
    if (state == nullptr || state->empty()) continue;
    const std::string* flags = vdf_text(*state, "stateflags");
    const auto flag_value = flags ? parse_decimal<std::uint32_t>(*flags) : std::nullopt;
    // Only the bit worth 4 decides: 1030 contains it and passes, 2 doesn't. Missing or unreadable
    // flags count as not installed.
    const bool installed = flag_value && (*flag_value & 4) != 0;
    const std::string* app_name = vdf_text(*state, "name");
    const std::string* install_dir = vdf_text(*state, "installdir");
    if (!installed || app_name == nullptr || install_dir == nullptr || *app_id >= kSteamIdLimit) continue;
    const std::string trimmed(trim_unicode(*app_name));
    // An app id is marked as seen only after its manifest has passed every check, so a stale
    // manifest in one library doesn't block a good one in a later library. Between two good ones
    // the first wins.
    if (trimmed.empty() || !safe_install_name(*install_dir) || seen.contains(*app_id)) continue;
    seen.insert(*app_id);
    LibraryGame g;
    g.key = std::to_string(*app_id);
    g.name = trimmed;
    g.install_dir = library / "steamapps" / "common" / platform::path_from_utf8(*install_dir);
    g.target = "steam://rungameid/" + g.key;
    if (const std::string* last = vdf_text(*state, "lastplayed")) g.last_played = parse_decimal<std::uint64_t>(*last).value_or(0);
    g.id = kFirstLibraryAppId + *app_id;
    g.launcher = LauncherKind::Steam;
    found.push_back(Found{*app_id, std::move(g)});
  }
}

bool passes_type(std::uint32_t app_id, const std::string& name, const std::map<std::uint32_t, std::string>& types) {
  // A type from the cache settles the matter by itself, so a title that begins with "Proton"
  // passes if its type is "game". Types arrive in lower case from read_appinfo_types. The name
  // rules below serve only apps without a type.
  if (auto it = types.find(app_id); it != types.end()) {
    return it->second == "game" || it->second == "demo" || it->second == "beta";
  }
  if (app_id == kSteamworksCommon) return false;
  const std::string lower = ascii_lower(name);
  for (std::string_view tool : {"steamworks", "steam linux runtime", "proton", "steamvr"}) {
    if (lower.starts_with(tool)) return false;
  }
  return lower.find("redistributable") == std::string::npos;
}

// Lists the files directly in the folder and the entries one level down, in the order the file
// system gives them. A subfolder that can't be opened is skipped, and a missing folder gives an
// empty list.
std::vector<fs::path> cover_candidates(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (it->is_directory(dec)) {
      std::error_code sec;
      fs::directory_iterator sub(it->path(), sec);
      if (sec) continue;
      for (; sub != fs::directory_iterator(); sub.increment(sec)) {
        if (sec) break;
        out.push_back(sub->path());
      }
    } else {
      out.push_back(it->path());
    }
  }
  return out;
}

std::optional<fs::path> flat_file(const fs::path& cache, const std::string& name) {
  std::error_code ec;
  const fs::path p = cache / name;
  if (fs::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

}  // namespace

// Both names must be passed in lower case, since the file names are lowered before comparing. An
// exact name wins over a prefix wherever it stands in the list, because the first loop covers all
// paths before the second begins: for "header", "Header.JPG" beats an earlier "header_x.jpg".
std::optional<fs::path> pick_box_art(const std::vector<fs::path>& paths, std::string_view a, std::string_view b) {
  std::vector<std::optional<std::string>> names;
  names.reserve(paths.size());
  for (const auto& p : paths) {
    const std::string n = platform::path_to_utf8(p.filename());
    // An unusable name keeps an empty place in the list, so that names[i] still belongs to
    // paths[i].
    names.push_back(n.empty() || !is_valid_utf8(n) ? std::nullopt : std::optional(ascii_lower(n)));
  }
  const std::string a_jpg = std::string(a) + ".jpg", b_jpg = std::string(b) + ".jpg";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (names[i] && (*names[i] == a_jpg || *names[i] == b_jpg)) return paths[i];
  }
  const std::string a_ = std::string(a) + "_", b_ = std::string(b) + "_";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!names[i] || names[i]->size() < 4 || !names[i]->ends_with(".jpg")) continue;
    if (names[i]->starts_with(a_) || names[i]->starts_with(b_)) return paths[i];
  }
  return std::nullopt;
}

std::vector<LibraryGame> scan_steam_libraries(const fs::path& root) {
  std::vector<Found> found;
  std::set<std::uint32_t> seen;
  for (const auto& library : library_folders(root)) collect_manifests(library, found, seen);

  std::map<std::uint32_t, std::string> types;
  // If the cache can't be read, types stays empty and passes_type judges by name alone.
  if (auto file = platform::read_file(root / "appcache" / "appinfo.vdf")) {
    std::vector<std::uint32_t> ids;
    for (const auto& f : found) ids.push_back(f.app_id);
    types = read_appinfo_types(
        std::span(reinterpret_cast<const std::uint8_t*>(file->data()), file->size()), ids);
  }

  const fs::path cache = root / "appcache" / "librarycache";
  std::vector<LibraryGame> games;
  for (auto& f : found) {
    if (!passes_type(f.app_id, f.game.name, types)) continue;
    // Covers are tried in order of preference: the library covers in the game's own folder, then
    // the flat file named after the app id, and only then the header images in the same two
    // places. A game for which none is found is still listed, without art.
    const auto candidates = cover_candidates(cache / f.game.key);
    f.game.box_art = pick_box_art(candidates, "library_600x900", "library_capsule");
    if (!f.game.box_art) f.game.box_art = flat_file(cache, f.game.key + "_library_600x900.jpg");
    if (!f.game.box_art) f.game.box_art = pick_box_art(candidates, "header", "library_header");
    if (!f.game.box_art) f.game.box_art = flat_file(cache, f.game.key + "_header.jpg");
    games.push_back(std::move(f.game));
  }
  sort_library_games(games);
  return games;
}

}  // namespace quorblend::host
