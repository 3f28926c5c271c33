/*
 * Finds the JSON assigned in the generated page script, parses it into a table once per process
 * and answers text lookups from that table, language first and key second. A script that cannot be
 * parsed leaves a null table, which lookups treat as holding no texts, so callers still get a
 * language code or the key itself back.
 */
#include "zq/bus/messages.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "message_table.hpp"
#include "platform/text.hpp"

namespace quorblend::zq {
namespace {

constexpr std::string_view kMessagesMarker = "window.__I18N_MESSAGES = ";

// The first call parses and concurrent first callers wait for it in call_once. Afterwards the
// table is only read, so readers need no lock.
const nlohmann::json& message_table() {
  static std::once_flag once;
  static nlohmann::json table;
  std::call_once(once, [] { table = parse_message_table(messages::kMessageScript); });
  return table;
}

}  // namespace

std::string_view message_script() { return messages::kMessageScript; }

nlohmann::json parse_message_table(std::string_view script) {
  const std::size_t at = script.find(kMessagesMarker);
  if (at == std::string_view::npos) return nullptr;
  // Leading white space is the parser's to skip; trailing white space of any kind goes first, so the
  // one ';' that ends the statement is the last character.
  std::string_view rest = platform::trim(script.substr(at + kMessagesMarker.size()));
  // With the ';' left in place the parser would see extra input after the value and discard the
  // whole table.
  if (rest.ends_with(';')) rest.remove_suffix(1);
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
  // An object value gives its "other" text; any other shape counts as a missing message.
  if (value->is_object()) {
    const auto other = value->find("other");
    if (other != value->end() && other->is_string()) return other->get<std::string>();
  }
  return std::nullopt;
}

std::string page_language_for_locale(std::string_view locale) {
  const nlohmann::json& table = message_table();
  const auto lower = [](std::string_view text) { return platform::ascii_lower(text); };
  const std::string wanted = lower(locale);
  // Without a '-' the base is the whole locale: "de-at" gives "de", and "de" stays "de".
  const std::string base = wanted.substr(0, wanted.find('-'));
  const auto has = [&](std::string_view code) { return table.is_object() && table.contains(std::string(code)); };
  if (!wanted.empty() && table.is_object()) {
    // An exact match wins over the base match below, whatever the table's order, and the table's
    // own spelling of the code is returned.
    for (const auto& [code, texts] : table.items()) {
      if (lower(code) == wanted) return code;
    }
    if (base == "zh") {
      // Simplified Chinese is not offered and must not fall to the traditional script.
      const bool traditional = wanted.starts_with("zh-tw") || wanted.starts_with("zh-hk") ||
                               wanted.starts_with("zh-mo") || wanted.starts_with("zh-hant");
      if (traditional && has("zh-TW")) return "zh-TW";
    } else {
      for (const auto& [code, texts] : table.items()) {
        const std::string own = lower(code);
        if (own.substr(0, own.find('-')) == base) return code;
      }
    }
  }
  // A null table has no "en" either, so it ends at "es".
  return has("en") ? "en" : "es";
}

std::string translate_key(std::string_view language, std::string_view key) {
  const nlohmann::json& table = message_table();
  if (auto text = lookup_message(table, language, key)) return *text;
  if (auto text = lookup_message(table, "en", key)) return *text;
  return std::string(key);
}

}  // namespace quorblend::zq
