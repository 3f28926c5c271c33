/*
 * Collects installed games from the Steam, Epic and GOG libraries and turns them into app entries.
 * scan_game_libraries appends the games of each enabled source to one list, sorts it once with the
 * latest played first, then converts game by game. The sort uses unicode_lower, built on the
 * lower_of table, to compare names without regard to case.
 */
#include <algorithm>
#include <system_error>

#include "platform/folders.hpp"
#include "stream_host/game_library.hpp"
#include "stream_host/text.hpp"
#include "stream_host/utf8_text.hpp"

namespace quorblend::host {
namespace fs = std::filesystem;
namespace {

// Simple lower-case mappings of the cased scripts (UnicodeData.txt), plus the one full mapping among
// them that changes length (U+0130 becomes "i" and a combining dot).
char32_t lower_of(char32_t c) {
  // For alphabets laid out in pairs, capital first: a capital lies at an even distance from lo and
  // its small letter right after it.
  auto even_upper = [&](char32_t lo, char32_t hi) { return c >= lo && c <= hi && (c - lo) % 2 == 0; };
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  // 0xD7 is the multiplication sign, in the middle of the capitals.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x178) return 0xFF;
    // In these two stretches the capitals are odd: 0x141 becomes 0x142, while 0x142 stays.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    // Must come before the parity rule, which would turn the small letter 0x138 into 0x139. 0x130
    // is handled by unicode_lower, since its result is two code points.
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (even_upper(0x460, 0x480) || even_upper(0x48A, 0x4BE) || even_upper(0x4D0, 0x52E)) return c + 1;
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CD && c % 2 == 1) return c + 1;
  if (c >= 0x531 && c <= 0x556) return c + 0x30;
  if (c == 0x1E9E) return 0xDF;
  if (even_upper(0x1E00, 0x1E94) || even_upper(0x1EA0, 0x1EFE)) return c + 1;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

}  // namespace

// next_code_point moves i past what it read, so start to i is the source of one character. The
// result can be longer than the text: U+0130 takes two bytes and its replacement three.
std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(text, i);
    if (c == 0x130) {
      out += "i\xCC\x87";
    } else if (c == kReplacementChar) {
      // A genuine U+FFFD in the text also comes here and is copied unchanged.
      out.append(text.substr(start, i - start));  // bytes that are no character stay as they are
    } else {
      append_utf8(out, lower_of(c));
    }
  }
  return out;
}

void sort_library_games(std::vector<LibraryGame>& games) {
  std::vector<std::pair<std::string, LibraryGame>> keyed;
  keyed.reserve(games.size());
  // Each key is computed once, not at every comparison. std::move is only a cast, so g.name is
  // still intact when unicode_lower reads it, whatever the argument order.
  for (auto& g : games) keyed.emplace_back(unicode_lower(g.name), std::move(g));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.last_played != b.second.last_played) return a.second.last_played > b.second.last_played;
    // Names compare byte by byte after lowering; games equal in both keys keep their scan order.
    return a.first < b.first;
  });
  games.clear();
  for (auto& [_, g] : keyed) games.push_back(std::move(g));
}

AppEntry app_entry_from_library_game(const LibraryGame& game) {
  AppEntry e;
  e.id = game.id;
  e.title = clean_app_text(game.name, 64);
  e.target = game.target;
  e.args = game.args;
  if (!game.working_dir.empty()) {
    std::error_code ec;
    // The error_code overload reports a failed check as false instead of throwing, so a folder
    // that can't be examined is simply not set.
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
    // A source whose folder isn't found adds nothing, and the others still run.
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
    auto gog = scan_gog_games(find_gog_galaxy_client());
    std::move(gog.begin(), gog.end(), std::back_inserter(games));
  }
  // Sorting after all sources are merged mixes their games instead of grouping them by shop.
  sort_library_games(games);
  std::vector<AppEntry> entries;
  entries.reserve(games.size());
  for (const auto& g : games) entries.push_back(app_entry_from_library_game(g));
  return entries;
}

}  // namespace quorblend::host
