/*
 * Builds the list of apps the host offers and keeps the scanned game library behind it fresh.
 * collect_library_candidates marks each switched-on library game as hidden or covered,
 * visible_apps drops the marked ones and puts the rest between the fixed entries and the stored
 * apps, and refresh_game_library replaces the library list under the catalog lock. The first two
 * lock nothing themselves, so a caller reading the shared catalog holds its lock for as long as it
 * uses the pointers they give.
 */
#include "stream_host/apps/app_list.hpp"

#include <algorithm>
#include <chrono>

#include "platform/clock.hpp"
#include "stream_host/apps/game_library.hpp"
#include "stream_host/state/host_shared.hpp"
#include "core/text.hpp"

namespace quorblend::host {
namespace {

bool switched_on(const LibrarySettings& lib, LauncherKind launcher) {
  switch (launcher) {
    case LauncherKind::Steam: return lib.steam;
    case LauncherKind::Epic: return lib.epic;
    case LauncherKind::Gog: return lib.gog;
  }
  return false;
}

bool same_ascii_folded(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

constexpr auto kLibraryRescanInterval = std::chrono::seconds(30);

}  // namespace

// The candidates point into catalog.library_games, so they go stale when a refresh swaps that
// list. Covered means that a stored app has the same title or target, ASCII case ignored: a stored
// "HADES" covers the game "Hades".
std::vector<LibraryCandidate> collect_library_candidates(const AppCatalog& catalog) {
  std::vector<LibraryCandidate> out;
  for (const AppEntry& game : catalog.library_games) {
    if (!game.library_origin || !switched_on(catalog.library, game.library_origin->launcher)) continue;
    LibraryCandidate c;
    c.entry = &game;
    c.hidden = std::find(catalog.library.hidden.begin(), catalog.library.hidden.end(), game.id) !=
               catalog.library.hidden.end();
    c.covered = std::any_of(catalog.apps.begin(), catalog.apps.end(), [&](const AppEntry& stored) {
      return same_ascii_folded(stored.title, game.title) || same_ascii_folded(trim_unicode(stored.target), game.target);
    });
    out.push_back(c);
  }
  return out;
}

std::vector<const AppEntry*> visible_apps(const AppCatalog& catalog) {
  std::vector<const AppEntry*> out;
  out.push_back(&catalog.desktop);
  if (catalog.big_picture) out.push_back(&*catalog.big_picture);
  for (const auto& c : collect_library_candidates(catalog)) {
    if (!c.hidden && !c.covered) out.push_back(c.entry);
  }
  for (const AppEntry& app : catalog.apps) out.push_back(&app);
  return out;
}

void refresh_game_library(HostShared& shared, bool force, const platform::SteadyClock& clock) {
  if (!shared.config.game_library) return;
  LibrarySettings switches;
  const auto now = clock.now();
  {
    auto catalog = shared.app_catalog.lock();
    if (catalog.poisoned()) return;
    if (!force && catalog->last_library_scan) {
      const auto since = now - *catalog->last_library_scan;
      if (since < std::chrono::nanoseconds::zero() || since < kLibraryRescanInterval) return;
    }
    switches = catalog->library;
  }
  // The scan runs between the two locks, on a copy of the switches, so readers of the catalog
  // don't wait for it.
  auto games = scan_game_libraries(switches);
  std::erase_if(games, [](const AppEntry& g) { return g.title.empty(); });
  // The previous list trades places with the new one and is freed after the lock is let go: freeing
  // thousands of entries would otherwise keep every applist request waiting.
  auto catalog = shared.app_catalog.lock();
  if (catalog.poisoned()) return;
  catalog->library_games.swap(games);
  catalog->last_library_scan = clock.now();
}

}  // namespace quorblend::host
