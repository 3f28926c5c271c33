/*
 * Finds the launchers through the Windows registry and builds the GOG part of the library. The
 * folder lookups give nothing when a value is blank or the path it names isn't there, so callers
 * get a path that existed at that moment. scan_gog_games takes the result of
 * find_gog_galaxy_client and starts games through that client when there is one, or through their
 * own executable otherwise. As in the Epic scan, ids are assigned after sorting by key.
 */
#include <algorithm>
#include <set>
#include <system_error>

#include "platform/decimal.hpp"
#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "stream_host/apps/game_library.hpp"
#include "core/text.hpp"

namespace quorblend::host {
namespace fs = std::filesystem;
using platform::RegistryRoot;
namespace {

constexpr std::uint32_t kGogFirstId = 1300000000;
// 64 bits wide so that the remainder is taken from the full game number before it is narrowed to
// 32 bits.
constexpr std::uint64_t kIdBlock = 100000000;
// The order matters: when both roots hold a usable entry for the same game, the one under the
// first root is kept.
constexpr std::string_view kGogRoots[] = {"SOFTWARE\\WOW6432Node\\GOG.com\\Games", "SOFTWARE\\GOG.com\\Games"};
constexpr std::string_view kGalaxyKey = "SOFTWARE\\WOW6432Node\\GOG.com\\GalaxyClient";

// The error_code overload doesn't throw on file system errors; a path that can't be queried is
// treated as no folder.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

// A value that is blank after trimming is reported like an absent one, so a caller's value_or
// default covers both cases.
std::optional<std::string> read_registry_text(RegistryRoot root, std::string_view key, std::string_view value) {
  auto raw = platform::read_registry_string(root, key, value);
  if (!raw) return std::nullopt;
  std::string trimmed(trim_unicode(*raw));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<fs::path> steam_root_folder() {
  auto path = read_registry_text(RegistryRoot::CurrentUser, kSteamRegistryKey, "SteamPath");
  if (!path) return std::nullopt;
  fs::path root = platform::path_from_utf8(*path);
  if (!is_folder(root)) return std::nullopt;
  return root;
}

// The registry value is tried first, but if it names a folder that doesn't exist the search still
// goes on to the usual place under ProgramData.
std::optional<fs::path> find_epic_manifests_dir() {
  if (auto data = read_registry_text(RegistryRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\Epic Games\\EpicGamesLauncher",
                                     "AppDataPath")) {
    const fs::path dir = platform::path_from_utf8(*data) / "Manifests";
    if (is_folder(dir)) return dir;
  }
  if (auto program_data = platform::env_var_exact("ProgramData")) {
    const fs::path dir = platform::path_from_utf8(*program_data) / "Epic" / "EpicGamesLauncher" / "Data" / "Manifests";
    if (is_folder(dir)) return dir;
  }
  return std::nullopt;
}

std::optional<fs::path> find_gog_galaxy_client() {
  auto folder = read_registry_text(RegistryRoot::LocalMachine, std::string(kGalaxyKey) + "\\paths", "client");
  if (!folder) return std::nullopt;
  const std::string exe = read_registry_text(RegistryRoot::LocalMachine, kGalaxyKey, "clientExecutable")
                              .value_or("GalaxyClient.exe");
  // Under the path rules of std::filesystem, an absolute clientExecutable replaces the folder
  // instead of being appended to it.
  const fs::path path = platform::path_from_utf8(*folder) / platform::path_from_utf8(exe);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::vector<LibraryGame> scan_gog_games(const std::optional<fs::path>& client) {
  std::vector<std::pair<std::uint64_t, LibraryGame>> kept;
  std::set<std::string> keys;
  for (std::string_view root : kGogRoots) {
    for (const auto& sub : platform::list_registry_subkeys(RegistryRoot::LocalMachine, root)) {
      const std::string key = std::string(root) + "\\" + sub;
      auto read = [&](std::string_view name) { return read_registry_text(RegistryRoot::LocalMachine, key, name); };
      // An entry that says it depends on another product isn't listed as a game of its own.
      if (read("dependsOn")) continue;
      // The subkey's name stands in for a missing gameID. Either way it must parse as a decimal
      // number, because the id is derived from it.
      const std::string game_key = read("gameID").value_or(sub);
      const auto number = platform::parse_decimal<std::uint64_t>(game_key, platform::LeadingPlus::Allowed);
      if (!number) continue;
      const auto name = read("gameName");
      const auto path = read("path");
      if (!name || !path || !is_folder(platform::path_from_utf8(*path))) continue;
      LibraryGame g;
      if (client) {
        g.target = platform::path_to_utf8(*client);
        g.args = "/command=runGame /gameId=" + game_key + " /path=\"" + *path + "\"";
      } else {
        // Only this branch needs exe; with the client present, an entry without one is still kept.
        const auto exe = read("exe");
        if (!exe) continue;
        g.target = *exe;
        g.args = read("launchParam").value_or("");
        g.working_dir = read("workingDir").value_or("");
      }
      // The key is recorded only once the entry has passed the other checks, so an incomplete
      // entry under the first root doesn't hide a good one under the second.
      if (keys.contains(game_key)) continue;
      keys.insert(game_key);
      g.key = game_key;
      g.name = *name;
      g.install_dir = platform::path_from_utf8(*path);
      g.launcher = LauncherKind::Gog;
      kept.emplace_back(*number, std::move(g));
    }
  }
  // Keys compare as text, so "10" comes before "9". What counts is that the order is fixed, since
  // it decides who gets the slot when two numbers collide.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.second.key < b.second.key; });
  std::set<std::uint64_t> used;
  std::vector<LibraryGame> games;
  for (auto& [number, g] : kept) {
    // Game number 1234567890 leaves 34567890 and gets the id 1334567890. Numbers that differ by a
    // multiple of 100000000 collide, and the later one moves to the next free slot.
    std::uint64_t n = number % kIdBlock;
    while (used.contains(n)) n = (n + 1) % kIdBlock;
    used.insert(n);
    g.id = kGogFirstId + static_cast<std::uint32_t>(n);
    games.push_back(std::move(g));
  }
  return games;
}

bool launcher_installed(LauncherKind launcher) {
  switch (launcher) {
    case LauncherKind::Steam: return steam_root_folder().has_value();
    case LauncherKind::Epic: return find_epic_manifests_dir().has_value();
    case LauncherKind::Gog: break;
  }
  // GOG games can run without the client, so a single subkey under either root is enough, even if
  // the scan would then skip that entry.
  if (find_gog_galaxy_client()) return true;
  for (std::string_view root : kGogRoots) {
    if (!platform::list_registry_subkeys(RegistryRoot::LocalMachine, root).empty()) return true;
  }
  return false;
}

}  // namespace quorblend::host
