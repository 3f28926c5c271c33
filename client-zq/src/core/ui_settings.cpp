/*
 * Applies one key and value sent by the page to the user's config, and writes the config out as
 * JSON for the page. apply_ui_setting first refuses unacceptable text, then looks the key up in
 * the field table, sets flags by their field type and handles the remaining settings by name. A
 * refusal returns false and leaves the config untouched. settings_json walks the same table, so a
 * field marked on_page appears there without further code. Keys come in with underscores and go
 * out in camel case.
 */
#include "zq/ui_settings.hpp"

#include <algorithm>
#include <type_traits>

#include "config_fields.hpp"
#include "zq/host_settings.hpp"
#include "zq/text.hpp"

namespace quorblend::zq {
namespace {

// These limits count code points, as strip_control_chars does, so 32 accented letters fit although
// they take more than 32 bytes.
constexpr std::size_t kHostNameChars = 32;
constexpr std::size_t kGpuChars = 128;
constexpr std::size_t kAudioDeviceChars = 256;

bool holds_line_break_or_nul(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would stop before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool holds_control_char(std::string_view value) {
  for (std::size_t pos = 0; pos < value.size();) {
    if (platform::is_control_char(platform::next_code_point(value, pos))) return true;
  }
  return false;
}

// The settings whose control characters are dropped rather than refused.
bool strips_control_chars(std::string_view key) {
  return key == "host_name" || key == "host_gpu" || key == "host_audio_device";
}

// Text that does not parse counts as 0, so a numeric setting is not refused for being unreadable;
// it gets whatever its branch makes of 0.
std::uint32_t number(std::string_view value) { return parse_u32_value(trim(value)).value_or(0); }

// 0 stays 0, 1 to `low` give `low`, above `high` gives `high`.
std::uint32_t zero_or_range(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
  return value == 0 ? 0 : std::clamp(value, low, high);
}

// An underscore is dropped and a lower-case letter right after it is raised: host_enc_two_pass
// becomes hostEncTwoPass.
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

// The newest address goes to the front. Duplicates are not checked here, so the caller asks
// server_list_contains first.
void remember_server(UserConfig& config, std::string_view address) {
  config.servers.insert(config.servers.begin(), std::string(address));
}

void forget_server(UserConfig& config, std::string_view text) {
  const auto wanted = trim(text);
  std::erase_if(config.servers, [&](const std::string& entry) { return entry == wanted; });
}

bool apply_ui_setting(UserConfig& config, std::string_view key, std::string_view value) {
  // This comes before the exemption for stripped settings, so a line break or NUL is refused even
  // in host_name, where other control characters are merely dropped.
  if (holds_line_break_or_nul(value) || !is_valid_utf8(value)) return false;
  // Nothing typed on the page puts a control character into a stored text (or a log line about it).
  if (!strips_control_chars(key) && holds_control_char(value)) return false;
  const std::string_view trimmed = trim(value);

  // Handled ahead of the table lookup, so this command needs no field of its own.
  if (key == "forgetServer") {
    forget_server(config, value);
    return true;
  }
  const detail::Field* field = detail::find_field(key);
  if (!field) return false;

  if (const auto* flag = std::get_if<detail::FlagField>(&field->what)) {
    config.*flag->member = parse_flag_value(trimmed);
    return true;
  }

  if (key == "server") {
    if (trimmed.find('|') != std::string_view::npos) return false;
    // An empty address is accepted but changes nothing: the current server stays selected.
    if (trimmed.empty()) return true;
    config.server = std::string(trimmed);
    // Choosing an address already in the list selects it without moving it to the front.
    if (!server_list_contains(config.servers, trimmed)) remember_server(config, trimmed);
    return true;
  }
  if (key == "accent") {
    if (trimmed.empty()) return false;
    // Leading '#' signs are dropped, so "#ff8800" is stored as "ff8800". For a value of only '#'
    // the search gives npos, and min turns that into size(), because substr throws on a start past
    // the end.
    config.accent = std::string(trimmed.substr(std::min(trimmed.find_first_not_of('#'), trimmed.size())));
    return true;
  }
  if (key == "language") {
    if (trimmed.empty()) return false;
    config.language = std::string(trimmed);
    return true;
  }
  if (key == "host_name") {
    config.host_name = strip_control_chars(trimmed, kHostNameChars);
    return true;
  }
  if (key == "host_audio_device") {
    config.host_audio_device = strip_control_chars(trimmed, kAudioDeviceChars);
    return true;
  }
  if (key == "host_gpu") {
    config.host_gpu = strip_control_chars(trimmed, kGpuChars);
    return true;
  }
  if (key == "host_display") {
    // Stored exactly as sent, outer spaces included, unlike the trimmed settings above.
    config.host_display = std::string(value);
    return true;
  }
  if (key == "host_virtual_display_device") {
    config.host_virtual_display_device = std::string(value);
    return true;
  }
  if (key == "host_rendezvous") {
    const auto choice = parse_rendezvous_setting(trimmed);
    if (!choice) return false;
    // The parsed choice is formatted again, so the config holds one spelling per choice however it
    // was typed.
    config.host_rendezvous = format_rendezvous_setting(*choice);
    return true;
  }
  if (key == "host_public_address") {
    if (trimmed.empty()) {
      config.host_public_address.clear();
      return true;
    }
    auto normalized = normalize_public_address(trimmed);
    if (!normalized) return false;
    config.host_public_address = std::move(*normalized);
    return true;
  }

  const std::uint32_t n = number(value);
  if (key == "host_enc_preset") {
    config.host_enc_preset = std::min<std::uint32_t>(n, 7);
  } else if (key == "host_enc_two_pass") {
    config.host_enc_two_pass = std::min<std::uint32_t>(n, 3);
  } else if (key == "host_enc_aq") {
    config.host_enc_aq = std::min<std::uint32_t>(n, 2);
  } else if (key == "host_enc_vbv") {
    // 0 is kept as a value of its own: 50 becomes 100 and 900 becomes 400, but 0 stays 0.
    config.host_enc_vbv = zero_or_range(n, 100, 400);
  } else if (key == "host_enc_min_qp") {
    config.host_enc_min_qp = std::min<std::uint32_t>(n, 51);
  } else if (key == "host_pad_kind") {
    config.host_pad_kind = n == 0 ? 0 : 1;
  } else if (key == "host_max_mbps") {
    config.host_max_mbps = std::min<std::uint32_t>(n, 500);
  } else if (key == "host_nv_split") {
    config.host_nv_split = std::min<std::uint32_t>(n, 2);
  } else if (key == "host_key_repeat_delay") {
    // Takes the text, not n, so clamp_key_repeat_delay sees what was typed rather than a 0
    // standing for unreadable input.
    config.host_key_repeat_delay = clamp_key_repeat_delay(trimmed);
  } else if (key == "host_key_repeat_rate") {
    config.host_key_repeat_rate = std::min<std::uint32_t>(n, 50);
  } else {
    return false;  // servers: the list changes only through server and forgetServer
  }
  return true;
}

std::string settings_json(const UserConfig& config) {
  std::string out = "{";
  bool first = true;
  for (const detail::Field& field : detail::kFields) {
    if (!field.on_page) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += camel_case(field.key);
    out += "\":";
    // The visitor picks the JSON form from the field's type. Types other than text, list and flag
    // reach std::to_string, so a new kind of field that is not a number needs its own branch here.
    std::visit(
        [&](const auto& f) {
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, detail::TextField>) {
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
