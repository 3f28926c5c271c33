/*
 * Assembles the local web page and its script bundle from built-in assets by filling text
 * placeholders, and writes the security headers that fit that page. It also reads the message
 * table out of the message script, so that native code can pick a language and translate keys with
 * the page's own texts. The table is parsed on first use and shared from then on; when it cannot
 * be parsed it stays null, and lookups fall back instead of failing.
 */
#include "zq/page.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "page_assets.hpp"
#include "platform/text.hpp"
#include "platform/version.hpp"

namespace quorblend::zq {
namespace {

constexpr std::string_view kScriptTag = "<script src=\"/app.js\"></script>";
constexpr std::string_view kTokenPlaceholder = "__UITOKEN__";
constexpr std::string_view kMessagesMarker = "window.__I18N_MESSAGES = ";

// Every occurrence, left to right; inserted text is not scanned again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // The searched text must not be empty: it would match at pos without moving it, and the loop
  // would never end.
  std::string out;
  out.reserve(text.size() + to.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Messages come first and the app script last, each in its own element. The line breaks inside the
// tags belong to the text a browser hashes for the content policy, so changing them changes the
// hashes needed.
std::string inline_scripts() {
  std::string out;
  out.reserve(page_assets::kMessageScript.size() + page_assets::kI18nScript.size() +
              page_assets::kTransportScript.size() + page_assets::kAppScript.size() + 64);
  out += "<script>\n";
  out += page_assets::kMessageScript;
  out += "\n</script>\n<script>\n";
  out += page_assets::kI18nScript;
  out += "\n</script>\n<script>\n";
  out += page_assets::kTransportScript;
  out += "\n</script>\n<script>\n";
  out += page_assets::kAppScript;
  out += "\n</script>";
  return out;
}

const nlohmann::json& message_table() {
  static std::once_flag once;
  static nlohmann::json table;
  // Later callers only read the table, so they need no lock; a failed parse is not tried again.
  std::call_once(once, [] { table = parse_message_table(page_assets::kMessageScript); });
  return table;
}

}  // namespace

std::string build_page(std::uint16_t ui_port, std::string_view token) {
  const std::string port = std::to_string(ui_port);
  std::string fonts = "<style>\n";
  fonts += page_assets::kFontStyles;
  fonts += "\n</style>";
  // Scripts go in before the other passes, so placeholders inside them are filled too. The token
  // goes last, so its text is not searched for other placeholders.
  std::string page = replace_all(page_assets::kPageTemplate, kScriptTag, inline_scripts());
  page = replace_all(page, "<!--FONTS-->", fonts);
  page = replace_all(page, "<!--GAMEPAD-->", page_assets::kGamepadDrawing);
  page = replace_all(page, "__VERSION__", platform::program_version());
  page = replace_all(page, "__UIPORT__", port);
  return replace_all(page, kTokenPlaceholder, token);
}

std::string page_address(std::uint16_t ui_port, std::string_view token) {
  std::string out = "http://127.0.0.1:" + std::to_string(ui_port) + "/";
  if (!token.empty()) {
    out += kPageKeyFragment;
    out += token;
  }
  return out;
}

std::string page_content_policy(std::uint16_t ui_port) {
  const std::string server = "http://127.0.0.1:" + std::to_string(ui_port);
  // Scripts and style elements only by the hashes of the page's own, fixed when the program is built;
  // style attributes stay open, since the scripts place and size elements through them.
  std::string out = "default-src 'none'; script-src ";
  out += page_assets::kScriptHashes;
  out += "; style-src ";
  out += page_assets::kStyleHashes;
  // Requests may go only to this port, so it must be the one the server listens on. The last three
  // directives do not fall back to default-src and have to be named.
  out += "; style-src-attr 'unsafe-inline'; font-src data:; img-src 'self' data: blob: " + server +
         "; media-src 'self' data: blob:; connect-src " + server +
         "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return out;
}

std::string security_header_lines(std::string_view content_policy) {
  std::string out = "Content-Security-Policy: ";
  out += content_policy;
  // Each header ends its own line, but the blank line that closes the header block is left to the
  // caller.
  out += "\r\nX-Frame-Options: DENY\r\n";
  return out;
}

std::string build_script_bundle(std::uint16_t ui_port) {
  std::string joined(page_assets::kTransportScript);
  // The line break keeps a closing line comment in the first script from swallowing the start of
  // the second.
  joined += '\n';
  joined += page_assets::kAppScript;
  return replace_all(replace_all(joined, "__UIPORT__", std::to_string(ui_port)), kTokenPlaceholder, "");
}

std::string_view background_picture() { return page_assets::kBackgroundJpeg; }

std::string_view message_script() { return page_assets::kMessageScript; }

std::string_view font_styles() { return page_assets::kFontStyles; }

nlohmann::json parse_message_table(std::string_view script) {
  const std::size_t at = script.find(kMessagesMarker);
  if (at == std::string_view::npos) return nullptr;
  // Leading white space is the parser's to skip; trailing white space of any kind goes first, so the
  // one ';' that ends the statement is the last character.
  std::string_view rest = platform::trim(script.substr(at + kMessagesMarker.size()));
  if (rest.ends_with(';')) rest.remove_suffix(1);
  // The assignment must be the script's last statement: any further text after the JSON makes the
  // parse fail, and the result is null.
  nlohmann::json table = nlohmann::json::parse(rest, nullptr, /*allow_exceptions=*/false);
  if (table.is_discarded()) return nullptr;
  return table;
}

std::optional<std::string> lookup_message(const nlohmann::json& table, std::string_view language,
                                          std::string_view key) {
  if (!table.is_object()) return std::nullopt;
  const auto lang = table.find(language);
  if (lang == table.end() || !lang->is_object()) return std::nullopt;
  const auto value = lang->find(key);
  if (value == lang->end()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_object()) {
    // A message with plural forms is an object; its "other" form stands for the whole, so {"one":
    // "a", "other": "b"} gives "b".
    const auto other = value->find("other");
    if (other != value->end() && other->is_string()) return other->get<std::string>();
  }
  return std::nullopt;
}

std::string page_language_for_locale(std::string_view locale) {
  const nlohmann::json& table = message_table();
  const auto lower = [](std::string_view text) { return platform::ascii_lower(text); };
  const std::string wanted = lower(locale);
  // Only '-' separates the parts: "pt-BR" gives "pt", and a locale without one is its own base.
  const std::string base = wanted.substr(0, wanted.find('-'));
  const auto has = [&](std::string_view code) { return table.is_object() && table.contains(std::string(code)); };
  if (!wanted.empty() && table.is_object()) {
    for (const auto& [code, texts] : table.items()) {
      if (lower(code) == wanted) return code;
    }
    if (base == "zh") {
      // Simplified Chinese is not offered and must not fall to the traditional script.
      const bool traditional = wanted.starts_with("zh-tw") || wanted.starts_with("zh-hk") ||
                               wanted.starts_with("zh-mo") || wanted.starts_with("zh-hant");
      if (traditional && has("zh-TW")) return "zh-TW";
    } else {
      // With no exact match, the first code of the same base wins: "pt-PT" gets "pt-BR" if that is
      // the only "pt" offered.
      for (const auto& [code, texts] : table.items()) {
        const std::string own = lower(code);
        if (own.substr(0, own.find('-')) == base) return code;
      }
    }
  }
  // Reached by an empty locale, an unmatched language and Chinese other than the traditional
  // variants; "es" also covers a table that failed to parse.
  return has("en") ? "en" : "es";
}

// Tries the asked language, then English, and at last returns the key itself, so a missing text
// shows up as its key.
std::string translate_key(std::string_view language, std::string_view key) {
  const nlohmann::json& table = message_table();
  if (auto text = lookup_message(table, language, key)) return *text;
  if (auto text = lookup_message(table, "en", key)) return *text;
  return std::string(key);
}

}  // namespace quorblend::zq
