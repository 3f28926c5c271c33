/*
 * Converts the user's settings between `UserConfig` and the key=value lines of config.ini, and
 * loads and saves that file. Writer and loader both walk `detail::kFields`, so line order and
 * reading rules come from one table. Reading falls back instead of failing: an unreadable file or
 * text that is not UTF-8 gives the default record, and a bad value affects its own field alone.
 * `update_user_config` holds a lock across load, change and write; the plain load and write
 * functions take no lock, so a load followed by a write outside it can overwrite another thread's
 * change.
 */
#include "zq/core/config.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <type_traits>

#include "config_fields.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "zq/core/host_settings.hpp"
#include "zq/core/text.hpp"

namespace quorblend::zq {
namespace detail {

std::string file_safe_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    if (is_control_char(cp)) continue;
    // A U+FFFD that took up a single byte stands for a bad byte, while a real U+FFFD is three
    // bytes long and is copied below. So "caf\xE9" comes out as "caf" followed by EF BF BD.
    if (cp == 0xFFFD && pos - start == 1) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string file_safe_server(std::string_view text) {
  std::string out = file_safe_text(text);
  // The result is not trimmed again: taking the bar out of "a |" leaves "a ", so the readers trim
  // after this call.
  std::erase(out, '|');
  return out;
}

}  // namespace detail

namespace {

using detail::Field;
using detail::NumberRule;
using detail::TextRule;

constexpr std::size_t kHostNameChars = 32;
constexpr std::size_t kGpuChars = 128;

// A value that is no number reads as 0, not as the field's default. Under `AtMost2` a 9 gives 2,
// under `AtMost50` a 70 gives 50.
std::uint32_t read_number(std::string_view value, NumberRule rule) {
  switch (rule) {
    case NumberRule::Plain: return parse_u32_value(value).value_or(0);
    case NumberRule::AtMost2: return std::min<std::uint32_t>(parse_u32_value(value).value_or(0), 2);
    case NumberRule::KeyDelay: return clamp_key_repeat_delay(value);
    case NumberRule::AtMost50: return std::min<std::uint32_t>(parse_u32_value(value).value_or(0), 50);
  }
  return 0;
}

// Control characters go before the trim, so blanks that stood behind one are trimmed too. Where a
// rule keeps what was there, that is the default or the value of an earlier line with the same
// key.
void read_text(UserConfig& config, std::string UserConfig::*member, TextRule rule, std::string_view raw) {
  const std::string value(trim(detail::file_safe_text(raw)));
  std::string& field = config.*member;
  switch (rule) {
    case TextRule::Server:
      // The second trim is needed because removing '|' can bare a blank: "| a" becomes " a" and
      // then "a". A value of bars alone ends up empty and leaves the server as it was.
      if (const std::string server(trim(detail::file_safe_server(value))); !server.empty()) field = server;
      break;
    case TextRule::NonEmpty:
      if (!value.empty()) field = value;
      break;
    case TextRule::Accent:
      // For a value of '#' alone the search gives npos, and substr would throw on it; the min
      // turns it into the size and so into an empty accent. "##00FF00" gives "00FF00".
      if (!value.empty()) field = value.substr(std::min(value.find_first_not_of('#'), value.size()));
      break;
    // The limit counts characters, not bytes: of 40 "ñ" it keeps 32, which are 64 bytes.
    case TextRule::HostName: field = take_chars(value, kHostNameChars); break;
    case TextRule::Gpu: field = take_chars(value, kGpuChars); break;
    case TextRule::AsIs: field = value; break;
    case TextRule::Rendezvous:
      // What is stored is the parsed choice written out again, so " OFF " in the file becomes
      // "off" in the record.
      if (const auto choice = parse_rendezvous_setting(value)) field = format_rendezvous_setting(*choice);
      break;
    case TextRule::PublicAddress: field = normalize_public_address(value).value_or(std::string()); break;
  }
}

// Splits at '|', drops pieces that are empty after cleaning and keeps duplicates and order:
// "a||b|a" gives a, b, a. The list is not cut to `kRecentServers` here.
std::vector<std::string> read_list(std::string_view value) {
  std::vector<std::string> list;
  for (;;) {
    const auto bar = value.find('|');
    // Without a further bar, `bar` is npos and substr takes the whole rest; the last piece is
    // stored before the loop returns.
    const std::string piece(trim(detail::file_safe_server(value.substr(0, bar))));
    if (!piece.empty()) list.push_back(piece);
    if (bar == std::string_view::npos) return list;
    value.remove_prefix(bar + 1);
  }
}

bool list_contains(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& entry : list) {
    if (entry == text) return true;
  }
  return false;
}

}  // namespace

std::string_view error_key(ConfigErrorKind kind) {
  switch (kind) {
    case ConfigErrorKind::NoPath: return "config.error.noPath";
    case ConfigErrorKind::Write: return "config.error.write";
  }
  // Reached only by a value outside the enumerators, which then reads as a failed write.
  return "config.error.write";
}

std::string to_text(const ConfigError& error) {
  std::string text(error_key(error.kind));
  // A cause with neither detail nor system code adds nothing, so the text is then the bare key
  // without a dangling ": ".
  if (!error.cause.detail.empty() || error.cause.os_code != 0) {
    text += ": ";
    text += platform::to_text(error.cause);
  }
  return text;
}

// The comparison is byte for byte after the trim, so "True" and "ON" are false, as is an empty
// value. The last word is "sí" in UTF-8.
bool parse_flag_value(std::string_view text) {
  const auto v = trim(text);
  return v == "1" || v == "true" || v == "yes" || v == "on" || v == "si" || v == "s\xC3\xAD";
}

// Takes one leading '+' and leading zeros ("+3" is 3, "007" is 7) but no blanks, so callers trim
// first. A '+' alone has no digits and gives nothing.
std::optional<std::uint32_t> parse_u32_value(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit total from wrapping, however long the text is:
    // 4294967296 is refused at its tenth digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t clamp_key_repeat_delay(std::string_view text) {
  const std::uint32_t value = parse_u32_value(text).value_or(0);
  // 0 leaves before the clamp, which would lift it to 100. Text that is no number ends here as
  // well.
  if (value == 0) return 0;
  return std::clamp<std::uint32_t>(value, 100, 2000);
}

// Writes a line for each table key, also when its value is empty or the default, so the result
// does not depend on what an earlier file held.
std::string format_user_config(const UserConfig& config) {
  std::string out(kUserConfigHeader);
  out += '\n';
  for (const Field& field : detail::kFields) {
    out += field.key;
    out += '=';
    std::visit(
        [&](const auto& f) {
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, detail::TextField>) {
            // The server passes through the same cleaning as the list entries below, so an address
            // that stands in both is written alike in both.
            out += f.rule == TextRule::Server ? detail::file_safe_server(config.*f.member)
                                              : detail::file_safe_text(config.*f.member);
          } else if constexpr (std::is_same_v<F, detail::ListField>) {
            bool first = true;
            for (const auto& entry : config.*f.member) {
              if (!first) out += '|';
              // An entry left empty by the cleaning puts two bars side by side, and `read_list`
              // drops that empty piece.
              out += detail::file_safe_server(entry);
              first = false;
            }
          } else if constexpr (std::is_same_v<F, detail::FlagField>) {
            out += config.*f.member ? '1' : '0';
          } else {
            out += std::to_string(config.*f.member);
          }
        },
        field.what);
    out += '\n';
  }
  return out;
}

namespace {

// The next "key=value" line of the file's text, both trimmed; comments, blank lines and lines without
// '=' are passed over. False at the end.
bool next_config_line(std::string_view& text, std::string_view& key, std::string_view& value) {
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // The text moves past the line before any `continue`, so each turn makes progress; a last line
    // without LF leaves it empty.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);

    line = trim(line);  // also takes a CR before the LF
    if (line.empty() || line.front() == '#') continue;
    // Only the first '=' splits the line, so a value may hold more of them.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    key = trim(line.substr(0, eq));
    value = trim(line.substr(eq + 1));
    return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> stored_language_in(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // The scan eats its view, so it works on a copy and leaves `text` whole for the full parse
  // below.
  std::string_view rest = text;
  std::string_view key;
  std::string_view value;
  bool named = false;
  while (next_config_line(rest, key, value)) named = named || (key == "language" && !value.empty());
  if (!named) return std::nullopt;
  // The default record has a language too, which is why the scan had to find a named one first.
  // The full parse then applies the loader's rules: with "es" and later "ja" the answer is "ja".
  return parse_user_config(text).language;
}

std::optional<std::string> stored_language() {
  const auto path = user_config_path();
  if (!path) return std::nullopt;
  auto text = platform::read_file(*path);
  if (!text) return std::nullopt;
  return stored_language_in(*text);
}

UserConfig parse_user_config(std::string_view text) {
  UserConfig config;
  if (!is_valid_utf8(text)) return config;

  bool remote_seen = false;
  bool remote_on = false;
  bool rendezvous_seen = false;
  std::string_view key;
  std::string_view value;
  while (next_config_line(text, key, value)) {
    if (key == "host_remote") {
      // An older switch for reach from outside: only its "off" still means something.
      remote_seen = true;
      remote_on = parse_flag_value(value);
      continue;
    }
    const Field* field = detail::find_field(key);
    // An unknown key is passed over and is gone after the next write, which puts out table keys
    // alone.
    if (!field) continue;
    if (key == "host_rendezvous") rendezvous_seen = true;
    std::visit(
        [&](const auto& f) {
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, detail::TextField>) {
            read_text(config, f.member, f.rule, value);
          } else if constexpr (std::is_same_v<F, detail::ListField>) {
            config.*f.member = read_list(value);
          } else if constexpr (std::is_same_v<F, detail::FlagField>) {
            config.*f.member = parse_flag_value(value);
          } else {
            config.*f.member = read_number(value, f.rule);
          }
        },
        field->what);
  }

  // Decided after the loop, so the order of the two lines does not matter. Any meeting-point line
  // outranks the old switch, even one whose value was rejected.
  if (remote_seen && !remote_on && !rendezvous_seen) config.host_rendezvous = "off";
  // Keeps the rule that a non-empty server is also in the recent list. With "servers=a|b" and the
  // server missing from it, the server goes in front of a and b.
  if (!config.server.empty() && !list_contains(config.servers, config.server)) {
    config.servers.insert(config.servers.begin(), config.server);
  }
  return config;
}

// Asking for the path also makes the folder, so a mere load can create it; a folder that cannot be
// made counts as no path.
std::optional<std::filesystem::path> user_config_path() {
  auto dir = platform::app_data_dir();
  if (!dir || !platform::ensure_dir(*dir)) return std::nullopt;
  return *dir / platform::path_from_utf8(kUserConfigFileName);
}

UserConfig load_user_config_from(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return UserConfig{};
  return parse_user_config(*text);
}

UserConfig load_user_config() {
  const auto path = user_config_path();
  if (!path) return UserConfig{};
  return load_user_config_from(*path);
}

std::expected<void, ConfigError> write_user_config_to(const std::filesystem::path& path, const UserConfig& config) {
  auto written = platform::replace_file(path, format_user_config(config));
  if (!written) return std::unexpected(ConfigError{ConfigErrorKind::Write, std::move(written.error())});
  return {};
}

std::expected<void, ConfigError> write_user_config(const UserConfig& config) {
  const auto path = user_config_path();
  if (!path) {
    return std::unexpected(ConfigError{ConfigErrorKind::NoPath,
                                       platform::Error{platform::ErrorKind::NotFound, 0,
                                                       "sin carpeta de datos de la aplicación para config.ini"}});
  }
  return write_user_config_to(*path, config);
}

// `change` runs with the lock held and must not call this function again, as the mutex is not
// recursive. The lock covers this process alone.
ConfigUpdate update_user_config(const std::function<bool(UserConfig&)>& change) {
  // One lock for every writer in the process: the page, the phone link, the knock switch and the tray.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  ConfigUpdate out;
  out.config = load_user_config();
  // `change` works on a copy, so when it returns false the caller gets the record as loaded, even
  // if the callback had altered its argument.
  UserConfig changed = out.config;
  if (!change(changed)) return out;
  out.config = std::move(changed);
  // After a failed write `out.config` still holds the change asked for; `written` stays false and
  // `error` tells why.
  if (auto written = write_user_config(out.config); !written) {
    out.error = std::move(written.error());
  } else {
    out.written = true;
  }
  return out;
}

}  // namespace quorblend::zq
