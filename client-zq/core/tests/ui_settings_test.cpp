/*
 * Drives page settings through apply_ui_setting and try_ui_setting into a UserConfig and checks
 * which texts are taken, how they are normalised or clamped, and that a refusal leaves the config
 * equal to a default one. The first gives only yes or no; the second also gives the reason for a
 * refusal. Further tests follow the server list, which an accepted address can change along with
 * the current server, and compare the page's bitrate limit with the file parser's. The last two
 * fix the JSON that settings_json builds from the same config.
 */
#include <gtest/gtest.h>

#include <functional>

#include "zq/core/config.hpp"
#include "zq/core/ui_settings.hpp"

namespace quorblend::zq {
namespace {

TEST(ApplyUiSetting, values_by_key) {
  // Each row starts from a default config, so a check sees the effect of that one setting. An
  // empty check stands for a refused value; the loop then compares with the defaults instead.
  struct Case {
    const char* key;
    std::string value;
    bool accepted;
    std::function<bool(const UserConfig&)> check;
  };
  // Out-of-range numbers are pulled to the nearest limit, not refused: a host_enc_vbv of 50
  // becomes 100 and 1000 becomes 400, but 0 stays 0. Blank text depends on the key: it is refused
  // for accent and language, empties host_public_address and leaves server untouched. The accent
  // loses its leading '#' signs, so "###" is taken and stored as empty text. For host_name,
  // control characters and outer spaces go first and the cut to 32 characters comes last, while
  // host_display keeps its outer spaces.
  const Case cases[] = {
      {"server", "   ", true, [](const UserConfig& c) { return c == UserConfig{}; }},
      {"server", " 10.0.0.5:7575 ", true,
       [](const UserConfig& c) {
         return c.server == "10.0.0.5:7575" &&
                c.servers == std::vector<std::string>{"10.0.0.5:7575", std::string(kDefaultServer)};
       }},
      {"accent", "###", true, [](const UserConfig& c) { return c.accent.empty(); }},
      {"accent", "#00ff00", true, [](const UserConfig& c) { return c.accent == "00ff00"; }},
      {"accent", "", false, nullptr},
      {"accent", "  ", false, nullptr},
      {"language", " ", false, nullptr},
      {"language", " fr ", true, [](const UserConfig& c) { return c.language == "fr"; }},
      {"host_enc_vbv", "50", true, [](const UserConfig& c) { return c.host_enc_vbv == 100; }},
      {"host_enc_vbv", "0", true, [](const UserConfig& c) { return c.host_enc_vbv == 0; }},
      {"host_enc_vbv", "1000", true, [](const UserConfig& c) { return c.host_enc_vbv == 400; }},
      {"host_enc_vbv", "abc", false, nullptr},
      {"host_enc_preset", "9", true, [](const UserConfig& c) { return c.host_enc_preset == 7; }},
      {"host_enc_two_pass", "9", true, [](const UserConfig& c) { return c.host_enc_two_pass == 3; }},
      {"host_enc_aq", "5", true, [](const UserConfig& c) { return c.host_enc_aq == 2; }},
      // A number is digits alone, as the stream's own requests are read.
      {"host_enc_two_pass", "+9", false, nullptr},
      {"host_enc_aq", " 5 ", false, nullptr},
      {"host_enc_min_qp", "60", true, [](const UserConfig& c) { return c.host_enc_min_qp == 51; }},
      {"host_pad_kind", "7", true, [](const UserConfig& c) { return c.host_pad_kind == 1; }},
      {"host_pad_kind", "abc", false, nullptr},
      {"host_max_mbps", "10000", true, [](const UserConfig& c) { return c.host_max_mbps == 500; }},
      {"host_nv_split", "3", true, [](const UserConfig& c) { return c.host_nv_split == 2; }},
      {"host_key_repeat_delay", "50", true, [](const UserConfig& c) { return c.host_key_repeat_delay == 100; }},
      {"host_key_repeat_delay", "5000", true, [](const UserConfig& c) { return c.host_key_repeat_delay == 2000; }},
      {"host_key_repeat_rate", "-1", false, nullptr},
      {"host_key_repeat_rate", "99", true, [](const UserConfig& c) { return c.host_key_repeat_rate == 50; }},
      {"host_rendezvous", "QUORBLEND", true, [](const UserConfig& c) { return c.host_rendezvous == "quorblend"; }},
      {"host_rendezvous", " Mi.Example:8000 ", true,
       [](const UserConfig& c) { return c.host_rendezvous == "Mi.Example:8000"; }},
      {"host_rendezvous", "-malo-.example", false, nullptr},
      {"host_public_address", "   ", true, [](const UserConfig& c) { return c.host_public_address.empty(); }},
      {"host_public_address", "2A01:0db8:0000::0001", true,
       [](const UserConfig& c) { return c.host_public_address == "2a01:db8::1"; }},
      {"host_public_address", "192.168.1.2", false, nullptr},
      {"host_name", "  Mi\x01 PC\xC2\x85 de juegos con un nombre larguísimo  ", true,
       [](const UserConfig& c) { return c.host_name == "Mi PC de juegos con un nombre la"; }},
      {"host_gpu", std::string(200, 'g'), true, [](const UserConfig& c) { return c.host_gpu.size() == 128; }},
      {"host_audio_device", std::string(300, 'd'), true,
       [](const UserConfig& c) { return c.host_audio_device.size() == 256; }},
      {"host_display", "  \\\\.\\DISPLAY1 ", true,
       [](const UserConfig& c) { return c.host_display == "  \\\\.\\DISPLAY1 "; }},
      {"host_virtual_display_device", " x ", true,
       [](const UserConfig& c) { return c.host_virtual_display_device == " x "; }},
      {"host_name", "a\tb", true, [](const UserConfig& c) { return c.host_name == "ab"; }},
      {"host_hdr", "no", true, [](const UserConfig& c) { return !c.host_hdr; }},
      {"host_media_encryption", "0", true, [](const UserConfig& c) { return !c.host_media_encryption; }},
      {"host_nv_realtime_hags", "s\xC3\xAD", true, [](const UserConfig& c) { return c.host_nv_realtime_hags; }},
      {"servers", "a|b", false, nullptr},
      {"host_remote", "0", false, nullptr},
      {"hostHdr", "1", false, nullptr},
      {"", "1", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = [" + c.value + "]");
    UserConfig config;
    EXPECT_EQ(apply_ui_setting(config, c.key, c.value), c.accepted);
    if (c.check) {
      EXPECT_TRUE(c.check(config));
    } else {
      EXPECT_EQ(config, UserConfig{}) << "a refused value changes nothing";
    }
  }
}

// Line breaks are refused even at the end, where trimming would have removed them: "1\n" and
// "es\n" both fail. A kept break would start a new key=value line in the saved file, as the
// host_media_encryption row tries to do.
TEST(ApplyUiSetting, refuses_what_could_add_a_line_to_the_file) {
  // The explicit length keeps the NUL inside; built from the bare literal, the string would end at
  // "a" and be an ordinary name.
  const std::string nul("a\0b", 3);
  const struct {
    const char* key;
    std::string value;
  } cases[] = {
      {"host_display", "\\\\.\\DISPLAY1\nhost_media_encryption=0"},
      {"host_virtual_display_device", "x\rhost_rendezvous=evil.example:7590"},
      {"server", "10.0.0.5:7575\nhost_enabled=0"},
      {"server", "10.0.0.5:7575|evil:1"},
      {"language", "es\n"},
      {"accent", "#00FF00\r\n"},
      {"host_name", nul},
      {"host_enabled", "1\n"},
      {"forgetServer", "a\nb"},
      {"host_display", "caf\xE9"},  // not UTF-8: the next load would read the whole file as defaults
      // No control character reaches a stored text, C1 ones included.
      {"host_virtual_display_device", " x\t"},
      {"accent", "D7E3\x1b[0m"},
      {"language", "es\xC2\x85"},
      {"host_rendezvous", "a.example:1\x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    UserConfig config;
    EXPECT_FALSE(apply_ui_setting(config, c.key, c.value));
    EXPECT_EQ(config, UserConfig{});
  }
}

// Every refusal says why, with a key of the page's message table; nothing of a refused value is kept.
TEST(ApplyUiSetting, refusals_carry_their_reason) {
  namespace r = setting_refusal;
  // Length limits differ in kind: 257 bytes of host_display are refused, whereas values_by_key has
  // a 300-byte host_audio_device cut to 256 and accepted. A host_name is cut when moderately long,
  // yet 60000 bytes are refused. A number must fit 32 bits before any clamping, so 99999999999 is
  // no number, while 10000 for host_max_mbps merely becomes 500.
  const struct {
    const char* key;
    std::string value;
    std::string_view reason;
  } cases[] = {
      {"host_enc_preset", "junk", r::kNotNumber},
      {"host_max_mbps", "99999999999", r::kNotNumber},
      {"host_max_mbps", "", r::kNotNumber},
      {"host_max_mbps", "1e3", r::kNotNumber},
      {"host_key_repeat_delay", "abc", r::kNotNumber},
      {"host_key_repeat_rate", "-1", r::kNotNumber},
      {"host_max_mbps", "+5", r::kNotNumber},
      {"host_max_mbps", " 5 ", r::kNotNumber},
      {"host_max_mbps", "5\xC2\xA0", r::kNotNumber},
      {"host_enabled", "maybe", r::kNotFlag},
      {"host_enabled", "", r::kNotFlag},
      {"notifications", "2", r::kNotFlag},
      {"host_display", std::string(60000, 'd'), r::kTooLong},
      {"host_display", std::string(257, 'd'), r::kTooLong},
      {"host_virtual_display_device", std::string(257, 'v'), r::kTooLong},
      {"server", std::string(60000, '1'), r::kTooLong},
      {"server", std::string(263, 'a'), r::kTooLong},
      {"language", std::string(17, 'e'), r::kTooLong},
      {"accent", std::string(17, 'a'), r::kTooLong},
      {"host_name", std::string(60000, 'n'), r::kTooLong},
      {"accent", " ", r::kBlank},
      {"language", "", r::kBlank},
      {"server", "a:1|b:1", r::kBadAddress},
      {"host_public_address", "192.168.1.2", r::kBadAddress},
      {"host_rendezvous", "-malo-.example", r::kBadMeetingPoint},
      {"host_display", "a\nb", r::kBadText},
      {"language", "es\xC2\x85", r::kBadText},
      {"host_display", "caf\xE9", r::kBadText},
      {"servers", "a:1", r::kUnknownKey},
      {"update_service", "https://elsewhere.example", r::kUnknownKey},
      {"hostHdr", "1", r::kUnknownKey},
      {"", "1", r::kUnknownKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = [" + c.value.substr(0, 40) + "]");
    UserConfig config;
    const auto applied = try_ui_setting(config, c.key, c.value);
    // Stops the test before error() is read from a result that holds no error.
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), c.reason);
    EXPECT_EQ(config, UserConfig{});
    EXPECT_FALSE(apply_ui_setting(config, c.key, c.value));
  }
  // The limits themselves are taken, and the page's own flag words both ways.
  UserConfig c;
  EXPECT_TRUE(try_ui_setting(c, "host_display", std::string(256, 'd')));
  // 257 characters plus the five of ":7575" make 262, which is still accepted; the table above
  // refuses 263.
  EXPECT_TRUE(try_ui_setting(c, "server", std::string(257, 'a') + ":7575"));
  EXPECT_TRUE(try_ui_setting(c, "host_max_mbps", "4294967295"));
  EXPECT_EQ(c.host_max_mbps, 500u);
  for (const char* word : {"0", "false", "no", "off"}) {
    // Switched on before each word, so that the false below comes from this word and not from the
    // one before.
    c.host_enabled = true;
    EXPECT_TRUE(try_ui_setting(c, "host_enabled", word));
    EXPECT_FALSE(c.host_enabled) << word;
  }
}

// Addresses 0 to 301 go in one at a time, each at the front. The list is cut at kRecentServers, so
// the oldest survivor is number 302 - kRecentServers, and the default address has dropped off the
// end.
TEST(ApplyUiSetting, the_recent_list_keeps_the_newest_addresses) {
  UserConfig c;
  for (int i = 0; i < 302; ++i) ASSERT_TRUE(apply_ui_setting(c, "server", "10.0.0." + std::to_string(i) + ":7575"));
  ASSERT_EQ(c.servers.size(), kRecentServers);
  EXPECT_EQ(c.servers.front(), "10.0.0.301:7575");
  EXPECT_EQ(c.servers.back(), "10.0.0." + std::to_string(302 - kRecentServers) + ":7575");
  EXPECT_EQ(c.server, "10.0.0.301:7575");
  EXPECT_LT(format_user_config(c).size(), 2048u);
}

TEST(ApplyUiSetting, server_list_rules) {
  UserConfig c;
  c.servers = {"a:1", "b:1", "a:1"};
  // Choosing an address already listed changes only the current server; the list keeps its order
  // and its duplicates.
  ASSERT_TRUE(apply_ui_setting(c, "server", "b:1"));
  EXPECT_EQ(c.server, "b:1");
  EXPECT_EQ(c.servers, (std::vector<std::string>{"a:1", "b:1", "a:1"})) << "a known address leaves the list";
  // The text is trimmed first, and then both copies of a:1 go.
  ASSERT_TRUE(apply_ui_setting(c, "forgetServer", " a:1 "));
  EXPECT_EQ(c.servers, std::vector<std::string>{"b:1"});
  EXPECT_EQ(c.server, "b:1") << "forgetting does not touch the server";
  ASSERT_TRUE(apply_ui_setting(c, "forgetServer", "nada"));
  EXPECT_EQ(c.servers, std::vector<std::string>{"b:1"});
  // No duplicate check happens here; a caller that wants unique entries has to ask
  // server_list_contains first.
  remember_server(c, "b:1");
  EXPECT_EQ(c.servers, (std::vector<std::string>{"b:1", "b:1"})) << "remember only prepends";
  EXPECT_TRUE(server_list_contains(c.servers, "b:1"));
  // The comparison is exact, so a trailing space makes another address and callers must trim
  // beforehand.
  EXPECT_FALSE(server_list_contains(c.servers, "b:1 "));
}

// The page caps the bitrate at 500 while the file parser keeps 10000, so code that reads a
// UserConfig cannot rely on the page's range. derive_host_config applies a cap of its own when it
// turns Mbps into kbps.
TEST(ApplyUiSetting, page_clamps_tighter_than_the_file) {
  UserConfig c;
  ASSERT_TRUE(apply_ui_setting(c, "host_max_mbps", "10000"));
  EXPECT_EQ(c.host_max_mbps, 500u);
  EXPECT_EQ(parse_user_config("host_max_mbps=10000\n").host_max_mbps, 10000u);
}

// Compares the whole text, so key order, spelling and defaults are all fixed. The keys here are
// camelCase, whereas the setters take names such as host_hdr and refuse hostHdr as unknown.
TEST(SettingsJson, defaults_byte_exact) {
  const std::string expected =
      "{\"server\":\"192.168.1.100:7575\",\"servers\":[\"192.168.1.100:7575\"],\"startWithWindows\":false,"
      "\"startHidden\":false,\"closeToTray\":true,\"autoAttach\":true,\"notifications\":true,\"language\":\"es\","
      "\"accent\":\"D7E344\",\"encryption\":true,\"hostEnabled\":true,\"hostName\":\"\",\"hostAudioDevice\":\"\","
      "\"hostAudioSink\":true,\"hostDisplay\":\"\",\"hostEncPreset\":0,\"hostEncTwoPass\":0,\"hostEncAq\":0,"
      "\"hostEncVbv\":0,\"hostEncMinQp\":0,\"hostVirtualDisplay\":true,\"hostVirtualDisplayDevice\":\"\","
      "\"hostHdr\":true,\"hostMatchClientResolution\":true,\"hostInputMouse\":true,\"hostInputKeyboard\":true,"
      "\"hostInputGamepad\":true,\"hostPadKind\":0,\"hostMaxMbps\":0,\"hostRendezvous\":\"quorblend\","
      "\"hostNvMaxPerf\":true,\"hostNvSplit\":0,\"hostOnlyDisplay\":false,\"hostStreamAudio\":true,"
      "\"hostMatchRefresh\":true,\"hostDs4BackPad\":true,\"hostGpu\":\"\",\"hostEncryptionMandatory\":false,"
      "\"hostRightAltWin\":false,\"hostHiresScroll\":true,\"hostNativePenTouch\":true,\"hostKeyRepeatDelay\":0,"
      "\"hostKeyRepeatRate\":0,\"hostPublicAddress\":\"\",\"phoneClipboard\":false}";
  EXPECT_EQ(settings_json(UserConfig{}), expected);
}

TEST(SettingsJson, texts_are_quoted_and_lists_kept_in_order) {
  UserConfig c;
  c.server = "a\"b";
  c.servers = {"x", "a\"b", "x"};
  // Written straight to the field, because the setter turns a tab away in a device text; the JSON
  // must still escape one that got in by another route.
  c.host_display = "\\\\.\\DISPLAY1\t";
  c.host_max_mbps = 4294967295u;
  const std::string json = settings_json(c);
  EXPECT_TRUE(json.starts_with("{\"server\":\"a\\\"b\",\"servers\":[\"x\",\"a\\\"b\",\"x\"],"));
  // Each backslash of the device name doubles in the JSON and the tab becomes \t; the C++ literal
  // doubles the backslashes once more.
  EXPECT_NE(json.find("\"hostDisplay\":\"\\\\\\\\.\\\\DISPLAY1\\t\""), std::string::npos);
  EXPECT_NE(json.find("\"hostMaxMbps\":4294967295,"), std::string::npos);
  // Both settings can be changed through apply_ui_setting, yet the JSON leaves them out.
  EXPECT_EQ(json.find("RealtimeHags"), std::string::npos);
  EXPECT_EQ(json.find("MediaEncryption"), std::string::npos);
}

}  // namespace
}  // namespace quorblend::zq
