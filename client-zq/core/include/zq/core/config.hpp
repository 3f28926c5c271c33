#pragma once
// The user's settings: config.ini in the app's data folder, the only copy of them. Nothing lives in
// memory between uses: every writer changes the file through `update_user_config`, which loads, changes
// and writes it whole as one step against every other update in the process, so two writers never lose
// each other's change. A write goes to a sibling temporary file that is moved over the old one.
//
// Texts never carry a line break into the file: the page's values holding CR, LF or NUL are refused
// before they get here, and loader and writer both drop control characters from texts (and '|' from
// the entries of the recent-address list, which the file joins with '|').

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quorblend::zq {

inline constexpr std::string_view kUserConfigFileName = "config.ini";
inline constexpr std::string_view kUserConfigHeader = "# Quorblend \xE2\x80\x94 configuraci\xC3\xB3n del usuario";
// A home-network address with the phone link's port; the owner replaces it with the phone's own.
inline constexpr std::string_view kDefaultServer = "192.168.1.100:7575";

// Where the updater asks for a newer version: an HTTPS address, to which "/update" is added.
inline constexpr std::string_view kDefaultUpdateService = "https://actualizaciones.quorblend.net";

// Member names are the config.ini keys; the declaration order is the file's line order.
struct UserConfig {
  std::string server{kDefaultServer};              // the phone's address, host:port
  std::vector<std::string> servers{std::string(kDefaultServer)};  // recent phone addresses, newest first
  bool start_with_windows = false;
  bool start_hidden = false;
  bool close_to_tray = true;
  bool auto_attach = true;
  bool notifications = true;
  std::string language = "es";
  std::string accent = "D7E344";  // six hex digits, no '#'
  bool encryption = true;         // of the link to the phone
  bool host_enabled = true;
  std::string host_name;          // empty: the computer's name
  std::string host_audio_device;  // empty: Windows' default output
  bool host_audio_sink = true;
  std::string host_display;  // empty: automatic
  std::uint32_t host_enc_preset = 0;
  std::uint32_t host_enc_two_pass = 0;
  std::uint32_t host_enc_aq = 0;
  std::uint32_t host_enc_vbv = 0;
  std::uint32_t host_enc_min_qp = 0;
  bool host_virtual_display = true;
  std::string host_virtual_display_device;
  bool host_hdr = true;
  bool host_match_client_resolution = true;
  bool host_input_mouse = true;
  bool host_input_keyboard = true;
  bool host_input_gamepad = true;
  std::uint32_t host_pad_kind = 0;  // 1 PlayStation, anything else Xbox
  std::uint32_t host_max_mbps = 0;  // 0: no ceiling
  std::string host_rendezvous = "quorblend";
  bool host_nv_realtime_hags = false;
  bool host_nv_max_perf = true;
  std::uint32_t host_nv_split = 0;
  bool host_only_display = false;
  bool host_stream_audio = true;
  bool host_media_encryption = true;
  bool host_match_refresh = true;
  bool host_ds4_back_pad = true;
  std::string host_gpu;  // empty: automatic
  bool host_encryption_mandatory = false;
  bool host_right_alt_win = false;
  bool host_hires_scroll = true;
  bool host_native_pen_touch = true;
  std::uint32_t host_key_repeat_delay = 0;  // ms; 0: the PC's keyboard setting
  std::uint32_t host_key_repeat_rate = 0;   // per second; 0: the PC's keyboard setting
  std::string host_public_address;          // empty: the one the PC discovers
  bool phone_clipboard = false;  // the linked phone may read the PC's clipboard
  std::string update_service{kDefaultUpdateService};  // not a page setting: only config.ini names it

  friend bool operator==(const UserConfig&, const UserConfig&) = default;
};

enum class ConfigErrorKind {
  NoPath,  // no app data folder to keep the file in
  Write,   // the file could not be written
};

struct ConfigError {
  ConfigErrorKind kind = ConfigErrorKind::Write;
  platform::Error cause;  // what the OS said
};

// "config.error.noPath", "config.error.write": the page's message keys.
std::string_view error_key(ConfigErrorKind kind);
std::string to_text(const ConfigError& error);

// %LOCALAPPDATA%\Quorblend\config.ini, creating the folder and its parents; nothing when the variable
// is missing or the folder cannot be made.
std::optional<std::filesystem::path> user_config_path();

// The defaults overlaid with what config.ini holds now. Never fails: a missing, unreadable or non-UTF-8
// file gives the defaults, a bad line or value its field's default.
UserConfig load_user_config();
UserConfig load_user_config_from(const std::filesystem::path& path);

// Writes config.ini whole. No path is a failure, like a failed write.
std::expected<void, ConfigError> write_user_config(const UserConfig& config);
std::expected<void, ConfigError> write_user_config_to(const std::filesystem::path& path, const UserConfig& config);

// The one way to change the settings: loads config.ini, lets `change` edit the record and, when it
// returns true, writes the record whole, all while holding the process's one config lock. Nothing that
// blocks for long belongs in `change`; it must not update the configuration itself.
struct ConfigUpdate {
  UserConfig config;     // after the change; as loaded when the change asked for no write
  bool written = false;  // the change asked for a write and it succeeded
  std::optional<ConfigError> error;  // the write that failed
};
ConfigUpdate update_user_config(const std::function<bool(UserConfig&)>& change);

// The file's text for a record, and a record for a text (the defaults overlaid with its lines).
std::string format_user_config(const UserConfig& config);
UserConfig parse_user_config(std::string_view text);
// The language config.ini names: the page's (the user's choice, or the one it took from the system),
// which it stores whenever it runs. None when the file has no language line, as before the page first ran.
std::optional<std::string> stored_language_in(std::string_view text);
std::optional<std::string> stored_language();

// True only for "1", "true", "yes", "on", "si" and "sí" after trimming, letter case as written.
bool parse_flag_value(std::string_view text);

// Plain decimal with an optional leading '+'; no sign '-', no blanks, no overflow.
std::optional<std::uint32_t> parse_u32_value(std::string_view text);

// 0 for 0 or a bad number; otherwise 100-2000.
std::uint32_t clamp_key_repeat_delay(std::string_view text);

}  // namespace quorblend::zq
