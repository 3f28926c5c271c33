#pragma once
// The settings the page changes one key at a time, and the settings JSON it reads them through. These
// work on a `UserConfig` the caller loaded and write nothing to disk; the caller writes the record when
// a change was taken.

#include <string>
#include <string_view>
#include <vector>

#include "zq/config.hpp"

namespace quorblend::zq {

// Changes the one member `key` names (a config.ini key, or "forgetServer") by the page's rules for it,
// which clamp tighter than the file loader does. True when the key is known and the value taken (also
// when nothing changes); false leaves the record as it was: an unknown key, a rejected value, and any
// value holding CR, LF or NUL or that is not UTF-8 (so nothing typed on the page can add a line to
// config.ini), or a server address holding '|' (the separator of the recent-address list).
bool apply_ui_setting(UserConfig& config, std::string_view key, std::string_view value);

// One JSON object without blanks, members in the file's order under camel-case names; the switches
// host_nv_realtime_hags and host_media_encryption are not in it.
std::string settings_json(const UserConfig& config);

// Puts `address` before every other entry of the recent-address list; nothing is removed.
void remember_server(UserConfig& config, std::string_view address);

// Removes every entry equal to the trimmed `text`, keeping the order of the others.
void forget_server(UserConfig& config, std::string_view text);

// Whether an entry equals `text` byte for byte.
bool server_list_contains(const std::vector<std::string>& servers, std::string_view text);

}  // namespace quorblend::zq
