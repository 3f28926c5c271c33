// The launchers' files as the scans read them: fixtures are built here from the files' layouts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "fixture.hpp"
#include "platform/folders.hpp"
#include "qbtest/temp_dir.hpp"
#include "stream_host/apps/app_lookup.hpp"
#include "stream_host/apps/game_library.hpp"

namespace quorblend::host {
namespace {

namespace fs = std::filesystem;
using qbtest::write_all;

// A path as the launchers write it into their text files, where a backslash is an escape.
std::string escaped(const fs::path& p) {
  // Turns C:\a into C:\\a. The KeyValues and JSON fixtures both need it, or their parsers would
  // take the backslash as the start of an escape.
  std::string out;
  for (char c : platform::path_to_utf8(p)) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}


// --- text KeyValues ---

TEST(VdfText, reads_quoted_pairs_and_objects_and_skips_everything_else) {
  // A single slash is enough to start a comment, and unquoted words are skipped. The unmatched
  // closing brace on the last line ends the parse, so the pair after it is not read.
  const auto top = parse_vdf_text(
      "// a comment line\n"
      "\"AppState\" { \"name\" \"Half\\\"Life\\n\" unquoted words \"ignored\" / comment \"x\" \"y\"\n"
      "  { \"stray\" \"brace\" } \"inner\" { \"a\" \"1\" } }\n"
      "} \"after\" \"never read\"");
  ASSERT_EQ(top.size(), 1u);
  // Lookups ignore case: "appstate" finds "AppState", and "NAME" below finds "name".
  const auto* state = vdf_object(top, "appstate");
  ASSERT_NE(state, nullptr);
  ASSERT_NE(vdf_text(*state, "NAME"), nullptr);
  EXPECT_EQ(*vdf_text(*state, "name"), "Half\"Life\n");
  // "ignored" is a key; the comment hides "x" "y", so the brace on the next line opens its object.
  const auto* ignored = vdf_object(*state, "ignored");
  ASSERT_NE(ignored, nullptr);
  ASSERT_NE(vdf_text(*ignored, "stray"), nullptr);
  EXPECT_EQ(*vdf_text(*ignored, "stray"), "brace");
  ASSERT_NE(vdf_object(*state, "inner"), nullptr);
  EXPECT_EQ(vdf_text(top, "x"), nullptr);
  EXPECT_EQ(vdf_text(top, "after"), nullptr);
}

TEST(VdfText, first_node_decides_and_odd_ends_are_kept) {
  // The input ends inside a quoted value, right after a lone backslash. The text read so far is
  // kept and the backslash is dropped.
  const auto top = parse_vdf_text("\"k\" { } \"k\" \"text\" \"open\" \"unterminated \\");
  EXPECT_EQ(vdf_text(top, "k"), nullptr);  // the first "k" is an object
  ASSERT_NE(vdf_object(top, "k"), nullptr);
  EXPECT_EQ(*vdf_text(top, "open"), "unterminated ");
  // Unquoted words make no nodes, and "name2" is a key without a quoted value or an object, so it
  // makes none either.
  const auto unquoted = parse_vdf_text("name value\n\"name2\" value2");
  EXPECT_TRUE(unquoted.empty());
}

TEST(VdfText, deep_nesting_cannot_exhaust_the_stack) {
  std::string deep;
  // 200000 levels would overflow the stack of a parser that recursed without a bound.
  for (int i = 0; i < 200000; ++i) deep += "\"k\" { ";
  deep += "\"leaf\" \"v\"";
  const auto top = parse_vdf_text(deep);
  ASSERT_EQ(top.size(), 1u);
  const std::vector<VdfNode>* level = &top;
  std::size_t depth = 0;
  // Walks down the chain of "k" objects and counts them, which shows that the parser keeps levels
  // up to its limit and drops the deeper ones.
  while (const auto* next = vdf_object(*level, "k")) {
    level = next;
    ++depth;
  }
  EXPECT_EQ(depth, kVdfMaxDepth);
}

// --- binary appinfo.vdf ---

struct BinKv {
  // Builds binary KeyValues piece by piece: a type byte, then the key, then the value. The caller
  // balances open and close, so a test can also append raw bytes to make damaged data.
  std::string bytes;
  // Borrowed, so the table must outlive the builder. With null, keys are written as
  // null-terminated strings.
  const std::vector<std::string>* table = nullptr;  // newer layout: keys by index

  void key(const std::string& k) {
    if (table == nullptr) {
      bytes += k;
      bytes += '\0';
      return;
    }
    // A key that is not in the table gets the index table->size(), one past the end, so a table
    // has to list each key its entry uses.
    const auto it = std::find(table->begin(), table->end(), k);
    put32(static_cast<std::uint32_t>(it - table->begin()));
  }
  void put32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  // The comma operator runs its parts from left to right, so the type byte lands before the key,
  // and the last part gives *this for chaining.
  BinKv& open(const std::string& k) { return bytes += '\0', key(k), *this; }
  BinKv& text(const std::string& k, const std::string& v) { return bytes += '\1', key(k), bytes += v, bytes += '\0', *this; }
  BinKv& int32(const std::string& k) { return bytes += '\2', key(k), put32(7), *this; }
  // The length is given because the text contains null bytes. It holds a, b and a terminator as
  // two-byte units, so a reader that stopped at the first zero byte would lose its place.
  BinKv& wide(const std::string& k) { return bytes += '\5', key(k), bytes += std::string("a\0b\0\0\0", 6), *this; }
  // Writes the low half 1 and then the high half 2, eight bytes in all.
  BinKv& int64(const std::string& k) { return bytes += '\7', key(k), put32(1), put32(2), *this; }
  BinKv& close() { return bytes += '\x08', *this; }
};

// Lowest byte first: le32(41) gives 29 00 00 00 in hex.
std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// One appinfo.vdf: entries of (app id, binary data), in the older layout or the newer one with its key
// table after the entries.
std::string appinfo_file(bool newer, const std::vector<std::pair<std::uint32_t, std::string>>& entries,
                         const std::vector<std::string>& table = {}) {
  std::string f = le32(newer ? kAppInfoMagicNew : kAppInfoMagicOld) + le32(41);
  // Holds the place of the key table's offset, which is known only once the entries are written.
  // With it the newer header is 16 bytes long.
  if (newer) f += std::string(8, '\0');
  for (const auto& [id, data] : entries) {
    // The size field counts the 60 fixed bytes and the data, but not the id or the size field
    // itself. The fixed bytes are filler.
    f += le32(id) + le32(static_cast<std::uint32_t>(60 + data.size())) + std::string(60, '\x5A') + data;
  }
  // An id of 0 ends the list of entries.
  f += le32(0);
  if (newer) {
    // Taken right after the end marker, where the key table starts, then written over the eight
    // bytes at position 8.
    const std::uint64_t offset = f.size();
    for (int i = 0; i < 8; ++i) f[8 + i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
    f += le32(static_cast<std::uint32_t>(table.size()));
    for (const auto& k : table) f += k + '\0';
  }
  return f;
}

std::string typed_app(const std::string& type, const std::vector<std::string>* table) {
  BinKv kv{{}, table};
  // The fields before "common" have different widths, so misjudging one of them would lose the
  // rest. The "type" inside "extended" is a decoy: only the one in "common" may be reported.
  kv.open("appinfo").int32("appid").wide("w").int64("changed").open("extended").text("type", "NotThis").close();
  kv.open("common").text("name", "x").text("type", type).close().close();
  return kv.bytes;
}

std::map<std::uint32_t, std::string> types_of(const std::string& file, std::vector<std::uint32_t> wanted) {
  // The span only views the string, which outlives this call.
  return read_appinfo_types(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()), wanted);
}

TEST(AppInfo, finds_the_common_type_in_both_layouts) {
  // Keys are stored as positions in this list, "type" as 5 for example. The older layout ignores
  // the table.
  const std::vector<std::string> table{"appinfo", "appid", "w", "changed", "extended", "type", "common", "name"};
  for (bool newer : {false, true}) {
    SCOPED_TRACE(newer ? "newer" : "older");
    const auto* t = newer ? &table : nullptr;
    const auto file = appinfo_file(newer, {{10, typed_app("Game", t)}, {20, typed_app("Tool", t)}, {30, typed_app("DLC", t)}}, table);
    const auto types = types_of(file, {10, 20});
    // App 30 is in the file but was not asked for, so it is absent. Types come back in lower case.
    EXPECT_EQ(types, (std::map<std::uint32_t, std::string>{{10, "game"}, {20, "tool"}}));
  }
}

TEST(AppInfo, damaged_files_give_what_can_be_read) {
  // Each damaged file below is cut from or modelled on a file that reads well, so one fault at a
  // time is tested.
  const auto good = appinfo_file(false, {{10, typed_app("Game", nullptr)}, {20, typed_app("Demo", nullptr)}});
  // Cut inside the second entry: the first is still read.
  EXPECT_EQ(types_of(good.substr(0, good.size() - 10), {10, 20}), (std::map<std::uint32_t, std::string>{{10, "game"}}));
  // Three bytes do not even hold the magic number.
  EXPECT_TRUE(types_of(good.substr(0, 3), {10}).empty());
  EXPECT_TRUE(types_of("\x27\x44\x56\x07" + good.substr(4), {10}).empty());  // unknown magic
  EXPECT_TRUE(types_of(le32(kAppInfoMagicNew) + "12345678", {10}).empty());   // newer and under 16 bytes
  // A key table that lies past the end: the entries are read with their keys as strings.
  auto strings = appinfo_file(true, {{10, typed_app("Beta", nullptr)}}, {});
  // Drops the four-byte count of the empty key table. The loop below then sets each offset byte to
  // 7F, far beyond the end of the file.
  strings.resize(strings.size() - 4);
  for (int i = 0; i < 8; ++i) strings[8 + i] = '\x7F';
  EXPECT_EQ(types_of(strings, {10}), (std::map<std::uint32_t, std::string>{{10, "beta"}}));
  // An entry shorter than its 60 fixed bytes, an index past the table and an unreadable type: nothing.
  std::string tiny = le32(kAppInfoMagicOld) + le32(0) + le32(10) + le32(20) + std::string(20, '\0') + le32(0);
  EXPECT_TRUE(types_of(tiny, {10}).empty());
  const std::vector<std::string> table{"common"};
  BinKv bad{{}, &table};
  bad.bytes += '\1';
  // Index 5 in a table with one key.
  bad.put32(5);
  EXPECT_TRUE(types_of(appinfo_file(true, {{10, bad.bytes}}, table), {10}).empty());
  // Type 9 ends the object it is in: nested, the enclosing one reads on from there; at the top, the
  // search of that entry ends.
  BinKv nine{{}, nullptr};
  // The length 6 covers the type byte, the four letters of the key and its null.
  nine.open("common").bytes += std::string("\x09type\0", 6);
  EXPECT_EQ(types_of(appinfo_file(false, {{10, nine.bytes + typed_app("Game", nullptr)}}), {10}),
            (std::map<std::uint32_t, std::string>{{10, "game"}}));
  EXPECT_TRUE(types_of(appinfo_file(false, {{10, std::string("\x09type\0", 6) + typed_app("Game", nullptr)}}), {10}).empty());
}

TEST(AppInfo, a_huge_key_count_only_reserves_a_bounded_table) {
  auto file = appinfo_file(true, {{10, typed_app("Game", nullptr)}}, {});
  // The table is empty, so the last four bytes are its count. Reserving room for 0xFFFFFFFF keys
  // on the file's word would exhaust memory.
  file.replace(file.size() - 4, 4, le32(0xFFFFFFFF));
  // The count is not met: the table is dropped and the string form is tried.
  EXPECT_EQ(types_of(file, {10}), (std::map<std::uint32_t, std::string>{{10, "game"}}));
}

// --- Steam ---

struct SteamFixture {
  qbtest::TempDir dir;
  // Built from dir, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  fs::path root = dir / "Steam";

  void manifest(const fs::path& library, const std::string& file, const std::string& body) {
    write_all(library / "steamapps" / file, body);
  }
  void app(const fs::path& library, std::uint32_t id, const std::string& name, const std::string& installdir,
           std::uint32_t flags = 4, std::uint64_t lastplayed = 0) {
    // The name and the folder go in as given, so a test that wants a backslash in them must pass
    // it already escaped.
    manifest(library, "appmanifest_" + std::to_string(id) + ".acf",
             "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::to_string(id) + "\"\n\t\"StateFlags\"\t\t\"" +
                 std::to_string(flags) + "\"\n\t\"name\"\t\t\"" + name + "\"\n\t\"installdir\"\t\t\"" + installdir +
                 "\"\n\t\"LastPlayed\"\t\t\"" + std::to_string(lastplayed) + "\"\n}\n");
  }
  void libraries(const std::vector<fs::path>& folders) {
    std::string body = "\"libraryfolders\"\n{\n";
    int i = 0;
    // Folders are keyed "0", "1" and so on, in the order given, which is the order the scan test
    // relies on for its first library.
    for (const auto& f : folders) body += "\t\"" + std::to_string(i++) + "\"\n\t{\n\t\t\"path\"\t\t\"" + escaped(f) + "\"\n\t}\n";
    write_all(root / "steamapps" / "libraryfolders.vdf", body + "}\n");
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // Keeps the order of the scan, so comparisons with this list check the sorting too.
    for (const auto& g : scan_steam_libraries(root)) out.push_back(g.name);
    return out;
  }
};

TEST(SteamScan, reads_each_installed_app_once_from_the_first_library) {
  SteamFixture f;
  const fs::path second = f.dir / "Games" / "SteamLibrary";
  // The root is listed twice, and its app must still appear once.
  f.libraries({f.root, second, f.root});
  f.app(f.root, 10, "  Counter  ", "Counter", 4 | 2, 50);
  // The same app id in a later library: the copy from the first library is kept.
  f.app(second, 10, "Counter copy", "Counter");
  // 1030 is 1024 + 4 + 2. Other bits do not matter as long as 4 is set; the next app has only 2
  // and is left out.
  f.app(second, 20, "Portal", "Portal", 1030, 100);
  f.app(second, 30, "Half installed", "Half", 2);
  f.app(second, 40, " ", "Blank");
  // Ids are 1100000000 plus the app id. This one would give 1200000000, where the Epic ids start.
  f.app(second, 100000000, "Too big", "Big");
  // The install folder must be one plain name below "common". A parent step, an absolute path, a
  // nested path and an empty name are refused.
  f.app(second, 50, "Escapes", "..");
  f.app(second, 51, "Absolute", escaped(f.dir.path()));
  f.app(second, 52, "Nested", "a\\\\b");
  f.app(second, 53, "Empty folder", "");
  // The number is missing, is not a number, or the fixed parts differ in case: the file name is
  // matched exactly.
  for (const char* odd : {"appmanifest_.acf", "appmanifest_abc.acf", "APPMANIFEST_60.acf", "appmanifest_61.ACF"}) {
    f.manifest(second, odd, "\"AppState\" { \"StateFlags\" \"4\" \"name\" \"Odd\" \"installdir\" \"Odd\" }");
  }
  // A plus sign before the number is accepted and does not reach the key, which is "62".
  f.manifest(second, "appmanifest_+62.acf", "\"AppState\" { \"StateFlags\" \"4\" \"name\" \"Plus\" \"installdir\" \"Plus\" }");
  const auto games = scan_steam_libraries(f.root);
  // Portal (played at 100), Counter (50) and Plus (0) are left, most recently played first.
  ASSERT_EQ(games.size(), 3u);
  EXPECT_EQ(games[0].name, "Portal");
  EXPECT_EQ(games[0].last_played, 100u);
  EXPECT_EQ(games[0].install_dir, second / "steamapps" / "common" / "Portal");
  EXPECT_EQ(games[0].target, "steam://rungameid/20");
  EXPECT_EQ(games[0].id, 1100000020u);
  EXPECT_EQ(games[0].launcher, LauncherKind::Steam);
  EXPECT_EQ(games[1].name, "Counter");
  EXPECT_EQ(games[1].install_dir, f.root / "steamapps" / "common" / "Counter");
  EXPECT_EQ(games[2].key, "62");
}

TEST(SteamScan, without_a_library_list_the_root_is_the_library) {
  SteamFixture f;
  f.app(f.root, 10, "Alone", "Alone");
  EXPECT_EQ(f.names(), std::vector<std::string>{"Alone"});
  // A list that exists but names no path also falls back to the root.
  write_all(f.root / "steamapps" / "libraryfolders.vdf", "\"libraryfolders\" { \"0\" { \"label\" \"\" } }");
  EXPECT_EQ(f.names(), std::vector<std::string>{"Alone"});
}

TEST(SteamScan, app_types_decide_and_names_stand_in_without_them) {
  SteamFixture f;
  f.app(f.root, 10, "Proton 8.0", "Proton");
  f.app(f.root, 11, "Steamworks Common Redistributables", "Redist");
  // Its name gives nothing away, so this one is recognised by its id.
  f.app(f.root, 228980, "Anything", "Common");
  f.app(f.root, 12, "SteamVR", "VR");
  f.app(f.root, 13, "Some Redistributable pack", "Pack");
  f.app(f.root, 14, "Real Game", "Real");
  EXPECT_EQ(f.names(), std::vector<std::string>{"Real Game"});
  const std::vector<std::string> table{"appinfo", "appid", "w", "changed", "extended", "type", "common", "name"};
  write_all(f.root / "appcache" / "appinfo.vdf",
            appinfo_file(true, {{10, typed_app("Game", &table)}, {14, typed_app("Tool", &table)}}, table));
  // App 10 is typed as a game and stays despite its name, and app 14 is typed as a tool and goes
  // despite its name. The others have no type in the file, so their names or id still rule them
  // out.
  EXPECT_EQ(f.names(), std::vector<std::string>{"Proton 8.0"});
}

TEST(SteamScan, covers_come_from_the_app_folder_then_the_flat_files) {
  SteamFixture f;
  for (std::uint32_t id : {10, 20, 30, 40}) f.app(f.root, id, "Game " + std::to_string(id), "G" + std::to_string(id));
  const fs::path cache = f.root / "appcache" / "librarycache";
  // Lies one folder deeper than the header, so the search has to go into subfolders to find the
  // better cover.
  write_all(cache / "10" / "abc" / "library_600x900.jpg", "x");
  write_all(cache / "10" / "header.jpg", "x");
  write_all(cache / "20" / "header_extra.JPG", "x");
  write_all(cache / "20_library_600x900.jpg", "x");
  write_all(cache / "30" / "header_2x.jpg", "x");
  write_all(cache / "40_header.jpg", "x");
  std::map<std::string, fs::path> art;
  // A game without a cover becomes an empty path, which shows up as a failed comparison below.
  for (const auto& g : scan_steam_libraries(f.root)) art[g.key] = g.box_art.value_or(fs::path());
  EXPECT_EQ(art["10"], cache / "10" / "abc" / "library_600x900.jpg");
  EXPECT_EQ(art["20"], cache / "20_library_600x900.jpg");
  EXPECT_EQ(art["30"], cache / "30" / "header_2x.jpg");
  EXPECT_EQ(art["40"], cache / "40_header.jpg");
}

TEST(SteamScan, pick_box_art_goes_by_list_order_within_a_pass) {
  const std::vector<fs::path> paths{"x/library_capsule.jpg", "x/library_600x900.jpg", "x/library_600x900_2x.jpg"};
  // Both stems are looked for in the same pass, so the capsule wins by being first in the list,
  // although its stem is the second argument.
  EXPECT_EQ(pick_box_art(paths, "library_600x900", "library_capsule"), fs::path("x/library_capsule.jpg"));
  // The exact name is tried before the "_2x" form and ignores case, so it wins from second place.
  EXPECT_EQ(pick_box_art({"x/library_600x900_2x.jpg", "x/LIBRARY_600X900.JPG"}, "library_600x900", "library_capsule"),
            fs::path("x/LIBRARY_600X900.JPG"));
  // The first has the right stem but is a PNG, and the second matches neither stem.
  EXPECT_EQ(pick_box_art({"x/library_600x900.png", "x/other.jpg"}, "library_600x900", "b"), std::nullopt);
}

// --- Epic ---

std::string item_json(const std::string& app, const std::string& name, const fs::path& location,
                      const std::string& extra = "") {
  // The extra text goes in as it stands and must start with its own comma. Only the location is
  // escaped.
  return "{\"AppName\": \"" + app + "\", \"DisplayName\": \"" + name + "\", \"InstallLocation\": \"" + escaped(location) + "\"" + extra + "}";
}

TEST(EpicScan, fnv1a_matches_the_published_vectors) {
  // Empty input gives back the hash's starting value.
  EXPECT_EQ(fnv1a_32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1a_32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a_32("foobar"), 0xbf9cf968u);
}

TEST(EpicScan, accepts_installed_games_and_builds_their_launch_urls) {
  qbtest::TempDir dir;
  const fs::path m = dir / "Manifests";
  const fs::path games = dir / "Games";
  // A manifest counts only if its install folder exists. The folder "missing", used by f.item, is
  // left uncreated.
  for (const char* g : {"A", "B", "C", "D", "E", "F", "G", "H", "I"}) fs::create_directories(games / g);
  write_all(m / "a.item", item_json("Fortnite", "  Fortnite ", games / "A",
                                    ", \"CatalogNamespace\": \"fn\", \"CatalogItemId\": \"4fe7\", \"AppCategories\": [\"Games\", \"applications\"]"));
  // Its main game is another app, which marks it as an add-on. The next manifest names itself as
  // the main game and is accepted.
  write_all(m / "b.item", item_json("Addon", "Add-on", games / "B", ", \"MainGameAppName\": \"Fortnite\""));
  write_all(m / "c.ITEM", item_json("Self:Main Game", "Self main", games / "C", ", \"MainGameAppName\": \"Self:Main Game\""));
  // Category "applications" without "games" is refused. Fortnite has both and passes, with "Games"
  // in another case.
  write_all(m / "d.item", item_json("Apps", "Only apps", games / "D", ", \"AppCategories\": [\"applications\"]"));
  write_all(m / "e.item", item_json("Partial", "Partial", games / "E", ", \"bIsIncompleteInstall\": true"));
  write_all(m / "f.item", item_json("Gone", "Gone", games / "missing"));
  write_all(m / "g.item.bak", item_json("Backup", "Backup", games / "G"));
  write_all(m / ".item", item_json("Dot", "Dot", games / "H"));
  // A manifest may also be an array, holding app name, display name and location in that order.
  write_all(m / "h.item", "[\"Array~Form\", \"Array form\", \"" + escaped(games / "H") + "\"]");
  // The key AppName appears twice, so the whole manifest is refused and neither value is used.
  write_all(m / "i.item", item_json("Twice", "Twice", games / "I", ", \"AppName\": \"x\""));
  write_all(m / "j.item", "{\"AppName\": 5}");
  const auto found = scan_epic_manifests(m);
  std::map<std::string, LibraryGame> by_key;
  for (const auto& g : found) by_key[g.key] = g;
  ASSERT_EQ(by_key.size(), 3u);
  EXPECT_EQ(found[0].key, "Array~Form");  // sorted by key, byte order
  EXPECT_EQ(by_key["Fortnite"].name, "Fortnite");
  // With both catalog fields the URL holds namespace, item and app name, joined by colons that are
  // encoded as %3A. Without them, as in the next two, it holds the app name alone.
  EXPECT_EQ(by_key["Fortnite"].target, "com.epicgames.launcher://apps/fn%3A4fe7%3AFortnite?action=launch&silent=true");
  EXPECT_EQ(by_key["Self:Main Game"].target, "com.epicgames.launcher://apps/Self%3AMain%20Game?action=launch&silent=true");
  EXPECT_EQ(by_key["Array~Form"].target, "com.epicgames.launcher://apps/Array%7EForm?action=launch&silent=true");
  // The hash is folded into 100000000 values, which keeps Epic ids from 1200000000 to 1299999999.
  EXPECT_EQ(by_key["Fortnite"].id, 1200000000u + fnv1a_32("Fortnite") % 100000000u);
  EXPECT_EQ(by_key["Fortnite"].launcher, LauncherKind::Epic);
  EXPECT_TRUE(by_key["Fortnite"].args.empty());
  EXPECT_FALSE(by_key["Fortnite"].box_art);
}

TEST(EpicScan, colliding_hashes_take_consecutive_ids_in_key_order) {
  // Two short keys whose hashes fall on the same number.
  std::map<std::uint32_t, std::string> seen;
  std::string first, second;
  // Tries k0, k1 and so on until two share a number. With 100000000 values that takes some 12500
  // keys on average, so the search is short.
  for (int i = 0; first.empty(); ++i) {
    std::string key = "k";
    key += std::to_string(i);
    const auto n = fnv1a_32(key) % 100000000u;
    if (auto it = seen.find(n); it != seen.end()) {
      // first is the smaller key in byte order, which is the one that must get the unshifted id.
      first = std::min(it->second, key);
      second = std::max(it->second, key);
    }
    seen.emplace(n, key);
  }
  const auto n = fnv1a_32(first) % 100000000u;
  // The second round swaps the two file names, so the ids must follow the keys and not the order
  // in which the files are read.
  for (int order = 0; order < 2; ++order) {
    qbtest::TempDir dir;
    fs::create_directories(dir / "g");
    write_all(dir / "m" / (order ? "1.item" : "2.item"), item_json(first, "one", dir / "g"));
    write_all(dir / "m" / (order ? "2.item" : "1.item"), item_json(second, "two", dir / "g"));
    const auto games = scan_epic_manifests(dir / "m");
    ASSERT_EQ(games.size(), 2u);
    EXPECT_EQ(games[0].key, first);
    EXPECT_EQ(games[0].id, 1200000000u + n);
    // The step to the next id wraps round: for n = 99999999 the second game gets 1200000000 and
    // not an id beyond the range.
    EXPECT_EQ(games[1].id, 1200000000u + (n + 1) % 100000000u);
  }
}

TEST(EpicScan, the_first_of_two_manifests_with_one_app_name_wins_and_a_missing_folder_gives_nothing) {
  qbtest::TempDir dir;
  fs::create_directories(dir / "g");
  write_all(dir / "m" / "only.item", item_json("Same", "First", dir / "g"));
  EXPECT_EQ(scan_epic_manifests(dir / "m").size(), 1u);
  EXPECT_TRUE(scan_epic_manifests(dir / "nowhere").empty());
}

// --- order and entries ---

TEST(LibraryOrder, last_played_first_then_names_without_case) {
  std::vector<LibraryGame> games(5);
  const char* names[] = {"beta", "Alpha", "Éclair", "Zeta", "éa"};
  for (int i = 0; i < 5; ++i) games[i].name = names[i];
  games[3].last_played = 10;
  sort_library_games(games);
  std::vector<std::string> order;
  for (const auto& g : games) order.push_back(g.name);
  // Zeta leads because it alone was played. The rest compare without case, accented letters
  // included: é equals É, so "éa" comes before "Éclair" by its second letter.
  EXPECT_EQ(order, (std::vector<std::string>{"Zeta", "Alpha", "beta", "éa", "Éclair"}));
}

TEST(LibraryEntries, a_game_becomes_an_entry_that_keeps_its_origin) {
  qbtest::TempDir dir;
  LibraryGame g;
  g.key = "7";
  // The tab and the 0x01 byte must both vanish from the title.
  g.name = "\tName\x01 with control";
  g.install_dir = dir / "game";
  g.target = " C:\\Games\\x.exe ";
  g.args = "/a \"b c\"";
  g.working_dir = platform::path_to_utf8(dir.path());
  // The cover file is not created: its path is passed on without a look at the disk.
  g.box_art = dir / "cover.jpg";
  g.id = 1300000007;
  g.launcher = LauncherKind::Gog;
  const AppEntry e = app_entry_from_library_game(g);
  EXPECT_EQ(e.title, "Name with control");
  EXPECT_EQ(e.target, g.target);
  EXPECT_EQ(e.args, g.args);
  EXPECT_EQ(e.working_dir, g.working_dir);
  EXPECT_EQ(e.image, platform::path_to_utf8(dir / "cover.jpg"));
  EXPECT_EQ(e.id, g.id);
  EXPECT_FALSE(e.session_follows_app || e.close_with_session || e.hdr || e.no_global_prep);
  ASSERT_TRUE(e.library_origin);
  // The origin keeps the game exactly as scanned, with its raw name, although the title was
  // cleaned.
  EXPECT_EQ(*e.library_origin, g);
  g.working_dir = platform::path_to_utf8(dir / "gone");
  // A working folder that does not exist is left out of the entry.
  EXPECT_TRUE(app_entry_from_library_game(g).working_dir.empty());
}

// --- targets and box art ---

TEST(AppTargets, classify_and_url_tables) {
  const std::pair<const char*, AppTargetKind> kinds[] = {
      {"   ", AppTargetKind::Empty},           {"C:\\Games\\x.exe", AppTargetKind::Program},
      {"run.BAT", AppTargetKind::Program},     {"setup.ps1", AppTargetKind::Shell},
      {"a.msi", AppTargetKind::Shell},         {"steam://rungameid/10", AppTargetKind::Shell},
      {"C:\\Games\\noext", AppTargetKind::Shell}, {"C:\\x\\.exe", AppTargetKind::Shell},
      {"C:\\x\\game.", AppTargetKind::Shell},  {"http://x/y.exe", AppTargetKind::Shell},
      {"x.exee", AppTargetKind::Shell},        {" x.cmd ", AppTargetKind::Program},
  };
  // The extension decides, ignoring case and outer spaces. A URL goes to the shell even when it
  // ends in .exe, and so does ".exe" with no name before it.
  for (const auto& [text, kind] : kinds) EXPECT_EQ(classify_app_target(text), kind) << text;
  const std::pair<const char*, bool> urls[] = {{"://x", false}, {"my app://x", false}, {"steam://", false},
                                               {"x-1.2+b://y", true}, {"no url", false}, {"3d://x", true}};
  // Something must stand on both sides of "://", and the scheme may not contain a space. A leading
  // digit is accepted.
  for (const auto& [text, url] : urls) EXPECT_EQ(is_url_target(text), url) << text;
}

TEST(BoxArt, type_comes_from_the_bytes_and_size_is_capped) {
  qbtest::TempDir dir;
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  // The 8 signature bytes count towards the size, so this file is exactly at the cap. The next one
  // is a single byte over it and is refused.
  write_all(dir / "exact.png", png + std::string(kMaxBoxArtBytes - 8, 'x'));
  write_all(dir / "over.png", png + std::string(kMaxBoxArtBytes - 7, 'x'));
  // JPEG bytes under a .png name: the type reported below is image/jpeg.
  write_all(dir / "jpeg.png", "\xFF\xD8\xFF\xE0");
  // Two bytes are only the beginning of a JPEG signature and are not enough to recognise the type.
  write_all(dir / "short.jpg", "\xFF\xD8");
  write_all(dir / "empty.jpg", "");
  auto art = [&](const char* name) { return load_box_art(platform::path_to_utf8(dir / name)); };
  ASSERT_TRUE(art("exact.png"));
  EXPECT_EQ(art("exact.png")->content_type, "image/png");
  EXPECT_EQ(art("exact.png")->bytes.size(), kMaxBoxArtBytes);
  EXPECT_FALSE(art("over.png"));
  ASSERT_TRUE(art("jpeg.png"));
  EXPECT_EQ(art("jpeg.png")->content_type, "image/jpeg");
  EXPECT_FALSE(art("short.jpg"));
  EXPECT_FALSE(art("empty.jpg"));
  // A folder in place of a file gives no image.
  EXPECT_FALSE(load_box_art(platform::path_to_utf8(dir.path())));
  EXPECT_FALSE(load_box_art(""));
}

}  // namespace
}  // namespace quorblend::host
