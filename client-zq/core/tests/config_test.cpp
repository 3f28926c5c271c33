/*
 * Checks how config.ini is read, written and updated. The `UserConfigFormat` and
 * `UserConfigValues` tests work on text in memory, some of it from fixture files that must lie in
 * fixtures/config beside the test executable. The `UserConfigFile` tests use real files in a
 * temporary folder, which the code under test finds through LOCALAPPDATA. That variable belongs to
 * the whole process, so the fixture class saves it before each test and restores it afterwards.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "qbtest/temp_dir.hpp"
#include "zq/core/config.hpp"

namespace quorblend::zq {
namespace {

// A missing fixture is recorded as a failure but does not stop the test; the empty string returned
// then fails the comparisons as well.
std::string fixture(const std::string& name) {
  const auto dir = platform::executable_dir();
  auto text = platform::read_file(*dir / "fixtures" / "config" / name);
  EXPECT_TRUE(text) << "missing fixture " << name;
  return text ? *text : std::string();
}

// Points LOCALAPPDATA at a fresh folder for the test and puts the old value back afterwards.
class UserConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the change, with an empty optional for a variable that was not set, so that
    // `TearDown` can tell unset from empty.
    saved_ = platform::env_var_exact("LOCALAPPDATA");
    // The "appdata" folder is only named here and not made; the tests rely on the code under test
    // to create it.
    ASSERT_TRUE(platform::set_env_var("LOCALAPPDATA", platform::path_to_utf8(dir_ / "appdata")));
  }
  void TearDown() override {
    (void)platform::set_env_var("LOCALAPPDATA", saved_ ? std::optional<std::string_view>(*saved_) : std::nullopt);
  }
  // Spells the location out instead of asking `user_config_path`, so the tests check where the
  // file goes and do not merely repeat the code's answer.
  std::filesystem::path config_file() const { return dir_ / "appdata" / "Quorblend" / "config.ini"; }

  // Each test gets its own fixture object and with it its own folder, so no config.ini carries
  // over from one test to the next.
  qbtest::TempDir dir_;
  std::optional<std::string> saved_;
};

// Gives a value to each key of the table. The values have to survive a load unchanged, so they
// stay within the loader's ranges, such as 2 for host_nv_split and 50 for host_key_repeat_rate. A
// new key needs a line here and one in every-key-changed.ini.
UserConfig every_key_changed() {
  UserConfig c;
  c.server = "[fd00::12]:7575";
  // The server is among the entries; otherwise the loader would insert it and the record would not
  // come back equal.
  c.servers = {"[fd00::12]:7575", "móvil.local:7575", "192.168.1.100:7575"};
  c.start_with_windows = true;
  c.start_hidden = true;
  c.close_to_tray = false;
  c.auto_attach = false;
  c.notifications = false;
  c.language = "pt-BR";
  c.accent = "00FF00";
  c.encryption = false;
  c.host_enabled = false;
  c.host_name = "Salón de Ñandú";
  c.host_audio_device = "{0.0.0.00000000}.{6b2f}";
  c.host_audio_sink = false;
  c.host_display = "\\\\.\\DISPLAY2";
  c.host_enc_preset = 7;
  c.host_enc_two_pass = 3;
  c.host_enc_aq = 2;
  c.host_enc_vbv = 400;
  c.host_enc_min_qp = 51;
  c.host_virtual_display = false;
  c.host_virtual_display_device = "MttVDD 1";
  c.host_hdr = false;
  c.host_match_client_resolution = false;
  c.host_input_mouse = false;
  c.host_input_keyboard = false;
  c.host_input_gamepad = false;
  c.host_pad_kind = 1;
  // The largest 32-bit value: the file has no range for this key, while the page stops at 500.
  c.host_max_mbps = 4294967295u;
  c.host_rendezvous = "[2001:db8::1]:7600";
  c.host_nv_realtime_hags = true;
  c.host_nv_max_perf = false;
  c.host_nv_split = 2;
  c.host_only_display = true;
  c.host_stream_audio = false;
  c.host_media_encryption = false;
  c.host_match_refresh = false;
  c.host_ds4_back_pad = false;
  // The '=' inside the value shows that a line is split at its first '=' alone.
  c.host_gpu = "NVIDIA GeForce RTX 4070 = la buena";
  c.host_encryption_mandatory = true;
  c.host_right_alt_win = true;
  c.host_hires_scroll = false;
  c.host_native_pen_touch = false;
  c.host_key_repeat_delay = 2000;
  c.host_key_repeat_rate = 50;
  c.host_public_address = "casa.example.org";
  c.phone_clipboard = true;
  c.update_service = "https://127.0.0.1:8443/servicio";
  return c;
}

// Writer and loader are each held against the same stored bytes. A round trip alone would miss a
// mistake that both make alike, such as a misspelt key.
TEST(UserConfigFormat, byte_exact_fixtures_round_trip) {
  struct Case {
    const char* fixture;
    UserConfig config;
  };
  const Case cases[] = {
      {"defaults.ini", UserConfig{}},
      {"every-key-changed.ini", every_key_changed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string bytes = fixture(c.fixture);
    EXPECT_EQ(format_user_config(c.config), bytes);
    EXPECT_EQ(parse_user_config(bytes), c.config);
  }
}

TEST(UserConfigFormat, header_has_the_em_dash_and_every_line_ends_with_lf) {
  const std::string text = format_user_config(UserConfig{});
  // The expected bytes are written as escapes, so the check does not depend on how this source
  // file is encoded; E2 80 94 is the em dash.
  EXPECT_EQ(text.substr(0, text.find('\n')), "# Quorblend \xE2\x80\x94 configuraci\xC3\xB3n del usuario");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF") << "no byte-order mark";
}

TEST(UserConfigFormat, hand_edited_file_reads_by_the_rules) {
  const UserConfig c = parse_user_config(fixture("hand-edited.ini"));
  // Starts from the defaults and names only the differences, so a field not listed below must come
  // out of the file at its default.
  UserConfig expected;
  expected.host_hdr = false;          // TRUE is no flag word
  expected.accent = "00FF00";         // every leading '#'
  // The second "a" stays because the loader keeps duplicates, and the default server goes in front
  // because the file's list lacks it.
  expected.servers = {std::string(kDefaultServer), "a", "b", "a"};  // empty pieces go, the server comes back first
  expected.host_rendezvous = "off";   // the old switch off, no meeting-point line
  expected.host_name = "Mi PC";
  expected.host_nv_split = 2;
  expected.host_key_repeat_delay = 100;
  expected.host_key_repeat_rate = 50;
  expected.host_max_mbps = 0;
  expected.host_enc_preset = 3;
  expected.close_to_tray = true;
  expected.host_enc_vbv = 9999;       // the file has no range for it; the page has
  expected.host_display = "pantalla2";  // control characters dropped
  expected.host_public_address = "";  // a private address is no public one
  expected.host_gpu = "Radeon RX";
  EXPECT_EQ(c, expected);
}

// The page stores its language whenever it runs; a file it never wrote names none.
TEST(UserConfigFormat, the_stored_language_only_when_the_file_names_one) {
  // A commented line does not count and the CR before the LF is trimmed, so the fourth row gives
  // "de". An empty value names no language. In the last row a bad byte on another line voids the
  // whole text, although "language=en" itself is well formed.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"server=10.0.0.5:7575\nstart_with_windows=1\n", std::nullopt},
      {"language=en\n", "en"},
      {"# language=en\nlanguage = de \r\n", "de"},
      {"language=\n", std::nullopt},
      {"language=es\nlanguage=ja\n", "ja"},
      {"language=en\n\xff\n", std::nullopt},
  };
  for (const auto& [text, language] : cases) EXPECT_EQ(stored_language_in(text), language) << text;
}

// Each row feeds a small text to the loader and checks only the fields its rule is about; the rest
// of the record is left unchecked unless the row compares it whole.
TEST(UserConfigFormat, single_lines) {
  struct Case {
    const char* name;
    std::string text;
    std::function<bool(const UserConfig&)> check;
  };
  // Some rows rest on exact sizes. 4294967296 is one more than 32 bits hold and so reads as 0. The
  // 40 "ñ" are cut to 32 characters of two bytes, hence 64. The length 12 in the NUL row keeps the
  // text from ending at the NUL; it takes in the "s" but not the LF.
  const Case cases[] = {
      {"header only gives the defaults", "# Quorblend \xE2\x80\x94 configuraci\xC3\xB3n del usuario\n",
       [](const UserConfig& c) { return c == UserConfig{}; }},
      {"empty servers: the server is the only entry", "servers=\n",
       [](const UserConfig& c) { return c.servers == std::vector<std::string>{std::string(kDefaultServer)}; }},
      {"empty servers and empty server", "servers=\nserver=\n",
       [](const UserConfig& c) { return c.servers.size() == 1 && c.server == kDefaultServer; }},
      {"accent # alone is empty", "accent=#\n", [](const UserConfig& c) { return c.accent.empty(); }},
      {"empty accent keeps the default", "accent=\n", [](const UserConfig& c) { return c.accent == "D7E344"; }},
      {"last value wins", "language=fr\nlanguage=de\n", [](const UserConfig& c) { return c.language == "de"; }},
      {"empty host_hdr is false", "host_hdr=\n", [](const UserConfig& c) { return !c.host_hdr; }},
      {"flag words", "host_hdr=on\nhost_only_display=yes\nstart_hidden=si\nencryption=0\nclose_to_tray=True\n",
       [](const UserConfig& c) { return c.host_hdr && c.host_only_display && c.start_hidden && !c.encryption &&
                                        !c.close_to_tray; }},
      {"number over u32 gives 0", "host_max_mbps=4294967296\n", [](const UserConfig& c) { return c.host_max_mbps == 0; }},
      {"number with blank inside gives 0", "host_enc_aq=1 2\n", [](const UserConfig& c) { return c.host_enc_aq == 0; }},
      {"key delay 9999 gives 2000", "host_key_repeat_delay=9999\n",
       [](const UserConfig& c) { return c.host_key_repeat_delay == 2000; }},
      {"key delay 0 stays", "host_key_repeat_delay=0\n", [](const UserConfig& c) { return c.host_key_repeat_delay == 0; }},
      {"host_remote 0 with a meeting-point line", "host_remote=0\nhost_rendezvous=mi.example:9000\n",
       [](const UserConfig& c) { return c.host_rendezvous == "mi.example:9000"; }},
      {"host_remote 0 with a bad meeting-point line keeps the default", "host_rendezvous=-bad-\nhost_remote=0\n",
       [](const UserConfig& c) { return c.host_rendezvous == "quorblend"; }},
      {"host_remote 1 changes nothing", "host_remote=1\n", [](const UserConfig& c) { return c.host_rendezvous == "quorblend"; }},
      {"meeting point stored in its own form", "host_rendezvous= OFF \n",
       [](const UserConfig& c) { return c.host_rendezvous == "off"; }},
      {"host name of 40 ñ keeps 32", "host_name=" + [] { std::string s; for (int i = 0; i < 40; ++i) s += "\xC3\xB1"; return s; }() + "\n",
       [](const UserConfig& c) { return c.host_name.size() == 64; }},
      {"lone CR inside a value is dropped", "host_display=a\rb\n", [](const UserConfig& c) { return c.host_display == "ab"; }},
      {"NUL inside a value is dropped", std::string("language=e\0s\n", 12), [](const UserConfig& c) { return c.language == "es"; }},
      {"an entry's control characters go", "servers=a\x01|b\n",
       [](const UserConfig& c) { return c.servers == std::vector<std::string>{std::string(kDefaultServer), "a", "b"}; }},
      {"no final LF", "language=it", [](const UserConfig& c) { return c.language == "it"; }},
      {"key with blanks around it", "  language  =  it  \n", [](const UserConfig& c) { return c.language == "it"; }},
      {"public address normalised", "host_public_address=Casa.Example.ORG.\n",
       [](const UserConfig& c) { return c.host_public_address == "casa.example.org"; }},
  };
  for (const auto& c : cases) {
    // `EXPECT_TRUE` would report no more than a false result; the trace names the row that failed.
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.check(parse_user_config(c.text)));
  }
}

TEST(UserConfigFormat, one_bad_utf8_byte_gives_every_default) {
  // E9 followed by a line feed is no valid UTF-8. The sound "language=fr" line is lost with it,
  // since the check covers the text as a whole before any line is read.
  EXPECT_EQ(parse_user_config("language=fr\nhost_name=caf\xE9\n"), UserConfig{});
}

TEST(UserConfigFormat, writer_never_breaks_a_line) {
  UserConfig c;
  c.host_display = "uno\ndos";
  // Written unfiltered, this value would put a second host_media_encryption line into the file;
  // the line count below would then exceed 49.
  c.host_virtual_display_device = "x\r\nhost_media_encryption=0";
  // The length 3 keeps the NUL and the "s" after it in the string.
  c.language = std::string("e\0s", 3);
  c.server = "a|b";
  // Without its bar the first entry becomes "ab", the same as the cleaned server, so the loader
  // finds the server in the list and adds nothing.
  c.servers = {"a|b", "c\nd"};
  c.host_name = "caf\xE9";
  const std::string text = format_user_config(c);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  // Header and 48 keys, one line each.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 49);
  // Reading the text back shows that the cleaned values still land in their own fields, not only
  // that the number of lines is right.
  const UserConfig back = parse_user_config(text);
  EXPECT_TRUE(back.host_media_encryption);
  EXPECT_EQ(back.host_display, "unodos");
  EXPECT_EQ(back.language, "es");
  EXPECT_EQ(back.server, "ab");
  EXPECT_EQ(back.servers, (std::vector<std::string>{"ab", "cd"}));
  // `back` has been through the cleaning once, so writing and reading it again must give the same
  // text.
  EXPECT_EQ(format_user_config(back), format_user_config(parse_user_config(format_user_config(back))))
      << "a second round changes nothing";
  EXPECT_EQ(back.host_name, "caf\xEF\xBF\xBD") << "a bad byte is replaced, so the file still reads";
}

// Only the exact lower-case words count, with blanks around them allowed. "True", "ON" and "SÍ"
// (C3 8D is the capital Í) are false because no case folding takes place.
TEST(UserConfigValues, flag_words) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {{"1", true},      {"true", true},   {"yes", true},  {"on", true},    {"si", true},
                        {"s\xC3\xAD", true}, {" on ", true},  {"0", false},   {"false", false}, {"no", false},
                        {"True", false},  {"ON", false},    {"", false},    {"2", false},    {"S\xC3\x8D", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_flag_value(c.text), c.expected);
  }
}

TEST(UserConfigValues, numbers) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  };
  // Blanks are refused here although the loader accepts them around a value, since it trims before
  // it calls. The twenty nines would overflow even a 64-bit total, so that row fails unless the
  // parser stops early.
  const Case cases[] = {{"0", 0u},         {"+3", 3u},          {"007", 7u},       {"4294967295", 4294967295u},
                        {"4294967296", {}}, {"-5", {}},          {"", {}},          {"+", {}},
                        {" 1", {}},        {"1 ", {}},          {"1e3", {}},       {"99999999999999999999", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u32_value(c.text), c.expected);
  }
  // "abc" gives 0 just as "0" does. 1 and 50 are lifted to 100, 101 passes unchanged and 9999
  // comes down to 2000.
  const std::pair<const char*, std::uint32_t> delays[] = {{"0", 0},      {"abc", 0},     {"1", 100},    {"50", 100},
                                                           {"100", 100}, {"101", 101},  {"2000", 2000}, {"9999", 2000}};
  for (const auto& [text, expected] : delays) {
    SCOPED_TRACE(text);
    EXPECT_EQ(clamp_key_repeat_delay(text), expected);
  }
}

// Nothing has been written yet, so the load finds no file. It still leaves the folder behind,
// because `user_config_path` makes it.
TEST_F(UserConfigFile, missing_file_gives_the_defaults_with_one_server) {
  const UserConfig c = load_user_config();
  EXPECT_EQ(c, UserConfig{});
  EXPECT_EQ(c.servers, std::vector<std::string>{std::string(kDefaultServer)});
  EXPECT_TRUE(std::filesystem::is_directory(config_file().parent_path())) << "the folder is made on the way";
}

TEST_F(UserConfigFile, write_then_load_sees_the_change) {
  UserConfig c = load_user_config();
  c.language = "ca";
  c.host_max_mbps = 80;
  ASSERT_TRUE(write_user_config(c));
  // Compares the bytes on disk first, so a fault in the loader cannot hide one in the writer.
  EXPECT_EQ(platform::read_file(config_file()).value(), format_user_config(c));
  EXPECT_EQ(load_user_config(), c);
  // The temporary file beside config.ini must be gone once the write has succeeded.
  EXPECT_FALSE(std::filesystem::exists(platform::sibling_temp(config_file())));

  // This write goes over an existing file; the byte comparison shows that nothing of the earlier
  // text is left in it.
  ASSERT_TRUE(write_user_config(UserConfig{}));
  EXPECT_EQ(platform::read_file(config_file()).value(), fixture("defaults.ini"));
}

// Two writers at once, each changing its own field many times: every change of both is in the file.
TEST_F(UserConfigFile, two_writers_at_once_lose_nothing) {
  constexpr std::uint32_t kRounds = 150;
  // The thread's lambda copies `field`, because the parameter is gone by the time the thread runs
  // on after `writer` has returned.
  const auto writer = [](std::uint32_t UserConfig::*field) {
    return std::thread([field] {
      for (std::uint32_t i = 0; i < kRounds; ++i) {
        // Each round loads the file, adds one and writes it back. If both threads loaded the same
        // record, the later write would drop the other's step and one total would end below 150.
        const auto update = update_user_config([field](UserConfig& c) {
          ++(c.*field);
          return true;
        });
        EXPECT_TRUE(update.written);
      }
    });
  };
  // The two fields are ones the loader reads without a range, so counting up to 150 is not clamped
  // on the way.
  std::thread a = writer(&UserConfig::host_max_mbps);
  std::thread b = writer(&UserConfig::host_enc_vbv);
  a.join();
  b.join();
  const UserConfig c = load_user_config();
  // An exact match needs both fields to start at 0 in the default record; another default would
  // shift these totals.
  EXPECT_EQ(c.host_max_mbps, kRounds);
  EXPECT_EQ(c.host_enc_vbv, kRounds);
}

TEST_F(UserConfigFile, an_update_that_changes_nothing_writes_nothing_and_a_failed_write_is_its_error) {
  // The callback alters its argument and still returns false, which shows that the result holds
  // the loaded record and not the altered copy.
  const auto untouched = update_user_config([](UserConfig& c) {
    c.language = "de";
    return false;
  });
  EXPECT_FALSE(untouched.written);
  EXPECT_FALSE(untouched.error);
  EXPECT_EQ(untouched.config, UserConfig{}) << "the record as loaded";
  EXPECT_FALSE(std::filesystem::exists(config_file()));

  // With a folder in its place the file can be neither read nor replaced: the load inside the
  // update falls back to the defaults, the callback sets "de", and the write then fails.
  std::filesystem::create_directories(config_file());  // a folder where the file should be
  const auto failed = update_user_config([](UserConfig& c) {
    c.language = "de";
    return true;
  });
  EXPECT_FALSE(failed.written);
  // Stops the test when there is no error, since the next line looks inside it.
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->kind, ConfigErrorKind::Write);
  EXPECT_EQ(failed.config.language, "de") << "the change as asked for";
}

// A data folder named outside the ANSI code page (a user's name in Spanish and Japanese) holds the file.
TEST_F(UserConfigFile, a_data_folder_named_in_any_script) {
  // The literal is split after B1 because the "a" of "and" is a hex digit and would otherwise be
  // read as part of the escape.
  const auto home = dir_.path() / platform::path_from_utf8("Jugar \xC3\xB1" "and\xC3\xBA \xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0");
  // Replaces the folder chosen in `SetUp`; `TearDown` still restores the value from before the
  // test.
  ASSERT_TRUE(platform::set_env_var("LOCALAPPDATA", platform::path_to_utf8(home)));
  const auto update = update_user_config([](UserConfig& c) {
    c.language = "ja";
    return true;
  });
  EXPECT_TRUE(update.written);
  EXPECT_TRUE(std::filesystem::is_regular_file(home / "Quorblend" / "config.ini"));
  // Comparing the path itself shows that the name came through the environment variable and the
  // conversions unchanged.
  EXPECT_EQ(user_config_path(), home / "Quorblend" / "config.ini");
  EXPECT_EQ(load_user_config().language, "ja");
}

TEST_F(UserConfigFile, unreadable_file_gives_the_defaults_and_the_next_write_replaces_it) {
  std::filesystem::create_directories(config_file());  // a folder where the file should be
  // The load does not report the failed read; the caller simply gets the defaults.
  EXPECT_EQ(load_user_config(), UserConfig{});
  const auto written = write_user_config(UserConfig{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ConfigErrorKind::Write);
  // The ": " after the key appears only when the cause has a detail or a system code, so this also
  // checks that the reason of the failure was passed on.
  EXPECT_TRUE(to_text(written.error()).starts_with("config.error.write: "));
}

TEST_F(UserConfigFile, no_data_folder_is_a_failed_write) {
  ASSERT_TRUE(platform::set_env_var("LOCALAPPDATA", std::nullopt));
  // The fixture class looks after LOCALAPPDATA alone, so the test saves and restores HOME itself.
  const auto home = platform::env_var_exact("HOME");
  ASSERT_TRUE(platform::set_env_var("HOME", std::nullopt));  // the simulated PC's other root
  EXPECT_EQ(user_config_path(), std::nullopt);
  EXPECT_EQ(load_user_config(), UserConfig{});
  const auto written = write_user_config(every_key_changed());
  // Put back before the assertion below, because a failing `ASSERT` leaves the test at once and
  // HOME would stay unset for the tests after it.
  if (home) (void)platform::set_env_var("HOME", *home);
  ASSERT_FALSE(written);
  // `NoPath` sets this case apart from a write that was tried and failed.
  EXPECT_EQ(written.error().kind, ConfigErrorKind::NoPath);
  EXPECT_EQ(error_key(written.error().kind), "config.error.noPath");
}

TEST_F(UserConfigFile, folder_that_cannot_be_made_gives_no_path) {
  // A file where the app folder should be.
  ASSERT_TRUE(platform::replace_file(dir_ / "appdata", std::string_view("x")));
  // Here the variable is set, unlike in the test before, but a plain file stands where a folder is
  // needed. Making the app folder fails, and that too must end as no path.
  EXPECT_EQ(user_config_path(), std::nullopt);
  EXPECT_EQ(load_user_config(), UserConfig{});
  // The write gives up without a path, while the load above still returns a usable record.
  EXPECT_FALSE(write_user_config(UserConfig{}));
}

}  // namespace
}  // namespace quorblend::zq
