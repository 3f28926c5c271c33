/*
 * Checks the apps file at two levels: the strict text reader and writer, and the store that loads,
 * cleans and saves a catalog on disk. Text that breaks the format is refused as a whole, while
 * well-formed entries that break a catalog rule are dropped one by one. The store tests write a
 * file into a temporary directory, load it through a small helper and compare the catalog and the
 * load outcome. The last tests cover handing out new ids and the error texts.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qbtest/temp_dir.hpp"
#include "stream_host/state/apps_store.hpp"
#include "stream_host/state/host_config.hpp"

namespace quorblend::host {
namespace {

using qbtest::fixture;

// The title goes in unescaped, so callers pass text that is already valid inside a JSON string,
// such as a backslash followed by t for a tab.
std::string app_json(std::uint32_t id, const std::string& title) {
  return "{\"id\": " + std::to_string(id) + ", \"title\": \"" + title + "\"}";
}

// The extra text lands after the closing bracket of the apps array, so it must bring its own
// leading comma to form further keys.
std::string apps_file(std::uint32_t next_id, const std::vector<std::string>& apps, const std::string& extra = "") {
  std::string out = "{\"next_id\": " + std::to_string(next_id) + ", \"apps\": [";
  for (std::size_t i = 0; i < apps.size(); ++i) out += (i ? ", " : "") + apps[i];
  return out + "]" + extra + "}";
}

struct Loaded {
  AppCatalog catalog;
  StoreLoad load;
};

// Writes the text as apps.json and loads it. The desktop title has spaces and a newline around it
// so that a test can see the load trim it. The catalog keeps a path inside the directory, so the
// directory must outlive any save.
Loaded load_text(const qbtest::TempDir& dir, const std::string& text, bool big_picture = false) {
  qbtest::write_all(dir / "apps.json", text);
  HostConfig config;
  config.apps_path = dir / "apps.json";
  config.desktop_title = "  Escritorio\n";
  config.steam_big_picture = big_picture;
  Loaded out;
  out.catalog = load_apps_store(config, out.load);
  return out;
}

std::vector<std::uint32_t> ids(const AppCatalog& c) {
  std::vector<std::uint32_t> out;
  for (const auto& a : c.apps) out.push_back(a.id);
  return out;
}

// Equality with the fixture pins key order, spacing and escaping as well as values. A field mapped
// wrongly in both directions would still round trip, so a few values are also checked directly.
TEST(AppsFile, round_trips_byte_for_byte) {
  for (const char* name : {"apps.json", "apps-empty.json"}) {
    const std::string text = fixture(name);
    const auto stored = read_apps_file(text);
    ASSERT_TRUE(stored) << name << ": " << stored.error();
    EXPECT_EQ(write_apps_file(*stored), text) << name;
  }
  const auto stored = read_apps_file(fixture("apps.json"));
  EXPECT_EQ(stored->apps[1].title, "Navegador \u00F1");
  EXPECT_EQ(stored->apps[0].prep, (std::vector<PrepCmd>{{"cmd /c echo hola", ""}}));
  EXPECT_FALSE(stored->library.epic);
}

// Objects may also be written as arrays, where position selects the field: next_id, apps, library
// and global_prep at the top. A short array leaves the remaining fields at their defaults, so
// [false] turns off steam and keeps gog on.
TEST(AppsFile, reads_arrays_defaults_and_unknown_keys) {
  const auto stored = read_apps_file(
      R"([7, [[3, "Tres", true], {"title": "Sin id", "otro": [1]}], [false], [["a", "b"], {"undo": "u"}]])");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->next_id, 7u);
  ASSERT_EQ(stored->apps.size(), 2u);
  EXPECT_EQ(stored->apps[0].title, "Tres");
  EXPECT_TRUE(stored->apps[0].hdr);
  EXPECT_TRUE(stored->apps[0].session_follows_app);  // its default
  // A missing id reads as 0 without an error; it is the store load that drops an app with that id.
  EXPECT_EQ(stored->apps[1].id, 0u);
  EXPECT_FALSE(stored->library.steam);
  EXPECT_TRUE(stored->library.gog);
  EXPECT_EQ(stored->global_prep, (std::vector<PrepCmd>{{"a", "b"}, {"", "u"}}));
  const auto empty = read_apps_file("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->next_id, 0u);
  EXPECT_TRUE(empty->library.steam && empty->library.epic && empty->library.gog);
}

// One bad value refuses the whole text. 4294967296 is one more than 32 bits can hold, an array
// with one element too many fails like a wrong type, and empty text is an error although {} is a
// valid file of defaults.
TEST(AppsFile, refuses_files_that_break_the_rules) {
  const std::string cases[] = {
      "",
      "\xEF\xBB\xBF{}",
      "{} {}",
      "{}x",
      R"({"apps": [{"id": 2}]})",                              // no title
      R"({"apps": [[2]]})",                                     // no title in the array form
      R"({"apps": [{"id": 2, "title": "a", "title": "b"}]})",   // a key given twice
      R"({"next_id": 1, "next_id": 2})",
      R"({"next_id": 4294967296})",
      R"({"next_id": -1})",
      R"({"next_id": null})",
      R"({"apps": [{"id": 2, "title": null}]})",
      R"({"apps": [{"id": 2, "title": "a", "hdr": "true"}]})",
      R"({"apps": [{"id": 2, "title": "a", "prep": [{"do": 1}]}]})",
      R"({"apps": [[2, "a", false, "", "", "", true, false, "", "", [], false, "extra"]]})",
      R"({"library": {"hidden": [1.5]}})",
      R"({"library": [true, true, true, [], 0]})",
      R"({"apps": {}})",
      R"(["x"])",
      R"(5)",
  };
  for (const auto& text : cases) EXPECT_FALSE(read_apps_file(text)) << text;
}

// The desktop entry owns id 1, so the first free id is 2. Loading only reads: a missing file is
// not created, but its path is kept in the catalog for a later save.
TEST(AppsStore, no_file_gives_the_desktop_and_next_id_two) {
  qbtest::TempDir dir;
  HostConfig config;
  config.apps_path = dir / "apps.json";
  config.desktop_title = "Escritorio";
  StoreLoad load;
  const AppCatalog catalog = load_apps_store(config, load);
  EXPECT_EQ(load.outcome, StoreLoad::Outcome::Missing);
  EXPECT_EQ(catalog.desktop, make_desktop_entry("Escritorio"));
  EXPECT_EQ(catalog.desktop.id, 1u);
  EXPECT_FALSE(catalog.desktop.session_follows_app);
  EXPECT_FALSE(catalog.big_picture);
  EXPECT_TRUE(catalog.apps.empty());
  EXPECT_EQ(catalog.next_id, 2u);
  EXPECT_EQ(catalog.path, config.apps_path);
  EXPECT_FALSE(std::filesystem::exists(config.apps_path));
}

// Ids 0, 1, 1000001, 4294967295 and those from 1100000000 to 1399999999 are dropped, and
// 1400000000 is the first one kept after that range. For a repeated id the first entry wins. App
// 13 goes because its title holds nothing but whitespace and a control character.
TEST(AppsStore, drops_reserved_unfollowable_repeated_and_untitled_apps) {
  qbtest::TempDir dir;
  const auto loaded = load_text(
      dir, apps_file(0, {app_json(0, "cero"), app_json(1, "uno"), app_json(1000001, "bp"), app_json(1100000000, "lib"),
                         app_json(1399999999, "lib"), app_json(1200000000, "epic"), app_json(4294967295, "max"),
                         app_json(12, "doce"), app_json(12, "otra doce"), app_json(13, " \\t\\u0001 "),
                         app_json(1400000000, "fuera del rango")}),
      true);
  EXPECT_EQ(loaded.load.outcome, StoreLoad::Outcome::Loaded);
  EXPECT_EQ(ids(loaded.catalog), (std::vector<std::uint32_t>{12, 1400000000}));
  EXPECT_EQ(loaded.catalog.apps[0].title, "doce");
  // One above the highest kept id, 1400000000; the larger dropped id 4294967295 has no influence.
  EXPECT_EQ(loaded.catalog.next_id, 1400000001u);
  ASSERT_TRUE(loaded.catalog.big_picture);
  EXPECT_EQ(loaded.catalog.big_picture->target, "steam://open/bigpicture");
  EXPECT_EQ(loaded.catalog.big_picture->close_cmd, "steam://close/bigpicture");
  EXPECT_EQ(loaded.catalog.desktop.title, "Escritorio");
}

// The result is the largest of 2, the file's own next_id and the highest kept id plus one. With 5
// in the file and apps 3 and 9 it is 10; with 50 it stays 50. Dropped ids do not count, so the
// case with 1100000000 stays at 7.
TEST(AppsStore, next_id_is_above_every_kept_app) {
  struct Case {
    std::uint32_t file_next;
    std::vector<std::uint32_t> app_ids;
    std::uint32_t next;
  };
  const Case cases[] = {
      {5, {3, 9}, 10}, {50, {3, 9}, 50}, {5, {40}, 41}, {0, {}, 2}, {7, {0, 1, 1000001, 1100000000}, 7},
      {4294967295u, {}, 4294967295u}, {0, {4294967294u}, 4294967295u},
  };
  for (const auto& c : cases) {
    qbtest::TempDir dir;
    std::vector<std::string> apps;
    for (const auto id : c.app_ids) apps.push_back(app_json(id, "app" + std::to_string(id)));
    EXPECT_EQ(load_text(dir, apps_file(c.file_next, apps)).catalog.next_id, c.next) << c.file_next;
  }
}

// Ids 2 to 71 make 70 apps, and the first 64 in file order survive, ending at 65. The hidden list
// keeps just ids of the library range, in order and with repeats. Prep commands are trimmed, and a
// pair with both sides empty is dropped.
TEST(AppsStore, keeps_sixty_four_apps_and_library_ids_only_in_hidden) {
  qbtest::TempDir dir;
  std::vector<std::string> apps;
  for (std::uint32_t id = 2; id < 72; ++id) apps.push_back(app_json(id, "app" + std::to_string(id)));
  const auto loaded = load_text(
      dir, apps_file(0, apps, R"(, "library": {"gog": false, "hidden": [5, 1100000000, 1400000000, 1399999999, 1100000000]},
         "global_prep": [{"do": "  a\n"}, {"do": "", "undo": " "}, {"undo": "z"}])"));
  ASSERT_EQ(loaded.catalog.apps.size(), 64u);
  EXPECT_EQ(loaded.catalog.apps.front().id, 2u);
  EXPECT_EQ(loaded.catalog.apps.back().id, 65u);
  EXPECT_EQ(loaded.catalog.library.hidden, (std::vector<std::uint32_t>{1100000000, 1399999999, 1100000000}));
  EXPECT_FALSE(loaded.catalog.library.gog);
  EXPECT_EQ(loaded.catalog.global_prep, (std::vector<PrepCmd>{{"a", ""}, {"", "z"}}));
}

// The no-break space is trimmed and the inner tab removed, then the title is cut to 64 characters:
// 8 for "Mijuego " and 56 of the 70 x.
TEST(AppsStore, cleans_stored_texts_and_prep_lists) {
  qbtest::TempDir dir;
  std::string prep = "[";
  for (int i = 0; i < 10; ++i) prep += std::string(i ? "," : "") + (i == 1 ? R"({"do": "", "undo": ""})" : "{\"do\": \"p" + std::to_string(i) + "\"}");
  prep += "]";
  const auto loaded = load_text(dir, apps_file(0, {"{\"id\": 2, \"title\": \"\\u00a0Mi\\tjuego " + std::string(70, 'x') +
                                                   "\", \"target\": \" C:\\\\j.exe \", \"prep\": " + prep + "}"}));
  ASSERT_EQ(loaded.catalog.apps.size(), 1u);
  const AppEntry& app = loaded.catalog.apps[0];
  EXPECT_EQ(app.title, "Mijuego " + std::string(56, 'x'));
  EXPECT_EQ(app.target, "C:\\j.exe");
  // Empty pairs go before the limit of 8 is applied. Ten entries lose the one at index 1, leaving
  // nine, so p8 still fits and p9 is cut. Limiting first would have left seven.
  ASSERT_EQ(app.prep.size(), 8u);
  EXPECT_EQ(app.prep[0].do_, "p0");
  EXPECT_EQ(app.prep[1].do_, "p2");
  EXPECT_EQ(app.prep[7].do_, "p8");
}

// The bytes are kept under the .bad name and the original name becomes free, so a later save
// cannot destroy what the user had. An app without a title key spoils the whole file, unlike one
// whose title is blank, and an empty file counts as broken, not missing.
TEST(AppsStore, an_unreadable_file_is_set_aside_and_the_defaults_used) {
  const std::string broken[] = {apps_file(5, {app_json(2, "a")}) + " trailing", apps_file(5, {"{\"id\": 2}"}), ""};
  for (const auto& text : broken) {
    qbtest::TempDir dir;
    const auto loaded = load_text(dir, text);
    EXPECT_EQ(loaded.load.outcome, StoreLoad::Outcome::SetAside) << text;
    EXPECT_TRUE(loaded.catalog.apps.empty());
    EXPECT_EQ(loaded.catalog.next_id, 2u);
    EXPECT_EQ(qbtest::read_all(dir / "apps.json.bad"), text);
    EXPECT_FALSE(std::filesystem::exists(dir / "apps.json"));
  }
}

// The original is removed and the path moved into folders that do not exist, so the content must
// come from the catalog and the save must create the folders. Big Picture is on, yet the text
// equals the fixture: neither that entry nor the desktop is stored.
TEST(AppsStore, saves_the_stored_part_through_its_temporary_file) {
  qbtest::TempDir dir;
  auto loaded = load_text(dir, fixture("apps.json"), true);
  std::filesystem::remove(dir / "apps.json");
  loaded.catalog.path = dir / "nueva" / "carpeta" / "apps.json";
  ASSERT_TRUE(save_apps_store(loaded.catalog));
  EXPECT_EQ(qbtest::read_all(*loaded.catalog.path), fixture("apps.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "nueva" / "carpeta" / "apps.json.tmp"));
  EXPECT_EQ(json_temp_path("apps.json"), std::filesystem::path("apps.json.tmp"));
  EXPECT_EQ(json_temp_path("apps"), std::filesystem::path("apps.json.tmp"));
  // Without a path the save still reports success.
  loaded.catalog.path.reset();
  EXPECT_TRUE(save_apps_store(loaded.catalog));
}

// A non-empty directory under the temporary name makes the write fail before the real file is
// touched, so the old content must survive.
TEST(AppsStore, a_save_that_cannot_write_reports_the_error_and_keeps_the_file) {
  qbtest::TempDir dir;
  qbtest::write_all(dir / "apps.json", fixture("apps.json"));
  std::filesystem::create_directories(dir / "apps.json.tmp" / "blocked");  // the temporary name is taken
  AppCatalog catalog;
  catalog.path = dir / "apps.json";
  const auto saved = save_apps_store(catalog);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, StoreErrorKind::Unwritable);
  EXPECT_EQ(qbtest::read_all(dir / "apps.json"), fixture("apps.json"));
}

// Each claim returns the first unreserved id at or after next_id and moves next_id one past it.
// From 1100000000 the claim jumps over the whole library range to 1400000000.
TEST(AppIds, new_ids_skip_reserved_ranges_and_stop_before_overflow) {
  AppCatalog catalog;
  EXPECT_EQ(claim_app_id(catalog), 2u);
  EXPECT_EQ(catalog.next_id, 3u);
  catalog.next_id = 1000001;
  EXPECT_EQ(claim_app_id(catalog), 1000002u);
  catalog.next_id = 1100000000;
  EXPECT_EQ(claim_app_id(catalog), 1400000000u);
  catalog.next_id = 4294967294u;
  EXPECT_EQ(claim_app_id(catalog), 4294967294u);
  EXPECT_EQ(catalog.next_id, 4294967295u);
  EXPECT_EQ(claim_app_id(catalog), std::nullopt);  // saturated: no id left that another could follow
  EXPECT_EQ(catalog.next_id, 4294967295u);
}

// The key is not derived from the enumerator name: SpawnFailed maps to "spawn". The detail follows
// the key after a colon and a space.
TEST(AppsError, texts_are_the_page_keys) {
  EXPECT_EQ(apps_error_key(AppsErrorKind::DuplicateTitle), "host.apps.error.duplicateTitle");
  EXPECT_EQ(to_text(AppsError{AppsErrorKind::SpawnFailed, "sin permiso"}), "host.apps.error.spawn: sin permiso");
}

}  // namespace
}  // namespace quorblend::host
