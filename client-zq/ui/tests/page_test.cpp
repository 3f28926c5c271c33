#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "platform/version.hpp"
#include "qbtest/temp_dir.hpp"
#include "zq/bus/messages.hpp"
#include "zq/ui/page.hpp"
#include "zq/core/ui_settings.hpp"

namespace quorblend::zq {
namespace {

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(BuildPage, FillsEveryPlaceholderAndInlinesTheScriptsInOrder) {
  const std::string page = build_page(7580);
  for (std::string_view left : {"__UIPORT__", "__VERSION__", "<!--FONTS-->", "<!--GAMEPAD-->",
                                "<script src=\"/app.js\"></script>"}) {
    EXPECT_EQ(page.find(left), std::string::npos) << left;
  }
  // The message table is the first script, so the translation module finds its globals.
  const std::size_t first_script = page.find("<script>\n");
  ASSERT_NE(first_script, std::string::npos);
  EXPECT_EQ(page.compare(first_script + 9, message_script().size(), message_script()), 0);
  EXPECT_EQ(count_of(page, "<script>\n"), 4u);
  EXPECT_NE(page.find("<style>\n"), std::string::npos);
  EXPECT_NE(page.find(std::string(platform::program_version())), std::string::npos);
}

TEST(BuildPage, PutsTheFontStylesInTheHeadRightBeforeThePageStyleSheet) {
  const std::string page = build_page(7580);
  const std::string element = "<style>\n" + std::string(font_styles()) + "\n</style>";
  const std::size_t at = page.find(element);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(page.find(element, at + 1), std::string::npos);
  EXPECT_LT(page.find("<title>Quorblend</title>"), at);
  // Nothing but a line break between it and the page's own style sheet, which still sits in the head.
  const std::size_t next = page.find_first_not_of(" \n", at + element.size());
  ASSERT_NE(next, std::string::npos);
  EXPECT_EQ(page.compare(next, 8, "<style>\n"), 0) << page.substr(next, 40);
  EXPECT_LT(next, page.find("</head>"));
}

// The page never asks for a font: each face is a WOFF2 data URI, shown at once in a fallback and swapped in
// when decoded, for one script subset; every weight of a family has the same subsets.
TEST(FontStyles, EveryFaceIsAnInlineWoff2SubsetThatSwaps) {
  const std::string_view css = font_styles();
  for (std::string_view bad : {"</style", "</STYLE", "__UIPORT__", "__VERSION__", "__UITOKEN__", "<!--"}) {
    EXPECT_EQ(css.find(bad), std::string_view::npos) << bad;
  }
  std::map<std::string, std::map<std::string, std::set<std::string>>> subsets;  // family → weight → ranges
  std::size_t faces = 0;
  for (std::size_t at = css.find("@font-face{"); at != std::string_view::npos; at = css.find("@font-face{", at + 1)) {
    const std::size_t end = css.find('}', at);
    ASSERT_NE(end, std::string_view::npos);
    const std::string_view rule = css.substr(at, end - at);
    const auto value = [&](std::string_view name) {
      const std::size_t from = rule.find(name);
      if (from == std::string_view::npos) return std::string();
      const std::size_t start = from + name.size();
      return std::string(rule.substr(start, rule.find(';', start) - start));
    };
    ++faces;
    EXPECT_EQ(value("font-display:"), "swap");
    EXPECT_EQ(value("font-style:"), "normal");
    EXPECT_EQ(count_of(rule, "url("), 1u);
    EXPECT_NE(rule.find("src:url(data:font/woff2;base64,d09GM"), std::string_view::npos);  // "wOF2" signature
    EXPECT_NE(rule.find(") format('woff2');"), std::string_view::npos);
    const std::string range = value("unicode-range:");
    EXPECT_TRUE(range.starts_with("U+")) << range;
    subsets[value("font-family:")][value("font-weight:")].insert(range);
  }
  ASSERT_TRUE(subsets.contains("'IBM Plex Mono'"));
  EXPECT_EQ(subsets["'IBM Plex Mono'"].size(), 3u);
  std::size_t expected = 15;
  if (subsets.contains("'Space Grotesk'")) {
    EXPECT_EQ(subsets["'Space Grotesk'"].size(), 4u);
    expected += 12;
  }
  EXPECT_EQ(subsets.size(), expected == 15 ? 1u : 2u);
  EXPECT_EQ(faces, expected);
  for (const auto& [family, weights] : subsets) {
    for (const auto& [weight, ranges] : weights) {
      EXPECT_EQ(ranges, weights.begin()->second) << family << " " << weight;
      EXPECT_EQ(ranges.size(), family == "'IBM Plex Mono'" ? 5u : 3u) << family << " " << weight;
    }
  }
}

TEST(BuildPage, WritesThePortAsPlainDigits) {
  for (const auto& [port, digits] : std::initializer_list<std::pair<std::uint16_t, std::string_view>>{
           {7580, "7580"}, {65535, "65535"}, {80, "80"}}) {
    const std::string page = build_page(port);
    EXPECT_NE(page.find("127.0.0.1:" + std::string(digits)), std::string::npos) << port;
    EXPECT_EQ(page.find("127.0.0.1:0" + std::string(digits)), std::string::npos) << port;
  }
}

// The texts of every element `tag` of a page ("<tag>" written bare, as the page writes its inline ones).
std::vector<std::string> element_texts(std::string_view page, std::string_view tag) {
  std::string open = "<", close = "</";
  open.append(tag).append(">");
  close.append(tag).append(">");
  std::vector<std::string> out;
  for (std::size_t at = page.find(open); at != std::string_view::npos; at = page.find(open, at + 1)) {
    const std::size_t end = page.find(close, at);
    if (end == std::string_view::npos) break;
    out.emplace_back(page.substr(at + open.size(), end - at - open.size()));
  }
  return out;
}

// How a content policy names an inline text: 'sha256-' and the base64 of its SHA-256 digest.
std::string policy_hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr), 1);
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// The sources of one directive of a policy, in order.
std::vector<std::string> directive_sources(std::string_view policy, std::string_view name) {
  std::istringstream in{std::string(policy)};
  for (std::string directive; std::getline(in, directive, ';');) {
    std::istringstream words(directive);
    std::string first;
    words >> first;
    if (first != name) continue;
    std::vector<std::string> out;
    for (std::string w; words >> w;) out.push_back(w);
    return out;
  }
  return {};
}

// The policy lets exactly the page's own inline scripts and style elements run, whatever port and key the
// page was put together with: their text holds neither, so their hashes never change.
TEST(PagePolicy, NamesEveryInlineScriptAndStyleElementByItsHashAndNothingInline) {
  for (const auto& [port, token] : std::initializer_list<std::pair<std::uint16_t, std::string_view>>{
           {7580, ""}, {61234, "00112233445566778899aabbccddeeff"}}) {
    const std::string page = build_page(port, token);
    const std::string policy = page_content_policy(port);
    for (const auto& [tag, directive] : {std::pair{"script", "script-src"}, std::pair{"style", "style-src"}}) {
      std::vector<std::string> hashes;
      for (const std::string& text : element_texts(page, tag)) {
        EXPECT_EQ(text.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << tag << " holds the port";
        if (!token.empty()) {
          EXPECT_EQ(text.find(token), std::string::npos) << tag << " holds the key";
        }
        hashes.push_back(policy_hash(text));
      }
      EXPECT_EQ(hashes.size(), std::string_view(tag) == "script" ? 4u : 2u) << tag;
      std::vector<std::string> listed = directive_sources(policy, directive);
      std::sort(hashes.begin(), hashes.end());
      std::sort(listed.begin(), listed.end());
      EXPECT_EQ(listed, hashes) << directive << " in " << policy;
    }
    EXPECT_EQ(directive_sources(policy, "style-src-attr"), std::vector<std::string>{"'unsafe-inline'"});
    EXPECT_EQ(count_of(policy, "'unsafe-inline'"), 1u) << policy;
    // The key sits in the head's one element for it, and only there.
    if (!token.empty()) {
      EXPECT_EQ(count_of(page, token), 1u);
      EXPECT_NE(page.find("<meta name=\"quorblend-key\" content=\"" + std::string(token) + "\">"), std::string::npos);
    }
  }
}

TEST(PageAddress, CarriesTheKeyInTheFragment) {
  EXPECT_EQ(page_address(7580, "00ff"), "http://127.0.0.1:7580/#t=00ff");
  EXPECT_EQ(page_address(80, ""), "http://127.0.0.1:80/");
}

TEST(ScriptBundle, CarriesThePortWhereTheScriptsSayIt) {
  const std::string bundle = build_script_bundle(61234);
  EXPECT_EQ(bundle.find("__UIPORT__"), std::string::npos);
}

TEST(TranslateKey, FallsToEnglishThenToTheKey) {
  struct Case {
    std::string_view language, key, expected;
  } cases[] = {
      {"de", "tray.quit", "Beenden"},
      {"es", "tray.quit", "Salir"},
      {"xx", "tray.quit", "Quit"},
      {"", "tray.quit", "Quit"},
      {"pt-br", "tray.quit", "Quit"},  // codes are compared byte for byte
      {"pt-BR", "tray.quit", "Sair"},
      {"es", "no.such.key", "no.such.key"},
      {"en", "host.apps.desktop", "Desktop"},
      {"es", "host.apps.desktop", "Escritorio"},
      {"es", "host.cmd.lock", "Bloquear el PC"},
      {"en", "host.cmd.displayOff", "Turn off the screen"},
      {"en", "host.cmd.steamRestart", "Restart Steam"},
  };
  for (const auto& c : cases) EXPECT_EQ(translate_key(c.language, c.key), c.expected) << c.language << " " << c.key;
}

// The page's choice for a system language, as its translation module makes it for the browser's.
TEST(MessageTable, PageLanguageForASystemLanguage) {
  const std::pair<const char*, const char*> cases[] = {
      {"en-US", "en"},    {"en-GB", "en"},   {"es-ES", "es"},       {"es-419", "es"},  {"pt-BR", "pt-BR"},
      {"pt-PT", "pt-BR"}, {"PT-br", "pt-BR"}, {"de-AT", "de"},      {"fr-CA", "fr"},   {"ja-JP", "ja"},
      {"zh-TW", "zh-TW"}, {"zh-HK", "zh-TW"}, {"zh-Hant-TW", "zh-TW"}, {"zh-CN", "en"}, {"zh", "en"},
      {"ar-SA", "ar"},    {"hi-IN", "hi"},   {"nl-NL", "en"},       {"", "en"},        {"x", "en"},
  };
  for (const auto& [locale, language] : cases) EXPECT_EQ(page_language_for_locale(locale), language) << locale;
}

TEST(MessageTable, ParsesOnlyAWellEndedStatement) {
  struct Case {
    std::string_view script;
    bool parses;
  } cases[] = {
      {"window.__I18N_MESSAGES = {\"en\":{\"a\":\"b\"}};\n", true},
      {"window.__I18N_MESSAGES = {\"en\":{\"a\":\"b\"}}", true},
      {"window.__I18N_MESSAGES = {\"en\":{\"a\":\"b\"}};\u3000\n", true},  // any white space at the end
      {"window.__I18N_MESSAGES = {\"en\":{\"a\":\"b\"}};;\n", false},
      {"window.__I18N_MESSAGES = {\"en\":{\"a\":\"b\"}}; x\n", false},
      {"window.__I18N_MESSAGES = {\"en\":{\"a\":}};\n", false},
      {"window.__I18N_MESSAGES={\"en\":{}};\n", false},  // the marker carries its blanks
  };
  for (const auto& c : cases) EXPECT_EQ(!parse_message_table(c.script).is_null(), c.parses) << c.script;
}

TEST(MessageTable, APluralEntryAnswersWithItsOtherForm) {
  const auto table = parse_message_table(
      "window.__I18N_MESSAGES = {\"pl\":{\"n\":{\"one\":\"{n} gra\",\"few\":\"{n} gry\",\"other\":\"{n} gier\"},"
      "\"bad\":{\"one\":\"x\"},\"num\":3},\"en\":[]};\n");
  EXPECT_EQ(lookup_message(table, "pl", "n"), "{n} gier");
  EXPECT_EQ(lookup_message(table, "pl", "bad"), std::nullopt);
  EXPECT_EQ(lookup_message(table, "pl", "num"), std::nullopt);
  EXPECT_EQ(lookup_message(table, "en", "n"), std::nullopt);  // a language that is not an object
  EXPECT_EQ(lookup_message(nlohmann::json(), "pl", "n"), std::nullopt);
}

// A refused setting is explained in the owner's language, whichever of the page's languages it is.
TEST(MessageTable, EveryRefusalOfASettingHasItsTextInEveryLanguage) {
  const auto table = parse_message_table(message_script());
  ASSERT_EQ(table.size(), 16u);
  namespace r = setting_refusal;
  for (const std::string_view key : {r::kUnknownKey, r::kBadText, r::kTooLong, r::kBlank, r::kNotFlag, r::kNotNumber,
                                     r::kBadAddress, r::kBadMeetingPoint}) {
    for (const auto& [language, texts] : table.items()) {
      EXPECT_TRUE(lookup_message(table, language, key).has_value()) << language << " " << key;
    }
  }
}

#ifndef _WIN32
// The page as a JavaScript engine runs it: its message table is checked there (every key in every
// language, variables, plural categories by the language's own rules) and every program-side lookup
// must give what the page would show.
TEST(MessageTable, AJavaScriptEngineReadsTheSameTable) {
  qbtest::TempDir dir;
  const auto page_file = dir / "page.html";
  const auto out_file = dir / "texts.json";
  { std::ofstream(page_file, std::ios::binary) << build_page(7580); }
  const std::string command = std::string(QB_NODE_PATH) + " " + QB_MESSAGE_CHECK_SCRIPT + " " + page_file.string() +
                              " > " + out_file.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(out_file);
  const auto texts = nlohmann::json::parse(in);
  ASSERT_EQ(texts.size(), 16u);
  std::size_t checked = 0;
  for (const auto& [language, keys] : texts.items()) {
    for (const auto& [key, text] : keys.items()) {
      EXPECT_EQ(translate_key(language, key), text.get<std::string>()) << language << " " << key;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}
#endif

}  // namespace
}  // namespace quorblend::zq
