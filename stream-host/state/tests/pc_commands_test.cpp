/*
 * Follows the PC command list from its JSON file to the page: strict parsing, a load that filters
 * entries, edits that save, and the labels and JSON shown to the user. Loading falls back to the
 * three builtins when the file is missing or unreadable. Edits work on a guarded store that
 * carries its own file path, and the tests compare that file with memory afterwards. A poisoned
 * store has to give an error or an empty list.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qbtest/temp_dir.hpp"
#include "stream_host/state/pc_commands.hpp"
#include "test_host.hpp"

namespace quorblend::host {
namespace {

using qbtest::fixture;

// The id goes into the JSON unescaped, so it must not contain quotes or backslashes.
std::string user_cmd(const std::string& id) { return R"({"id": ")" + id + R"(", "cmd": "echo )" + id + R"("})"; }

// "c0", "c1", ... appended in place (g++ 12 warns falsely about a literal plus a temporary).
std::string numbered(int i) {
  std::string id = "c";
  id.append(std::to_string(i));
  return id;
}

// Keeps order and duplicates, so a comparison covers both.
std::vector<std::string> ids_of(const std::vector<PcCommand>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

// Replaces commands.json in the directory before loading, so a test can call it repeatedly to
// simulate further starts. Pass load_out to see how the load ended.
PcCommandStore loaded_from(const qbtest::TempDir& dir, const std::string& text, StoreLoad* load_out = nullptr) {
  qbtest::write_all(dir / "commands.json", text);
  StoreLoad load;
  PcCommandStore store = load_pc_commands(dir / "commands.json", load);
  if (load_out) *load_out = load;
  return store;
}

TEST(CommandsJson, round_trips_byte_for_byte) {
  for (const char* name : {"commands.json", "commands-empty.json"}) {
    const std::string text = fixture(name);
    const auto list = read_commands_file(text);
    ASSERT_TRUE(list) << name << ": " << list.error();
    EXPECT_EQ(write_commands_file(*list), text) << name;
  }
  EXPECT_EQ(write_commands_file({}), "[]");
}

TEST(CommandsJson, reads_defaults_and_refuses_bad_files) {
  const auto minimal = read_commands_file(R"([{"id": "x", "other": 1}])");
  ASSERT_TRUE(minimal);
  // Only the id is required: the texts default to empty, the builtin to none and the timeout to
  // 15. The unknown member is ignored.
  EXPECT_EQ(minimal->front(), (PcCommand{"x", "", "", std::nullopt, 15}));
  // Besides the shapes noted below, these cover a missing id, a duplicate key, an unknown builtin,
  // a negative timeout, wrong types, a second value after the list and an empty text.
  const char* cases[] = {
      R"({"id": "lock"})",                      // an object, not a list
      R"([{"name": "sin id"}])",
      R"([{"id": "a", "id": "b"}])",
      R"([{"id": "a", "builtin": "reboot"}])",
      R"([{"id": "a", "timeout_s": -1}])",
      R"([{"id": "a", "timeout_s": "15"}])",
      R"([{"id": 5}])",
      R"([["lock", "", "", "lock", 15]])",      // elements are command objects
      R"([] [])",
      "",
  };
  for (const char* text : cases) EXPECT_FALSE(read_commands_file(text)) << text;
}

TEST(CommandStore, no_file_or_a_bad_one_gives_the_three_builtins) {
  qbtest::TempDir dir;
  StoreLoad load;
  const PcCommandStore none = load_pc_commands(dir / "commands.json", load);
  // A missing file and a refused one lead to the same commands; the outcome tells them apart.
  EXPECT_EQ(load.outcome, StoreLoad::Outcome::Missing);
  EXPECT_EQ(none.commands, default_pc_commands());
  ASSERT_EQ(none.commands.size(), 3u);
  EXPECT_EQ(none.commands[0].timeout_s, 15u);
  EXPECT_EQ(none.commands[1].timeout_s, 15u);
  EXPECT_EQ(none.commands[2].timeout_s, 45u);
  EXPECT_TRUE(none.labels.empty());

  // An object around the list is refused, and the file is moved aside.
  const PcCommandStore bad = loaded_from(dir, R"({"commands": []})", &load);
  EXPECT_EQ(load.outcome, StoreLoad::Outcome::SetAside);
  EXPECT_EQ(bad.commands, default_pc_commands());
  EXPECT_TRUE(std::filesystem::exists(dir / "commands.json.bad"));

  EXPECT_TRUE(loaded_from(dir, "[]").commands.empty());  // a readable empty list adds nothing
}

TEST(CommandStore, keeps_only_loadable_entries_up_to_sixteen) {
  qbtest::TempDir dir;
  // Dropped are the id with a capital letter, the one of 33 characters, and the user commands
  // whose text is empty or blank, U+3000 counting as blank. An id of 32 characters fits, and a
  // builtin needs no command text. A repeated id is kept twice.
  const auto kept = loaded_from(dir, "[" + user_cmd("Lock") + "," + user_cmd(std::string(33, 'a')) + "," +
                                         user_cmd(std::string(32, 'b')) + R"(, {"id": "blank", "cmd": " \u3000 "},
      {"id": "lock", "builtin": "lock", "cmd": ""}, {"id": "empty-user", "cmd": ""}, {"id": "ok-1", "cmd": "x"},
      {"id": "ok-1", "cmd": "y", "name": "  Mismo id  ", "timeout_s": 0}])");
  EXPECT_EQ(ids_of(kept.commands), (std::vector<std::string>{std::string(32, 'b'), "lock", "ok-1", "ok-1"}));
  EXPECT_EQ(kept.commands.back().timeout_s, 0u);  // kept as read
  EXPECT_EQ(kept.commands.back().name, "  Mismo id  ");

  std::string twenty = "[";
  // The comma goes before each entry but the first.
  for (int i = 0; i < 20; ++i) twenty.append(i ? "," : "").append(user_cmd(numbered(i)));
  const auto sixteen = loaded_from(dir, twenty + "]");
  ASSERT_EQ(sixteen.commands.size(), 16u);
  // Entries c0 to c15 stay and the last four are cut, so the limit keeps the head of the list.
  EXPECT_EQ(sixteen.commands.back().id, numbered(15));
}

TEST(CommandStore, restored_builtins_survive_the_next_start_with_a_full_list) {
  qbtest::TempDir dir;
  std::string full = "[";
  for (int i = 0; i < 16; ++i) full.append(i ? "," : "").append(user_cmd(numbered(i)));
  platform::Guarded<PcCommandStore> store(loaded_from(dir, full + "]"));
  // Appends the three missing builtins to the 16 user commands and saves, which takes the list
  // past the limit.
  ensure_builtin_commands(store);
  EXPECT_EQ(store.lock()->commands.size(), 19u);
  const auto reloaded = loaded_from(dir, qbtest::read_all(dir / "commands.json"));
  // A cut at sixteen that counted the builtins would lose them here, since they stand last.
  ASSERT_EQ(reloaded.commands.size(), 19u);
  EXPECT_EQ(reloaded.commands[16].builtin, BuiltinCommand::Lock);
  EXPECT_EQ(reloaded.commands[18].builtin, BuiltinCommand::SteamRestart);
}

TEST(CommandIds, follow_the_slug_rule) {
  struct Case {
    const char* name;
    const char* id;
  };
  const Case cases[] = {
      {"Apagar el PC", "apagar-el-pc"},
      {"Caf\u00E9 & T\u00E9", "cafe-te"},
      {"\u00A1Hola!", "hola"},
      {"\u00D1O\u00D1O", "nono"},
      {"M\u00FAsica \u2014 Spotify", "musica-spotify"},
      {"\u65E5\u672C\u8A9E", "orden"},
      {"Lock", "lock-2"},
      {"Reiniciar el router de casa ahora mismo", "reiniciar-el-router-de-casa-"},
      {"\u00C5ngstr\u00F6m \u00C7a", "ngstrom-a"},
      {"\u0130stanbul", "i-stanbul"},
      {"\u212Aelvin", "kelvin"},
  };
  // The list passed is empty, yet "Lock" becomes "lock-2": the builtin's id is reserved even when
  // absent.
  for (const auto& c : cases) EXPECT_EQ(command_id_for_name(c.name, {}), c.id) << c.name;
  // The suffix counts up from 2 until the id is free; with the plain id and "-2" taken, 3 is next.
  std::vector<PcCommand> existing(2);
  existing[0].id = "apagar-el-pc";
  existing[1].id = "apagar-el-pc-2";
  EXPECT_EQ(command_id_for_name("Apagar el PC", existing), "apagar-el-pc-3");
}

TEST(CommandEdits, add_checks_and_saves) {
  qbtest::TempDir dir;
  platform::Guarded<PcCommandStore> store(PcCommandStore{default_pc_commands(), dir / "commands.json", {}});
  // Name and command are trimmed before they are stored, and the timeout is held to 1 to 120
  // seconds: 0 becomes 1 and 500 becomes 120.
  EXPECT_EQ(add_pc_command(store, "  Apagar el PC ", " shutdown /s ", 0), "apagar-el-pc");
  EXPECT_EQ(add_pc_command(store, "Apagar el PC", "x", 500), "apagar-el-pc-2");
  {
    // The guard must be gone before the file check locks the store again. The new commands follow
    // the three builtins, so they start at index 3.
    auto locked = store.lock();
    EXPECT_EQ(locked->commands[3], (PcCommand{"apagar-el-pc", "Apagar el PC", "shutdown /s", std::nullopt, 1}));
    EXPECT_EQ(locked->commands[4].timeout_s, 120u);
  }
  EXPECT_EQ(*read_commands_file(qbtest::read_all(dir / "commands.json")), store.lock()->commands);

  const std::string bad = "host.cmd.error.bad";
  // The limits are 48 for the name and 2048 for the command, both inclusive.
  EXPECT_EQ(add_pc_command(store, std::string(48, 'n'), "x", 15).has_value(), true);
  EXPECT_EQ(add_pc_command(store, std::string(49, 'n'), "x", 15).error(), bad);
  EXPECT_TRUE(add_pc_command(store, "larga", std::string(2048, 'c'), 15).has_value());
  EXPECT_EQ(add_pc_command(store, "larga", std::string(2049, 'c'), 15).error(), bad);
  EXPECT_EQ(add_pc_command(store, "   ", "x", 15).error(), bad);
  EXPECT_EQ(add_pc_command(store, "vac\u00EDa", " \t ", 15).error(), bad);
  while (store.lock()->commands.size() < 16) ASSERT_TRUE(add_pc_command(store, "relleno", "x", 15));
  // The builtins count here: three of them and 13 added commands make 16.
  EXPECT_EQ(add_pc_command(store, "una m\u00E1s", "x", 15).error(), "host.cmd.error.tooMany");
  qbtest::poison(store);
  EXPECT_EQ(add_pc_command(store, "otra", "x", 15).error(), bad);
}

TEST(CommandEdits, remove_and_restore) {
  qbtest::TempDir dir;
  platform::Guarded<PcCommandStore> store(PcCommandStore{default_pc_commands(), dir / "commands.json", {}});
  EXPECT_FALSE(remove_pc_command(store, "nada"));
  // A removal that finds nothing does not write the file.
  EXPECT_FALSE(std::filesystem::exists(dir / "commands.json"));
  EXPECT_TRUE(remove_pc_command(store, "lock"));
  EXPECT_TRUE(remove_pc_command(store, "display-off"));
  EXPECT_TRUE(remove_pc_command(store, "steam-restart"));
  ASSERT_TRUE(add_pc_command(store, "Mia", "x", 15));
  ensure_builtin_commands(store);
  // Restored builtins go to the end in their default order, behind what the user has added.
  EXPECT_EQ(ids_of(store.lock()->commands), (std::vector<std::string>{"mia", "lock", "display-off", "steam-restart"}));
  EXPECT_EQ(store.lock()->commands[3].timeout_s, 45u);
  std::filesystem::remove(dir / "commands.json");
  ensure_builtin_commands(store);  // nothing missing, and the file is still written
  EXPECT_EQ(*read_commands_file(qbtest::read_all(dir / "commands.json")), store.lock()->commands);
}

// The labels leave out SteamRestart and hold an empty text for DisplayOff, so that a missing label
// and an empty one can be told apart.
TEST(CommandLabels, name_then_label_then_kind) {
  std::unordered_map<BuiltinCommand, std::string> labels{{BuiltinCommand::Lock, "Bloquear el PC"},
                                                         {BuiltinCommand::DisplayOff, ""}};
  EXPECT_EQ(command_label(labels, PcCommand{"lock", " Bloquear ", "", BuiltinCommand::Lock, 15}), "Bloquear");
  EXPECT_EQ(command_label(labels, PcCommand{"lock", "", "", BuiltinCommand::Lock, 15}), "Bloquear el PC");
  // An empty label is still a label, so the kind's name does not step in.
  EXPECT_EQ(command_label(labels, PcCommand{"d", "", "", BuiltinCommand::DisplayOff, 15}), "");
  EXPECT_EQ(command_label(labels, PcCommand{"s", "", "", BuiltinCommand::SteamRestart, 45}), "steam-restart");
  // A user command has no kind to fall back on, so without a name its label is empty.
  EXPECT_EQ(command_label(labels, PcCommand{"u", "", "x", std::nullopt, 15}), "");
}

TEST(CommandsForPage, is_compact_json_with_labels) {
  platform::Guarded<PcCommandStore> store(PcCommandStore{
      {PcCommand{"lock", "", "", BuiltinCommand::Lock, 15}, PcCommand{"mia", "Mi \"orden\"", "echo a\tb\x01", std::nullopt, 20}},
      std::nullopt,
      {{BuiltinCommand::Lock, "Bloquear"}}});
  EXPECT_EQ(commands_json_for_ui(store),
            R"({"commands":[{"id":"lock","name":"Bloquear","cmd":"","builtin":true,"timeout":15},)"
            R"({"id":"mia","name":"Mi \"orden\"","cmd":"echo a\tb\u0001","builtin":false,"timeout":20}]})");
  qbtest::poison(store);
  EXPECT_EQ(commands_json_for_ui(store), R"({"commands":[]})");
}

}  // namespace
}  // namespace quorblend::host
