/*
 * Joins the results of the enabled launcher scans into one list and turns each game into an app
 * entry. The scans are simply appended, so the list is sorted as a whole before the conversion.
 * Equal games in that stable sort stay in the order Steam, Epic, GOG.
 */
#include <algorithm>
#include <system_error>

#include "platform/folders.hpp"
#include "platform/text.hpp"
#include "stream_host/apps/game_library.hpp"
#include "core/text.hpp"
#include "core/utf8_text.hpp"

namespace quorblend::host {
namespace fs = std::filesystem;

AppEntry app_entry_from_library_game(const LibraryGame& game) {
  AppEntry e;
  e.id = game.id;
  e.title = clean_app_text(game.name, 64);
  e.target = game.target;
  e.args = game.args;
  if (!game.working_dir.empty()) {
    std::error_code ec;
    // A working folder that no longer exists is left out of the entry; the copy in library_origin
    // still holds the original text.
    if (fs::is_directory(platform::path_from_utf8(game.working_dir), ec)) e.working_dir = game.working_dir;
  }
  if (game.box_art) e.image = utf8_lossy(platform::path_to_utf8(*game.box_art));
  e.session_follows_app = false;
  e.close_with_session = false;
  e.hdr = false;
  e.no_global_prep = false;
  e.library_origin = game;
  return e;
}

std::vector<AppEntry> scan_game_libraries(const LibrarySettings& switches) {
  std::vector<LibraryGame> games;
  if (switches.steam) {
    if (auto root = steam_root_folder()) {
      auto steam = scan_steam_libraries(*root);
      std::move(steam.begin(), steam.end(), std::back_inserter(games));
    }
  }
  if (switches.epic) {
    if (auto dir = find_epic_manifests_dir()) {
      auto epic = scan_epic_manifests(*dir);
      std::move(epic.begin(), epic.end(), std::back_inserter(games));
    }
  }
  if (switches.gog) {
    // Unlike the other two, this scan runs even when no client is found, because it can fall back
    // to each game's own executable.
    auto gog = scan_gog_games(find_gog_galaxy_client());
    std::move(gog.begin(), gog.end(), std::back_inserter(games));
  }
  sort_library_games(games);
  std::vector<AppEntry> entries;
  entries.reserve(games.size());
  for (const auto& g : games) entries.push_back(app_entry_from_library_game(g));
  return entries;
}

}  // namespace quorblend::host
