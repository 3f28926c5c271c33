#pragma once
// The list of apps clients see, put together on demand from the catalogue: the desktop, Big Picture,
// the scanned library games that are switched on and neither hidden nor covered by a stored app, and
// the stored apps. The references point into the catalogue and are valid only while its lock is held.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/clock.hpp"

#include "stream_host/state/apps_store.hpp"

namespace quorblend::host {

struct HostShared;

struct LibraryCandidate {
  const AppEntry* entry = nullptr;
  bool hidden = false;   // its id is in the hidden list
  bool covered = false;  // a stored app already stands for the same game
};

std::vector<LibraryCandidate> collect_library_candidates(const AppCatalog& catalog);
std::vector<const AppEntry*> visible_apps(const AppCatalog& catalog);

// Rescans the launchers' libraries when the game_library setting is on, at most every 30 seconds
// unless forced. Takes the catalogue's lock itself.
void refresh_game_library(HostShared& shared, bool force,
                          const platform::SteadyClock& clock = platform::system_steady_clock());

}  // namespace quorblend::host
