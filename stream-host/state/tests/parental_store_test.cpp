/*
 * Checks the parental-control store from its JSON text up to concurrent use. The reader and writer
 * are tested on strings and fixtures. The profile functions run on a ParentalControl in a
 * temporary directory, where a change goes into the locked in-memory store and on to the file,
 * which the tests read back and compare. Where a test edits the store directly, the edit stays in
 * memory until the next saving call writes the whole store out.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fixture.hpp"
#include "qbtest/temp_dir.hpp"
#include "stream_host/state/parental_store.hpp"

namespace quorblend::host {
namespace {

using qbtest::fixture;

// A valid profile without "apps", the one member that may be missing.
const std::string kProfile = R"({"name": "n", "session_min": 1, "day_min": 2, "windows": [], "input": "All"})";

// Puts the profile under the key "k" beside an empty usage map, so a refusal can come only from
// the profile text.
std::string store_with_profile(const std::string& profile) {
  return R"({"profiles": {"k": )" + profile + R"(}, "usage": {}})";
}

TEST(ParentalJson, round_trips_byte_for_byte) {
  for (const char* name : {"parental.json", "parental-empty.json"}) {
    const std::string text = fixture(name);
    const auto store = read_parental_file(text);
    ASSERT_TRUE(store) << name << ": " << store.error();
    EXPECT_EQ(write_parental_file(*store), text) << name;
  }
  // An empty store still writes both members, indented by two spaces and without a final line
  // break.
  EXPECT_EQ(write_parental_file(Store{}), "{\n  \"profiles\": {},\n  \"usage\": {}\n}");
  const auto store = read_parental_file(fixture("parental.json"));
  // The asterisk is 0x2A and the digits start at 0x30.
  EXPECT_EQ(store->profiles.begin()->first, "*new*");  // byte order puts the template first
  EXPECT_EQ(store->profiles.at("0123ABCD").input, InputScope::PadTouch);
  // Usage is nested by day, then client, then app name.
  EXPECT_EQ(store->usage.at("2026-03-05").at("0123ABCD").at("Juego"), 65u);
}

TEST(ParentalJson, missing_and_null_app_lists_read_the_same) {
  const auto missing = read_parental_file(store_with_profile(kProfile));
  // The unknown member "extra" is there to show that it is skipped and leaves no trace in the
  // result.
  const auto null = read_parental_file(store_with_profile(
      R"({"name": "n", "session_min": 1, "day_min": 2, "windows": [], "apps": null, "input": "All", "extra": [1]})"));
  ASSERT_TRUE(missing && null);
  EXPECT_EQ(*missing, *null);
  EXPECT_FALSE(missing->profiles.at("k").apps);
  // The writer spells the missing list out as null, so a file that lacked "apps" gains it on the
  // next save.
  EXPECT_NE(write_parental_file(*missing).find("\"apps\": null"), std::string::npos);
}

TEST(ParentalJson, refuses_files_that_break_the_rules) {
  // Both top-level members are required, and a duplicate key is refused at the top level, inside a
  // profile and among the profiles. The numbers sit just outside their ranges: 4294967296 is one
  // past 32 bits, 256 one past 8 bits, 65536 one past 16 bits and 18446744073709551616 one past 64
  // bits. Arrays in place of objects, trailing text and an input scope of "pad" fail as well.
  const std::string cases[] = {
      R"({"profiles": {}})",
      R"({"usage": {}})",
      R"({"profiles": {}, "usage": {}, "profiles": {}})",
      R"({"profiles": {}, "usage": {}} x)",
      R"([{}, {}])",
      store_with_profile(R"({"name": "n", "session_min": 1, "day_min": 2, "windows": [], "input": "pad"})"),
      store_with_profile(R"({"name": "n", "session_min": 1, "day_min": 2, "input": "All"})"),
      store_with_profile(R"({"name": "n", "session_min": -1, "day_min": 2, "windows": [], "input": "All"})"),
      store_with_profile(R"({"name": "n", "session_min": 4294967296, "day_min": 2, "windows": [], "input": "All"})"),
      store_with_profile(R"({"name": "n", "session_min": 1, "day_min": 2, "windows": [{"days": 256, "from": 0, "to": 1}], "input": "All"})"),
      store_with_profile(R"({"name": "n", "session_min": 1, "day_min": 2, "windows": [{"days": 1, "from": 65536, "to": 1}], "input": "All"})"),
      store_with_profile(R"({"name": "n", "session_min": 1, "day_min": 2, "windows": [{"days": 1, "from": 0}], "input": "All"})"),
      store_with_profile(R"({"name": "n", "session_min": 1, "day_min": 2, "windows": [], "apps": [1, "2"], "input": "All"})"),
      store_with_profile(R"({"name": "n", "name": "m", "session_min": 1, "day_min": 2, "windows": [], "input": "All"})"),
      store_with_profile(R"(["n", 1, 2, [], null, "All"])"),
      R"({"profiles": {"k": )" + kProfile + R"(, "k": )" + kProfile + R"(}, "usage": {}})",
      R"({"profiles": {}, "usage": {"2026-01-01": {"k": {"app": -5}}}})",
      R"({"profiles": {}, "usage": {"2026-01-01": {"k": {"app": 18446744073709551616}}}})",
      R"({"profiles": {}, "usage": {"2026-01-01": []}})",
  };
  for (const auto& text : cases) EXPECT_FALSE(read_parental_file(text)) << text;
}

TEST(ParentalStore, an_unreadable_file_is_set_aside_and_the_store_starts_empty) {
  qbtest::TempDir dir;
  // Valid JSON, but without "usage", so the reader refuses it.
  qbtest::write_all(dir / "parental.json", R"({"profiles": {}})");
  StoreLoad load;
  EXPECT_EQ(load_parental_store(dir / "parental.json", load), Store{});
  EXPECT_EQ(load.outcome, StoreLoad::Outcome::SetAside);
  // The refused text is kept unchanged under the added suffix, where it can still be recovered.
  EXPECT_EQ(qbtest::read_all(dir / "parental.json.bad"), R"({"profiles": {}})");
}

TEST(ParentalProfiles, put_remove_and_the_app_rule) {
  qbtest::TempDir dir;
  // The test does not create the "host" directory, so the first save has to.
  ParentalControl parental(dir / "host" / "parental.json", Store{});
  Profile p;
  p.name = "Hijo";
  p.apps = std::vector<std::uint32_t>{1, 5};
  put_parental_profile(parental, "u1", p);
  EXPECT_EQ(parental_profile_for(parental, "u1"), p);
  EXPECT_EQ(parental_profile_for(parental, "u2"), std::nullopt);
  EXPECT_EQ(read_parental_file(qbtest::read_all(dir / "host" / "parental.json"))->profiles.at("u1"), p);

  // Goes into memory only; the removal on the next line is what carries it to the file.
  parental.store.lock()->usage["2026-01-01"]["u1"]["Juego"] = 30;
  EXPECT_TRUE(remove_parental_profile(parental, "u1"));
  // The second removal finds nothing and says so.
  EXPECT_FALSE(remove_parental_profile(parental, "u1"));
  const auto saved = read_parental_file(qbtest::read_all(dir / "host" / "parental.json"));
  EXPECT_TRUE(saved->profiles.empty());
  EXPECT_EQ(saved->usage.at("2026-01-01").at("u1").at("Juego"), 30u);  // usage stays for the reports

  EXPECT_TRUE(profile_allows_app(p, 1));
  EXPECT_TRUE(profile_allows_app(p, 5));
  EXPECT_FALSE(profile_allows_app(p, 2));
  // Without an app list, app 1 is refused and the other ids tried are allowed. An empty list is
  // different: it allows nothing, as the last check shows.
  Profile open;
  EXPECT_FALSE(profile_allows_app(open, 1));
  EXPECT_TRUE(profile_allows_app(open, 2));
  EXPECT_TRUE(profile_allows_app(open, 1000001));
  open.apps = std::vector<std::uint32_t>{};
  EXPECT_FALSE(profile_allows_app(open, 2));
}

TEST(ParentalProfiles, new_devices_get_the_template_once) {
  qbtest::TempDir dir;
  ParentalControl parental(dir / "parental.json", Store{});
  // With no "*new*" entry in the store there is nothing to copy.
  EXPECT_FALSE(apply_new_client_template(parental, "u1", "Tableta"));
  Profile tmpl;
  tmpl.day_min = 60;
  parental.store.lock()->profiles.emplace("*new*", tmpl);
  EXPECT_TRUE(apply_new_client_template(parental, "u1", "Tableta"));
  // The template has no name here, so the device's own name fills it in; the limits come over as
  // they are.
  EXPECT_EQ(parental_profile_for(parental, "u1")->name, "Tableta");
  EXPECT_EQ(parental_profile_for(parental, "u1")->day_min, 60u);
  // A client that already has a profile keeps it, so calling this again cannot undo later edits.
  EXPECT_FALSE(apply_new_client_template(parental, "u1", "Otro"));
  EXPECT_EQ(parental_profile_for(parental, "u1")->name, "Tableta");
  // A template with a name passes that name on, and "Tele" is not used.
  parental.store.lock()->profiles.at("*new*").name = "Peque";
  EXPECT_TRUE(apply_new_client_template(parental, "u2", "Tele"));
  EXPECT_EQ(parental_profile_for(parental, "u2")->name, "Peque");
  EXPECT_TRUE(read_parental_file(qbtest::read_all(dir / "parental.json"))->profiles.contains("u2"));
}

TEST(ParentalProfiles, rekey_moves_the_profile_and_adds_up_usage) {
  qbtest::TempDir dir;
  ParentalControl parental(dir / "parental.json", Store{});
  {
    // The guard ends with this block, before rekey_parental_client needs the same lock.
    auto store = parental.store.lock();
    store->profiles["old"].name = "Viejo";
    store->profiles["new"].name = "Sustituido";
    store->usage["2026-01-01"]["old"]["Juego"] = 10;
    store->usage["2026-01-01"]["new"]["Juego"] = 5;
    store->usage["2026-01-02"]["old"]["Otro"] = 7;
  }
  rekey_parental_client(parental, "old", "new");
  const Store store = *parental.store.lock();
  EXPECT_FALSE(store.profiles.contains("old"));
  EXPECT_EQ(store.profiles.at("new").name, "Viejo");
  // On 2026-01-01 both ids used the same app, so the figures are added: 10 + 5 = 15. The profile
  // is not merged; the one from "old" replaces the one at "new".
  EXPECT_EQ(store.usage.at("2026-01-01").at("new").at("Juego"), 15u);
  EXPECT_EQ(store.usage.at("2026-01-02").at("new").at("Otro"), 7u);
  EXPECT_FALSE(store.usage.at("2026-01-01").contains("old"));
  EXPECT_EQ(*read_parental_file(qbtest::read_all(dir / "parental.json")), store);

  parental.store.lock()->usage["2026-01-03"]["ghost"]["Juego"] = 1;  // usage without a profile
  // Without a profile under the old id nothing moves, not even the usage.
  rekey_parental_client(parental, "ghost", "new");
  rekey_parental_client(parental, "new", "new");
  EXPECT_TRUE(parental.store.lock()->usage.at("2026-01-03").contains("ghost"));
}

TEST(ParentalProfiles, concurrent_saves_leave_the_newest_store_on_disk) {
  qbtest::TempDir dir;
  ParentalControl parental(dir / "parental.json", Store{});
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Profile p;
        p.session_min = static_cast<std::uint32_t>(i);
        put_parental_profile(parental, "dev" + std::to_string(t), p);
      }
    });
  }
  // The comparison needs every writer finished, as a running one could change memory after the
  // file was read.
  for (auto& w : writers) w.join();
  const auto on_disk = read_parental_file(qbtest::read_all(dir / "parental.json"));
  ASSERT_TRUE(on_disk);
  // 160 saves overlap here. If a writer could store an older snapshot after a newer one, the file
  // would lag behind memory.
  EXPECT_EQ(*on_disk, *parental.store.lock());
  EXPECT_EQ(on_disk->profiles.size(), 8u);
  // No temporary file may be left over from the saves.
  EXPECT_FALSE(std::filesystem::exists(dir / "parental.json.tmp"));
}

}  // namespace
}  // namespace quorblend::host
