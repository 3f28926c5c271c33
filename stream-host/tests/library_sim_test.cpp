// The library refresh on the simulated PC: the launchers' registry values and folders made here, the
// scanned games in the app list clients read.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include <nlohmann/json.hpp>

#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "platform/sim/registry_control.hpp"
#include "qbtest/temp_dir.hpp"
#include "stream_host/apps/app_list.hpp"
#include "stream_host/apps/app_lookup.hpp"
#include "stream_host/apps/game_library.hpp"
#include "support/nvhttp_test_host.hpp"

namespace quorblend::host {
namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;
using qbtest::write_all;
namespace psim = platform::sim;

constexpr const char* kGog = "SOFTWARE\\WOW6432Node\\GOG.com\\Games";
// The second place GOG entries are read from. The same subkey can stand under both.
constexpr const char* kGogPlain = "SOFTWARE\\GOG.com\\Games";

class Library : public ::testing::Test {
 protected:
  // The simulated registry is shared by the whole process, so it is emptied before and after each
  // test.
  Library() { psim::registry_clear(); }
  ~Library() override { psim::registry_clear(); }

  void gog(const char* root, const std::string& sub, const std::map<std::string, std::string>& values) {
    const std::string key = std::string(root) + "\\" + sub;
    // Created on its own first, so the key exists even when no values are given.
    psim::registry_create_key(RegistryRoot::LocalMachine, key);
    for (const auto& [k, v] : values) psim::registry_set_text(RegistryRoot::LocalMachine, key, k, v);
  }
  // Makes the folder for real, because a game whose install path doesn't exist is left out of the
  // scan.
  std::string folder(const std::string& name) {
    fs::create_directories(dir_ / name);
    return platform::path_to_utf8(dir_ / name);
  }
  // Adds one installed game to a Steam folder in the temporary directory. Repeated calls write the
  // same SteamPath again and add one manifest each. The name goes between quotes unescaped, so it
  // must hold no quote or backslash.
  void steam_game(std::uint32_t id, const std::string& name, std::uint64_t lastplayed = 0) {
    const fs::path root = dir_ / "Steam";
    psim::registry_set_text(RegistryRoot::CurrentUser, "Software\\Valve\\Steam", "SteamPath", platform::path_to_utf8(root));
    write_all(root / "steamapps" / ("appmanifest_" + std::to_string(id) + ".acf"),
              "\"AppState\" { \"StateFlags\" \"4\" \"name\" \"" + name + "\" \"installdir\" \"" + name +
                  "\" \"LastPlayed\" \"" + std::to_string(lastplayed) + "\" }");
  }

  qbtest::TempDir dir_;
};

TEST_F(Library, gog_keys_are_read_by_their_rules) {
  // Without a gameID value the subkey's name serves as the id, here 5.
  gog(kGog, "5", {{"gameName", "Five"}, {"path", folder("five")}, {"exe", "C:\\five.exe"}, {"launchParam", "-x"},
                  {"workingDir", "C:\\w"}});
  gog(kGog, "100000005", {{"gameName", "Big five"}, {"path", folder("big")}, {"exe", "C:\\big.exe"}});
  // From here to key 11 each entry has one reason to be left out of the first scan. This one has a
  // valid id, a folder and an exe, so only dependsOn can exclude it.
  gog(kGog, "dlc", {{"gameID", "7"}, {"dependsOn", "5"}, {"gameName", "DLC"}, {"path", folder("dlc")}, {"exe", "x"}});
  // The id isn't all digits.
  gog(kGog, "bad", {{"gameID", "12a"}, {"gameName", "Bad"}, {"path", folder("bad")}, {"exe", "x"}});
  gog(kGog, "8", {{"path", folder("noname")}, {"exe", "x"}});
  // The folder is never created.
  gog(kGog, "9", {{"gameName", "Gone"}, {"path", platform::path_to_utf8(dir_ / "missing")}, {"exe", "x"}});
  gog(kGog, "10", {{"gameName", "No exe"}, {"path", folder("noexe")}});
  // An exe made of spaces counts as none, just as in key 10.
  gog(kGog, "11", {{"gameName", "Blank"}, {"path", folder("blank")}, {"exe", "   "}});
  // Same id as the first entry but under the other root, so it must not add a second game.
  gog(kGogPlain, "5", {{"gameName", "Five again"}, {"path", folder("again")}, {"exe", "C:\\again.exe"}});
  gog(kGogPlain, "12", {{"gameName", "Plain"}, {"path", folder("plain")}, {"exe", "C:\\plain.exe"}});

  auto games = scan_gog_games(std::nullopt);
  ASSERT_EQ(games.size(), 3u);
  // Sorted as text: 100000005 first takes 5, the key 5 probes on to 6.
  EXPECT_EQ(games[0].key, "100000005");
  // Text order puts 100000005 before 12 and 5. It and key 5 both lead to 1300000005, and the first
  // in that order keeps it.
  EXPECT_EQ(games[0].id, 1300000005u);
  EXPECT_EQ(games[1].key, "12");
  EXPECT_EQ(games[1].id, 1300000012u);
  EXPECT_EQ(games[2].key, "5");
  EXPECT_EQ(games[2].id, 1300000006u);
  EXPECT_EQ(games[2].name, "Five");  // the WOW6432Node root wins
  EXPECT_EQ(games[2].target, "C:\\five.exe");
  EXPECT_EQ(games[2].args, "-x");
  EXPECT_EQ(games[2].working_dir, "C:\\w");
  EXPECT_EQ(games[2].launcher, LauncherKind::Gog);
  // This test writes no Steam values, while the GOG keys alone make GOG count as installed.
  EXPECT_FALSE(launcher_installed(LauncherKind::Steam));
  EXPECT_TRUE(launcher_installed(LauncherKind::Gog));

  // With the Galaxy client every game starts through it, exe or not.
  const std::string client = folder("Galaxy");
  write_all(fs::path(client) / "GalaxyClient.exe", "MZ");
  // The value names the client's folder; the lookup returns the path of the exe in it.
  psim::registry_set_text(RegistryRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\GOG.com\\GalaxyClient\\paths", "client", client);
  const auto galaxy = find_gog_galaxy_client();
  ASSERT_TRUE(galaxy);
  games = scan_gog_games(galaxy);
  // Keys 10 and 11 join the three, since they no longer need an exe of their own. The add-on, the
  // bad id, the nameless entry and the missing folder stay out.
  ASSERT_EQ(games.size(), 5u);
  const auto& noexe = *std::find_if(games.begin(), games.end(), [](const LibraryGame& g) { return g.key == "10"; });
  EXPECT_EQ(noexe.target, platform::path_to_utf8(*galaxy));
  // The path is quoted, so spaces in it don't split the argument.
  EXPECT_EQ(noexe.args, "/command=runGame /gameId=10 /path=\"" + platform::path_to_utf8(dir_ / "noexe") + "\"");
}

TEST_F(Library, the_refresh_scans_at_most_every_thirty_seconds_unless_forced) {
  qbtest::NvhttpHost h;
  platform::ManualSteadyClock clock;
  steam_game(10, "Alpha");
  // With no earlier scan to measure from, the first refresh scans without being forced.
  refresh_game_library(*h.shared, false, clock);
  EXPECT_EQ(h.shared->app_catalog.lock()->library_games.size(), 1u);
  steam_game(20, "Beta", 5);
  // One millisecond short of the interval, so Beta is on disk but not yet in the list.
  clock.advance(std::chrono::milliseconds(29999));
  refresh_game_library(*h.shared, false, clock);
  EXPECT_EQ(h.shared->app_catalog.lock()->library_games.size(), 1u);
  // Now exactly 30,000 ms have passed, and that is enough.
  clock.advance(std::chrono::milliseconds(1));
  refresh_game_library(*h.shared, false, clock);
  EXPECT_EQ(h.shared->app_catalog.lock()->library_games.size(), 2u) << "rescanned after 30 s";
  steam_game(30, "Gamma", 6);
  // The rescan just above started the interval again.
  refresh_game_library(*h.shared, false, clock);
  EXPECT_EQ(h.shared->app_catalog.lock()->library_games.size(), 2u);
  refresh_game_library(*h.shared, true, clock);
  EXPECT_EQ(h.shared->app_catalog.lock()->library_games.size(), 3u);
  // A last scan that reads after now cannot be measured: not due.
  clock.set(std::chrono::seconds(1));
  steam_game(40, "Delta", 7);
  refresh_game_library(*h.shared, false, clock);
  EXPECT_EQ(h.shared->app_catalog.lock()->library_games.size(), 3u);
  // Uses the default clock; being forced, the scan doesn't depend on what that clock reads.
  refresh_game_library(*h.shared, true);
  {
    auto catalog = h.shared->app_catalog.lock();
    ASSERT_EQ(catalog->library_games.size(), 4u);
    // Delta's LastPlayed of 7 beats 6, 5 and 0, so the newest comes first.
    EXPECT_EQ(catalog->library_games[0].title, "Delta");  // played last
    // Changed under the lock, which the closing brace releases before the refresh needs the
    // catalog.
    catalog->library.steam = catalog->library.epic = catalog->library.gog = false;
  }
  refresh_game_library(*h.shared, true);
  // With all launchers off, a forced refresh empties the list instead of keeping the old games.
  EXPECT_TRUE(h.shared->app_catalog.lock()->library_games.empty());
}

TEST_F(Library, clients_see_the_games_that_are_neither_hidden_nor_covered) {
  qbtest::NvhttpHost h;
  h.pair("phone", qbtest::test_identity(1), true);
  steam_game(10, "Alpha");
  steam_game(20, "Beta");
  steam_game(30, "Gamma");
  steam_game(40, "Delta");
  {
    auto catalog = h.shared->app_catalog.lock();
    // A Steam game's id is 1100000000 plus its app number, so these are Beta and Delta.
    catalog->library.hidden = {1100000020, 1100000040};
    AppEntry stored;
    stored.id = 2;
    // Covers Gamma by title although the case differs.
    stored.title = "GAMMA";
    AppEntry by_target;
    by_target.id = 3;
    by_target.title = "Mine";
    // Covers Delta by its launch target, despite the leading spaces and the different title.
    by_target.target = "  steam://rungameid/40";
    catalog->apps = {stored, by_target};
  }
  // The test calls no refresh itself: the games written above reach the catalog through this
  // request, and the candidate checks below depend on that.
  const std::string list = qbtest::xml_text(h.route(qbtest::cert_of(qbtest::test_identity(1)), "/applist"));
  EXPECT_NE(list.find("<AppTitle>Alpha</AppTitle><ID>1100000010</ID>"), std::string::npos) << list;
  for (const char* absent : {"<ID>1100000020</ID>", "<ID>1100000030</ID>", "<ID>1100000040</ID>"}) {
    EXPECT_EQ(list.find(absent), std::string::npos) << absent;
  }
  {
    auto catalog = h.shared->app_catalog.lock();
    // The candidates keep all four games and only mark them, so hiding or covering one removes
    // nothing from the catalog. The lock is held while their entries are read.
    const auto candidates = collect_library_candidates(*catalog);
    ASSERT_EQ(candidates.size(), 4u);
    std::map<std::string, std::pair<bool, bool>> marks;
    for (const auto& c : candidates) marks[c.entry->title] = {c.hidden, c.covered};
    EXPECT_EQ(marks["Alpha"], std::make_pair(false, false));
    EXPECT_EQ(marks["Beta"], std::make_pair(true, false));
    EXPECT_EQ(marks["Gamma"], std::make_pair(false, true));
    // The two marks are independent: Delta is hidden by id and covered by target.
    EXPECT_EQ(marks["Delta"], std::make_pair(true, true));
  }
  EXPECT_TRUE(find_launch_app(*h.shared, 1100000010));
  // A hidden game can't be started by its id either; it is not merely missing from the list.
  EXPECT_FALSE(find_launch_app(*h.shared, 1100000020));
  const auto game = find_launch_app(*h.shared, 1100000010);
  // Marks the entry as coming from a scan and not from the stored apps.
  ASSERT_TRUE(game && game->library_origin);
  EXPECT_EQ(game->target, "steam://rungameid/10");
}

// Epic's manifests: the launcher's AppDataPath in the registry, else the ProgramData default; a value
// whose Manifests folder does not exist falls through; the games in it reach the scan.
TEST_F(Library, epic_manifests_are_found_through_the_registry_then_program_data) {
  constexpr const char* kEpic = "SOFTWARE\\WOW6432Node\\Epic Games\\EpicGamesLauncher";
  // The variable belongs to the whole process, so its value is kept here and put back at the end,
  // or removed if there was none.
  const auto saved = platform::env_var_exact("ProgramData");
  ASSERT_TRUE(platform::set_env_var("ProgramData", platform::path_to_utf8(dir_ / "ProgramData")));
  EXPECT_FALSE(find_epic_manifests_dir()) << "nothing installed";

  const fs::path fallback = dir_ / "ProgramData" / "Epic" / "EpicGamesLauncher" / "Data" / "Manifests";
  fs::create_directories(fallback);
  EXPECT_EQ(find_epic_manifests_dir(), fallback);

  // Written before the folder exists, so the value alone must not win over the default that does.
  psim::registry_set_text(RegistryRoot::LocalMachine, kEpic, "AppDataPath", platform::path_to_utf8(dir_ / "EpicData"));
  EXPECT_EQ(find_epic_manifests_dir(), fallback) << "the registry's folder has no Manifests";
  // The same registry value now takes precedence, only because its folder has appeared.
  fs::create_directories(dir_ / "EpicData" / "Manifests");
  EXPECT_EQ(find_epic_manifests_dir(), dir_ / "EpicData" / "Manifests");

  // The manifest is built by hand, but the path goes through the JSON library, which adds the
  // quotes and escapes Windows backslashes.
  write_all(dir_ / "EpicData" / "Manifests" / "a.item",
            "{\"AppName\":\"Alpha\",\"DisplayName\":\"Alpha\",\"InstallLocation\":" +
                nlohmann::json(folder("AlphaGame")).dump() + ",\"AppCategories\":[\"games\"]}");
  LibrarySettings only_epic;
  // The other launchers are switched off, so the single game can only come from the Epic manifest.
  only_epic.steam = only_epic.gog = false;
  only_epic.epic = true;
  const auto games = scan_game_libraries(only_epic);
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(games[0].title, "Alpha");
  // The launch address is built from AppName, not from the display name or the folder.
  EXPECT_EQ(games[0].target, "com.epicgames.launcher://apps/Alpha?action=launch&silent=true");
  (void)platform::set_env_var("ProgramData", saved ? std::optional<std::string_view>(*saved) : std::nullopt);
}

TEST_F(Library, registry_text_is_trimmed_and_blank_counts_as_missing) {
  psim::registry_set_text(RegistryRoot::LocalMachine, "K", "blank", " \t ");
  psim::registry_set_text(RegistryRoot::LocalMachine, "K", "padded", "  value ");
  psim::registry_set_text(RegistryRoot::LocalMachine, "K", "huge", std::string(2048, 'x'));
  // 2047 characters is the longest text of the two that is accepted; one more and the value counts
  // as missing, not as cut short.
  psim::registry_set_text(RegistryRoot::LocalMachine, "K", "fits", std::string(2047, 'x'));
  // A number isn't turned into text: reading it below gives nothing.
  psim::registry_set_dword(RegistryRoot::LocalMachine, "K", "number", 5);
  EXPECT_FALSE(read_registry_text(RegistryRoot::LocalMachine, "K", "blank"));
  // Key and value names ignore case, as in the Windows registry, and the spaces around the text
  // are gone.
  EXPECT_EQ(read_registry_text(RegistryRoot::LocalMachine, "k", "PADDED"), "value");
  EXPECT_FALSE(read_registry_text(RegistryRoot::LocalMachine, "K", "huge"));
  EXPECT_TRUE(read_registry_text(RegistryRoot::LocalMachine, "K", "fits"));
  EXPECT_FALSE(read_registry_text(RegistryRoot::LocalMachine, "K", "number"));
  // The value exists only under the machine root, and the read doesn't fall back from one root to
  // the other.
  EXPECT_FALSE(read_registry_text(RegistryRoot::CurrentUser, "K", "padded"));
}

}  // namespace
}  // namespace quorblend::host
