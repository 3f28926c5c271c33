/*
 * Turns a folder of Epic manifests into library games, each with a launch link and a numeric id.
 * The scan reads the .item files, parse_item refuses JSON of the wrong shape, and accepted drops
 * entries that are not complete games in a real folder. A file that fails at one of these steps is
 * skipped and the scan goes on. Ids are handed out last, over the list sorted by key, because a
 * colliding id depends on which game came first.
 */
#include <algorithm>
#include <set>
#include <system_error>

#include "core/strict_json.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "stream_host/apps/game_library.hpp"
#include "core/text.hpp"

namespace quorblend::host {
namespace fs = std::filesystem;
namespace {

// Epic ids stay within 1200000000 to 1299999999, so they can't run into the GOG ids, which start
// at 1300000000.
constexpr std::uint32_t kEpicFirstId = 1200000000;
constexpr std::uint32_t kIdBlock = 100000000;

struct EpicItem {
  std::string app_name, display_name, install_location, main_game, ns, item_id;
  std::vector<std::string> categories;
  bool incomplete = false;
};

// False means the field is present but not a string. An absent field gives true and leaves out
// untouched, so parse_item ends up with an empty string that accepted has to judge.
bool read_text(const json::RecordReader& r, std::string_view field, std::string& out) {
  const json::Value* v = r.get(field);
  if (v == nullptr) return true;
  const std::string* s = json::as_string(*v);
  if (s == nullptr) return false;
  out = *s;
  return true;
}

std::optional<EpicItem> parse_item(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.value) return std::nullopt;
  auto r = json::RecordReader::open(*parsed.value,
                                    {"AppName", "DisplayName", "InstallLocation", "AppCategories", "MainGameAppName",
                                     "CatalogNamespace", "CatalogItemId", "bIsIncompleteInstall"});
  if (!r) return std::nullopt;
  EpicItem item;
  if (!read_text(*r, "AppName", item.app_name) || !read_text(*r, "DisplayName", item.display_name) ||
      !read_text(*r, "InstallLocation", item.install_location) || !read_text(*r, "MainGameAppName", item.main_game) ||
      !read_text(*r, "CatalogNamespace", item.ns) || !read_text(*r, "CatalogItemId", item.item_id)) {
    return std::nullopt;
  }
  // A missing list leaves categories empty, which accepted lets through, while a single entry that
  // isn't a string rejects the whole manifest.
  if (const json::Value* cats = r->get("AppCategories")) {
    if (!cats->is_array()) return std::nullopt;
    for (const auto& c : cats->items) {
      const std::string* s = json::as_string(c);
      if (s == nullptr) return std::nullopt;
      item.categories.push_back(*s);
    }
  }
  if (const json::Value* inc = r->get("bIsIncompleteInstall")) {
    const auto b = json::as_bool(*inc);
    if (!b) return std::nullopt;
    item.incomplete = *b;
  }
  return item;
}

bool has_item_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  // A dot in first place marks a name without an extension, so "abc.ITEM" passes and ".item"
  // doesn't.
  if (dot == std::string::npos || dot == 0) return false;
  return ascii_lower(std::string_view(name).substr(dot + 1)) == "item";
}

bool accepted(const EpicItem& item) {
  if (!item.categories.empty() &&
      std::none_of(item.categories.begin(), item.categories.end(), [](const std::string& c) { return ascii_lower(c) == "games"; })) {
    return false;
  }
  if (item.incomplete) return false;
  // An entry that names a main game passes only if it is that game: main_game "A" with app_name
  // "B" is dropped. With no main game named, app_name must still be filled, since it becomes the
  // key and part of the link.
  if (!item.main_game.empty() ? item.main_game != item.app_name : item.app_name.empty()) return false;
  if (trim_unicode(item.display_name).empty()) return false;
  std::error_code ec;
  const fs::path dir = platform::path_from_utf8(item.install_location);
  // is_directory follows links, so a linked folder has to be refused by its own test. A folder
  // that can't be queried counts as missing.
  if (item.install_location.empty() || fs::is_symlink(dir, ec) || !fs::is_directory(dir, ec)) return false;
  return true;
}

}  // namespace

// 32-bit FNV-1a; the multiplication wraps modulo 2^32 by design. Changing it would change the Epic
// ids, which are derived from it.
std::uint32_t fnv1a_32(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 and indexes kHex properly;
  // "é" in UTF-8 becomes "%C3%A9".
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::vector<LibraryGame> scan_epic_manifests(const fs::path& dir) {
  std::vector<LibraryGame> games;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return games;
  std::set<std::string> keys;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!has_item_extension(platform::path_to_utf8(it->path().filename()))) continue;
    auto text = platform::read_file(it->path());
    if (!text) continue;
    auto item = parse_item(*text);
    if (!item || !accepted(*item)) continue;
    if (keys.contains(item->app_name)) continue;  // the first file listed wins
    keys.insert(item->app_name);
    LibraryGame g;
    g.key = item->app_name;
    g.name = std::string(trim_unicode(item->display_name));
    g.install_dir = platform::path_from_utf8(item->install_location);
    // The three-part form needs both the namespace and the item id: "n", "i" and app name "a" give
    // "n%3Ai%3Aa", and without either one the link carries just "a".
    const std::string middle = !item->ns.empty() && !item->item_id.empty()
                                   ? percent_encode(item->ns) + "%3A" + percent_encode(item->item_id) + "%3A" +
                                         percent_encode(item->app_name)
                                   : percent_encode(item->app_name);
    g.target = "com.epicgames.launcher://apps/" + middle + "?action=launch&silent=true";
    g.launcher = LauncherKind::Epic;
    games.push_back(std::move(g));
  }
  std::stable_sort(games.begin(), games.end(), [](const LibraryGame& a, const LibraryGame& b) { return a.key < b.key; });
  // Linear probing keeps ids unique; a newly installed game can move the ids of those after it (the
  // hidden list relies on the numbers as they are).
  std::set<std::uint32_t> used;
  for (auto& g : games) {
    // Key "a" hashes to 3826002220, which leaves 26002220 and the id 1226002220. If that slot is
    // taken the next one is tried, going from 99999999 back to 0.
    std::uint32_t n = fnv1a_32(g.key) % kIdBlock;
    while (used.contains(n)) n = (n + 1) % kIdBlock;
    used.insert(n);
    g.id = kEpicFirstId + n;
  }
  return games;
}

}  // namespace quorblend::host
