#pragma once
// The games of the PC's launchers: the Steam scan (its text KeyValues files, the binary app-information
// cache and the cover-image cache), the Epic scan (one JSON manifest per installed item), the GOG scan
// (the registry), the launcher detection the page shows, and the turning of a found game into the app
// entry that stands for it. Every scan only reads; a file or key it cannot use drops what depends on it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/registry.hpp"
#include "stream_host/state/apps_store.hpp"

namespace quorblend::host {

// Steam's key under HKEY_CURRENT_USER: SteamPath, SteamExe and RunningAppID.
inline constexpr std::string_view kSteamRegistryKey = "Software\\Valve\\Steam";

// --- text KeyValues ---

struct VdfNode {
  std::string key;
  // A text, or an object: its nodes in file order, repeated keys kept.
  std::variant<std::string, std::vector<VdfNode>> value;
};

// Nesting deeper than this is read as if the deeper objects were empty (their nodes are skipped).
inline constexpr std::size_t kVdfMaxDepth = 64;

// Never fails: any text gives a list, possibly empty.
std::vector<VdfNode> parse_vdf_text(std::string_view text);
// The first node whose key equals `key` ignoring ASCII case, when its value is of the wanted kind.
const std::string* vdf_text(const std::vector<VdfNode>& nodes, std::string_view key);
const std::vector<VdfNode>* vdf_object(const std::vector<VdfNode>& nodes, std::string_view key);

// --- binary appinfo.vdf ---

inline constexpr std::uint32_t kAppInfoMagicOld = 0x07564428;
inline constexpr std::uint32_t kAppInfoMagicNew = 0x07564429;
inline constexpr std::size_t kAppInfoKeyTableReserveCap = 100000;

// The type ("common" / "type", ASCII lower case) of each app id of `wanted` that the file describes.
// A file that is too short or of an unknown layout gives an empty map.
std::map<std::uint32_t, std::string> read_appinfo_types(std::span<const std::uint8_t> file,
                                                        const std::vector<std::uint32_t>& wanted);

// The first path whose file name is a ".jpg" or b ".jpg" (ASCII case folded), else the first whose name
// begins with a "_" or b "_" and ends in ".jpg".
std::optional<std::filesystem::path> pick_box_art(const std::vector<std::filesystem::path>& paths, std::string_view a,
                                                  std::string_view b);

// The Steam games installed under this Steam root, in library order (last played first, then name).
std::vector<LibraryGame> scan_steam_libraries(const std::filesystem::path& steam_root);

// --- Epic ---

std::uint32_t fnv1a_32(std::string_view bytes);
// Keeps letters, digits, '-', '.' and '_'; every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// The installed Epic games of the manifests folder, sorted by key and numbered.
std::vector<LibraryGame> scan_epic_manifests(const std::filesystem::path& manifests_dir);

// --- GOG and launcher detection ---

// A registry text value trimmed of white space; an empty value counts as missing.
std::optional<std::string> read_registry_text(platform::RegistryRoot root, std::string_view key, std::string_view value);
std::optional<std::filesystem::path> find_epic_manifests_dir();
std::optional<std::filesystem::path> find_gog_galaxy_client();
std::vector<LibraryGame> scan_gog_games(const std::optional<std::filesystem::path>& galaxy_client);
bool launcher_installed(LauncherKind launcher);
// The Steam root the registry names, when it is an existing folder.
std::optional<std::filesystem::path> steam_root_folder();

// --- order and entries ---

// Stable: larger last_played first, then the lower-cased names in byte order.
void sort_library_games(std::vector<LibraryGame>& games);
AppEntry app_entry_from_library_game(const LibraryGame& game);

// The three scans for the switches that are on, sorted and converted; games whose title comes out empty
// are left out.
std::vector<AppEntry> scan_game_libraries(const LibrarySettings& switches);

}  // namespace quorblend::host
