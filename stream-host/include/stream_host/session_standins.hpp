#pragma once
// Stand-ins for records that belong to neighbouring modules (the launch request, app entries, client
// rights, PC commands, parental profiles) with only the fields the session reads. Each is replaced by the
// owning module's own type once that module lands; the session code names them through the aliases in
// session_services.hpp only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stream_host/socket_address.hpp"

namespace quorblend::host::standin {

struct PrepCmd {
  std::string do_cmd;
  std::string undo_cmd;
};

struct AppEntry {
  std::string title;
  std::uint32_t id = 0;
  std::string target;
  std::vector<PrepCmd> prep;
  std::string library;  // empty for a plain program or launcher entry
  std::string install_folder;  // set for an app watched by its install folder
  bool session_follows_app = false;
};

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh = 0;
  bool operator==(const DisplayMode&) const = default;
};

struct LaunchRequest {
  std::string client_unique_id;
  std::uint32_t app_id = 0;
  std::optional<AppEntry> app;
  std::string client_name;
  std::optional<IpAddress> client_ip;
  std::string client_key;       // the paired record's key: rights, profile and usage are kept under it
  std::string client_fingerprint;  // short fingerprint of the client's certificate, for the page
  std::optional<std::string> display_choice;
  DisplayMode display_mode;
  std::array<std::uint8_t, 16> input_key{};
  std::uint32_t key_id = 0;
  bool play_audio_on_pc = true;
  bool surround = false;
  bool hdr = false;
  bool keys_by_position = false;  // "L-KEY"
  std::uint32_t display_value = 0;
  bool display_flag_a = false;
  bool display_flag_b = false;
};

struct Permissions {
  std::uint8_t gamepad = 1, keyboard = 1, mouse = 1, clipboard = 1, launch = 1, commands = 1, touch = 1;
  bool operator==(const Permissions&) const = default;
};

struct PcCommand {
  std::string id;
  std::string name;
  std::string cmd;
  bool builtin = false;
  std::uint32_t timeout_s = 30;
};

enum class InputScope : std::uint8_t { Pad = 0, PadTouch = 1, All = 2 };

struct Slot {
  std::uint8_t days = 0;  // bit 0 Monday .. bit 6 Sunday
  std::uint16_t from = 0;
  std::uint16_t to = 0;
};

struct Profile {
  std::string name;
  std::uint32_t session_min = 0;
  std::uint32_t day_min = 0;
  std::vector<Slot> windows;
  InputScope input = InputScope::Pad;
  std::optional<std::vector<std::uint32_t>> apps;
};

struct LocalNow {
  std::uint64_t unix_seconds = 0;
  std::int32_t utc_offset_quarters = 0;
  int year = 1970, month = 1, day = 1;
  std::uint32_t second_of_day = 0;
  int weekday = 1;  // Monday = 1
};

}  // namespace quorblend::host::standin
