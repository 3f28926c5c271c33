#pragma once
// The program's own texts in the page's languages: the page's message table as built into the program,
// so the program and the page speak from the same table.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quorblend::zq {

// The message script as built into the program.
std::string_view message_script();

// The messages object of a message script: what follows "window.__I18N_MESSAGES = ", white space and
// one final ';' removed, parsed as JSON. Null when there is no marker, a syntax error or trailing text.
nlohmann::json parse_message_table(std::string_view script);

// The key's text in that language (the "other" form of a plural entry); in English when the language
// has none; the key itself when neither has it. The table is parsed once per process.
std::string translate_key(std::string_view language, std::string_view key);

// The page's language for a system language (a tag such as "en-US", as the page reads the browser's):
// the page's language of that code (any case), else Traditional Chinese for its regions and script
// (Simplified is not offered), else the first of the same base language, else English.
std::string page_language_for_locale(std::string_view locale);

// The lookup inside `translate_key`, on a given table: byte-exact language and key.
std::optional<std::string> lookup_message(const nlohmann::json& table, std::string_view language,
                                          std::string_view key);

}  // namespace quorblend::zq
