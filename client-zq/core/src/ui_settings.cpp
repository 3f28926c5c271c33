/*
 * Applies the page's changes to a `UserConfig` in memory and renders that record as JSON for the
 * page. `try_ui_setting` first runs the checks shared by all keys, then handles flags by their
 * type in `detail::kFields`, then texts key by key, and last the numbers. A refusal returns before
 * anything is assigned, so the record stays as it was. `settings_json` walks the same table, so
 * the JSON follows the file's order.
 */
#include "zq/core/ui_settings.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>

#include "config_fields.hpp"
#include "platform/decimal.hpp"
#include "zq/core/host_settings.hpp"
#include "zq/core/text.hpp"

namespace quorblend::zq {
namespace {

// In characters. The loader cuts host_name and host_gpu at the same 32 and 128, so a value taken
// from the page is not shortened at the next load; change both places together.
constexpr std::size_t kHostNameChars = 32;
constexpr std::size_t kGpuChars = 128;
constexpr std::size_t kAudioDeviceChars = 256;
// Bytes: a host name with its port, or a display's device name, is far shorter.
constexpr std::size_t kServerChars = 262;
// In bytes, since it is compared with the size of the value.
constexpr std::size_t kDisplayNameChars = 256;
// In bytes, counted before the leading '#' characters are removed.
constexpr std::size_t kAccentChars = 16;
constexpr std::size_t kLanguageChars = 16;
// What the page ever sends in one value; the longest text kept is 256 characters of up to 4 bytes.
constexpr std::size_t kSettingValueBytes = 1024;

// The flag words: the true ones of the file, and the false ones the page and the owner write.
std::optional<bool> read_flag_word(std::string_view v) {
  // `parse_flag_value` answers false for any word it does not know, so only its true can be
  // trusted to mean a flag word. The false words need the list below, or "maybe" would switch a
  // setting off.
  if (parse_flag_value(v)) return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return std::nullopt;
}

bool holds_line_break_or_nul(std::string_view value) {
  // The length 3 is given because a view made from the literal alone would end before the NUL.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Steps by code point, not by byte; `try_ui_setting` has checked the UTF-8 before it calls this.
bool holds_control_char(std::string_view value) {
  for (std::size_t pos = 0; pos < value.size();) {
    if (platform::is_control_char(platform::next_code_point(value, pos))) return true;
  }
  return false;
}

// The settings whose control characters are dropped rather than refused.
bool strips_control_chars(std::string_view key) {
  // A line break or NUL is still refused for these keys, as that check runs before this exception
  // applies.
  return key == "host_name" || key == "host_gpu" || key == "host_audio_device";
}

// 0 stays 0, 1 to `low` give `low`, above `high` gives `high`.
std::uint32_t zero_or_range(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
  return value == 0 ? 0 : std::clamp(value, low, high);
}

// Drops each '_' and raises an a-z letter right after it: "host_ds4_back_pad" becomes
// "hostDs4BackPad". The page's names depend on this, so renaming a table key renames its JSON
// member.
std::string camel_case(std::string_view key) {
  std::string out;
  bool upper = false;
  for (const char c : key) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

}  // namespace

bool server_list_contains(const std::vector<std::string>& servers, std::string_view text) {
  return std::find(servers.begin(), servers.end(), text) != servers.end();
}

// Does not look for an equal entry, so the caller checks first to avoid a duplicate. The newest
// entry stands in front, and with ten already there the cut drops the last one.
void remember_server(UserConfig& config, std::string_view address) {
  config.servers.insert(config.servers.begin(), std::string(address));
  if (config.servers.size() > kRecentServers) config.servers.resize(kRecentServers);
}

// `config.server` is left alone. If the forgotten address is still the current server, the loader
// puts it back in front of the list at the next load.
void forget_server(UserConfig& config, std::string_view text) {
  const auto wanted = trim(text);
  std::erase_if(config.servers, [&](const std::string& entry) { return entry == wanted; });
}

std::expected<void, std::string_view> try_ui_setting(UserConfig& config, std::string_view key, std::string_view value) {
  using namespace setting_refusal;
  // "forgetServer" is an action and no table key, so `field` is null for it; it must be dealt with
  // before the first use of `field`.
  const detail::Field* field = key == "forgetServer" ? nullptr : detail::find_field(key);
  // Where updates come from is config.ini's alone.
  if (key != "forgetServer" && (!field || key == "servers" || key == "update_service")) return std::unexpected(kUnknownKey);
  // No value is ever kept whole beyond this: refusing first keeps a huge value out of every check below.
  if (value.size() > kSettingValueBytes) return std::unexpected(kTooLong);
  if (holds_line_break_or_nul(value) || !is_valid_utf8(value)) return std::unexpected(kBadText);
  // Nothing typed on the page puts a control character into a stored text (or a log line about it).
  if (!strips_control_chars(key) && holds_control_char(value)) return std::unexpected(kBadText);
  // Most texts below use the trimmed view; the display names and the numbers use `value` as it was
  // sent.
  const std::string_view trimmed = trim(value);

  if (key == "forgetServer") {
    forget_server(config, value);
    return {};
  }

  // Flags are recognised by their table type, so a new flag needs no branch here. This also takes
  // the two switches that `settings_json` leaves out.
  if (const auto* flag = std::get_if<detail::FlagField>(&field->what)) {
    const auto word = read_flag_word(trimmed);
    if (!word) return std::unexpected(kNotFlag);
    config.*flag->member = *word;
    return {};
  }

  if (key == "server") {
    // The writer would drop the '|' and so store another address than the one typed; it is refused
    // instead.
    if (trimmed.find('|') != std::string_view::npos) return std::unexpected(kBadAddress);
    // An empty address counts as taken but changes nothing, which matches the loader's rule for an
    // empty server line.
    if (trimmed.empty()) return {};
    if (trimmed.size() > kServerChars) return std::unexpected(kTooLong);
    config.server = std::string(trimmed);
    // An address already in the list keeps its place; only a new one goes to the front.
    if (!server_list_contains(config.servers, trimmed)) remember_server(config, trimmed);
    return {};
  }
  if (key == "accent") {
    if (trimmed.empty()) return std::unexpected(kBlank);
    if (trimmed.size() > kAccentChars) return std::unexpected(kTooLong);
    // "#" alone is not blank, so it gets here and stores an empty accent; the min keeps substr
    // within the text.
    config.accent = std::string(trimmed.substr(std::min(trimmed.find_first_not_of('#'), trimmed.size())));
    return {};
  }
  if (key == "language") {
    if (trimmed.empty()) return std::unexpected(kBlank);
    if (trimmed.size() > kLanguageChars) return std::unexpected(kTooLong);
    config.language = std::string(trimmed);
    return {};
  }
  if (key == "host_name") {
    // Too long a name is cut rather than refused, and an empty one is taken.
    config.host_name = strip_control_chars(trimmed, kHostNameChars);
    return {};
  }
  if (key == "host_audio_device") {
    config.host_audio_device = strip_control_chars(trimmed, kAudioDeviceChars);
    return {};
  }
  if (key == "host_gpu") {
    config.host_gpu = strip_control_chars(trimmed, kGpuChars);
    return {};
  }
  if (key == "host_display" || key == "host_virtual_display_device") {
    // Neither trimmed nor cut: a name over 256 bytes is refused, and a shorter one is kept as
    // sent.
    if (value.size() > kDisplayNameChars) return std::unexpected(kTooLong);
    (key == "host_display" ? config.host_display : config.host_virtual_display_device) = std::string(value);
    return {};
  }
  if (key == "host_rendezvous") {
    const auto choice = parse_rendezvous_setting(trimmed);
    if (!choice) return std::unexpected(kBadMeetingPoint);
    // Stored in the formatter's own spelling, the same form the loader gives the field.
    config.host_rendezvous = format_rendezvous_setting(*choice);
    return {};
  }
  if (key == "host_public_address") {
    // Empty is the way to clear the address. A bad one is refused here and leaves the old value,
    // whereas the loader empties the field.
    if (trimmed.empty()) {
      config.host_public_address.clear();
      return {};
    }
    auto normalized = normalize_public_address(trimmed);
    if (!normalized) return std::unexpected(kBadAddress);
    config.host_public_address = std::move(*normalized);
    return {};
  }

  // Every other key is a number: a value that is no plain unsigned 32-bit decimal (digits alone, no sign
  // or blanks) is refused, one out of the key's range is brought into it.
  const auto read = platform::parse_decimal<std::uint32_t>(value);
  if (!read) return std::unexpected(kNotNumber);
  const std::uint32_t n = *read;
  // These ranges bind the page alone: the loader takes several of these keys without a limit. A
  // 9999 for host_enc_vbv stays 9999 when read from the file and becomes 400 here, and a preset of
  // 12 becomes 7.
  if (key == "host_enc_preset") {
    config.host_enc_preset = std::min<std::uint32_t>(n, 7);
  } else if (key == "host_enc_two_pass") {
    config.host_enc_two_pass = std::min<std::uint32_t>(n, 3);
  } else if (key == "host_enc_aq") {
    config.host_enc_aq = std::min<std::uint32_t>(n, 2);
  } else if (key == "host_enc_vbv") {
    config.host_enc_vbv = zero_or_range(n, 100, 400);
  } else if (key == "host_enc_min_qp") {
    config.host_enc_min_qp = std::min<std::uint32_t>(n, 51);
  } else if (key == "host_pad_kind") {
    // Any number but 0 becomes 1.
    config.host_pad_kind = n == 0 ? 0 : 1;
  } else if (key == "host_max_mbps") {
    config.host_max_mbps = std::min<std::uint32_t>(n, 500);
  } else if (key == "host_nv_split") {
    config.host_nv_split = std::min<std::uint32_t>(n, 2);
  } else if (key == "host_key_repeat_delay") {
    config.host_key_repeat_delay = zero_or_range(n, 100, 2000);
  } else if (key == "host_key_repeat_rate") {
    config.host_key_repeat_rate = std::min<std::uint32_t>(n, 50);
  } else {
    // A number key added to the table ends here until it gets a branch above. A new text key
    // without one is already refused as no number, unless its value happens to be digits.
    return std::unexpected(kUnknownKey);
  }
  return {};
}

// Same rules and same effect on the record; only the reason of a refusal is lost.
bool apply_ui_setting(UserConfig& config, std::string_view key, std::string_view value) {
  return try_ui_setting(config, key, value).has_value();
}

std::string settings_json(const UserConfig& config) {
  std::string out = "{";
  bool first = true;
  for (const detail::Field& field : detail::kFields) {
    // Skipped before the comma is written, so a key left out leaves no empty place in the object.
    if (!field.on_page) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += camel_case(field.key);
    out += "\":";
    std::visit(
        [&](const auto& f) {
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, detail::TextField>) {
            // `json_quote` supplies the surrounding quotes itself, unlike the member name above,
            // whose quotes are added by hand.
            out += json_quote(config.*f.member);
          } else if constexpr (std::is_same_v<F, detail::ListField>) {
            out += '[';
            bool first_entry = true;
            for (const auto& entry : config.*f.member) {
              if (!first_entry) out += ',';
              first_entry = false;
              out += json_quote(entry);
            }
            out += ']';
          } else if constexpr (std::is_same_v<F, detail::FlagField>) {
            out += config.*f.member ? "true" : "false";
          } else {
            out += std::to_string(config.*f.member);
          }
        },
        field.what);
  }
  out += '}';
  return out;
}

}  // namespace quorblend::zq
