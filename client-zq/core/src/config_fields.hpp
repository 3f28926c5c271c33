#pragma once
// The one table of config.ini's keys: the file's line order, each key's member of UserConfig and the
// rule its value is read by. The writer, the loader and the page's settings all walk it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zq/core/config.hpp"

namespace quorblend::zq::detail {

enum class TextRule : std::uint8_t {
  Server,         // as NonEmpty, and like every entry of the recent list it holds no '|'
  NonEmpty,       // an empty value keeps what was there
  Accent,         // leading '#' removed
  HostName,       // first 32 characters
  Gpu,            // first 128 characters
  AsIs,           // the value, empty included
  Rendezvous,     // a meeting point in its own text form; a bad one keeps what was there
  PublicAddress,  // normalised; a bad one empties the field
};

enum class NumberRule : std::uint8_t {
  Plain,     // no range
  AtMost2,   // host_nv_split
  KeyDelay,  // 0, or 100-2000
  AtMost50,  // host_key_repeat_rate
};

struct TextField {
  std::string UserConfig::*member;
  TextRule rule;
};
struct ListField {
  std::vector<std::string> UserConfig::*member;
};
struct FlagField {
  bool UserConfig::*member;
};
struct NumberField {
  std::uint32_t UserConfig::*member;
  NumberRule rule;
};

struct Field {
  std::string_view key;
  std::variant<TextField, ListField, FlagField, NumberField> what;
  bool on_page = true;  // a member of the page's settings JSON
};

using T = TextRule;
using N = NumberRule;
using C = UserConfig;

inline const std::array<Field, 48> kFields = {{
    {"server", TextField{&C::server, T::Server}},
    {"servers", ListField{&C::servers}},
    {"start_with_windows", FlagField{&C::start_with_windows}},
    {"start_hidden", FlagField{&C::start_hidden}},
    {"close_to_tray", FlagField{&C::close_to_tray}},
    {"auto_attach", FlagField{&C::auto_attach}},
    {"notifications", FlagField{&C::notifications}},
    {"language", TextField{&C::language, T::NonEmpty}},
    {"accent", TextField{&C::accent, T::Accent}},
    {"encryption", FlagField{&C::encryption}},
    {"host_enabled", FlagField{&C::host_enabled}},
    {"host_name", TextField{&C::host_name, T::HostName}},
    {"host_audio_device", TextField{&C::host_audio_device, T::AsIs}},
    {"host_audio_sink", FlagField{&C::host_audio_sink}},
    {"host_display", TextField{&C::host_display, T::AsIs}},
    {"host_enc_preset", NumberField{&C::host_enc_preset, N::Plain}},
    {"host_enc_two_pass", NumberField{&C::host_enc_two_pass, N::Plain}},
    {"host_enc_aq", NumberField{&C::host_enc_aq, N::Plain}},
    {"host_enc_vbv", NumberField{&C::host_enc_vbv, N::Plain}},
    {"host_enc_min_qp", NumberField{&C::host_enc_min_qp, N::Plain}},
    {"host_virtual_display", FlagField{&C::host_virtual_display}},
    {"host_virtual_display_device", TextField{&C::host_virtual_display_device, T::AsIs}},
    {"host_hdr", FlagField{&C::host_hdr}},
    {"host_match_client_resolution", FlagField{&C::host_match_client_resolution}},
    {"host_input_mouse", FlagField{&C::host_input_mouse}},
    {"host_input_keyboard", FlagField{&C::host_input_keyboard}},
    {"host_input_gamepad", FlagField{&C::host_input_gamepad}},
    {"host_pad_kind", NumberField{&C::host_pad_kind, N::Plain}},
    {"host_max_mbps", NumberField{&C::host_max_mbps, N::Plain}},
    {"host_rendezvous", TextField{&C::host_rendezvous, T::Rendezvous}},
    {"host_nv_realtime_hags", FlagField{&C::host_nv_realtime_hags}, false},
    {"host_nv_max_perf", FlagField{&C::host_nv_max_perf}},
    {"host_nv_split", NumberField{&C::host_nv_split, N::AtMost2}},
    {"host_only_display", FlagField{&C::host_only_display}},
    {"host_stream_audio", FlagField{&C::host_stream_audio}},
    {"host_media_encryption", FlagField{&C::host_media_encryption}, false},
    {"host_match_refresh", FlagField{&C::host_match_refresh}},
    {"host_ds4_back_pad", FlagField{&C::host_ds4_back_pad}},
    {"host_gpu", TextField{&C::host_gpu, T::Gpu}},
    {"host_encryption_mandatory", FlagField{&C::host_encryption_mandatory}},
    {"host_right_alt_win", FlagField{&C::host_right_alt_win}},
    {"host_hires_scroll", FlagField{&C::host_hires_scroll}},
    {"host_native_pen_touch", FlagField{&C::host_native_pen_touch}},
    {"host_key_repeat_delay", NumberField{&C::host_key_repeat_delay, N::KeyDelay}},
    {"host_key_repeat_rate", NumberField{&C::host_key_repeat_rate, N::AtMost50}},
    {"host_public_address", TextField{&C::host_public_address, T::PublicAddress}},
    {"phone_clipboard", FlagField{&C::phone_clipboard}},
    {"update_service", TextField{&C::update_service, T::NonEmpty}, false},
}};

inline const Field* find_field(std::string_view key) {
  for (const auto& field : kFields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

// A text as it may stand in the file: valid UTF-8 (a bad byte becomes U+FFFD, or the whole file would
// read as defaults next time) without control characters, so it cannot break its line.
std::string file_safe_text(std::string_view text);

// The same for a phone address, which also stands in the recent list that the file joins with '|'.
std::string file_safe_server(std::string_view text);

}  // namespace quorblend::zq::detail
