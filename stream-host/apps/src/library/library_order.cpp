// The order every library scan gives its games in: the last played first, then by name.
#include <algorithm>
#include <string>
#include <utility>

#include "platform/text.hpp"
#include "stream_host/apps/game_library.hpp"

namespace quorblend::host {

void sort_library_games(std::vector<LibraryGame>& games) {
  std::vector<std::pair<std::string, LibraryGame>> keyed;
  keyed.reserve(games.size());
  for (auto& g : games) keyed.emplace_back(platform::unicode_lower(g.name), std::move(g));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.last_played != b.second.last_played) return a.second.last_played > b.second.last_played;
    return a.first < b.first;
  });
  games.clear();
  for (auto& [_, g] : keyed) games.push_back(std::move(g));
}

}  // namespace quorblend::host
