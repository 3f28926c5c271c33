#pragma once
// The settings the page changes one key at a time, and the settings JSON it reads them through. These
// work on a `UserConfig` the caller loaded and write nothing to disk; the caller writes the record when
// a change was taken.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zq/core/config.hpp"

namespace quorblend::zq {

// Changes the one member `key` names (a config.ini key, or "forgetServer") by the page's rules for it,
// which clamp tighter than the file loader does. True when the key is known and the value taken (also
// when nothing changes); false leaves the record as it was: an unknown key, a rejected value, and any
// value holding CR, LF or NUL or that is not UTF-8 (so nothing typed on the page can add a line to
// config.ini), or a server address holding '|' (the separator of the recent-address list).
bool apply_ui_setting(UserConfig& config, std::string_view key, std::string_view value);

// Why the page's change of one setting was refused: each is a key of the page's message table.
namespace setting_refusal {
inline constexpr std::string_view kUnknownKey = "set.error.unknownKey";
inline constexpr std::string_view kBadText = "set.error.badText";  // line break, NUL, control character, not UTF-8
inline constexpr std::string_view kTooLong = "set.error.tooLong";
inline constexpr std::string_view kBlank = "set.error.blank";
inline constexpr std::string_view kNotFlag = "set.error.notFlag";
inline constexpr std::string_view kNotNumber = "set.error.notNumber";
inline constexpr std::string_view kBadAddress = "set.error.badAddress";
inline constexpr std::string_view kBadMeetingPoint = "set.error.badMeetingPoint";
}  // namespace setting_refusal

// `apply_ui_setting` with the reason of a refusal. Beyond the rules above: a flag is one of the true
// words or "0", "false", "no", "off"; a number is an unsigned 32-bit decimal (then brought into the
// key's range); server, host_display, host_virtual_display_device, accent and language have a length
// limit; a value over 1 KiB is refused whatever the key.
std::expected<void, std::string_view> try_ui_setting(UserConfig& config, std::string_view key, std::string_view value);

// How many recent phone addresses the list keeps; the oldest go first.
inline constexpr std::size_t kRecentServers = 10;

// One JSON object without blanks, members in the file's order under camel-case names; the switches
// host_nv_realtime_hags and host_media_encryption are not in it.
std::string settings_json(const UserConfig& config);

// Puts `address` before every other entry of the recent-address list; entries beyond `kRecentServers`
// go from its end.
void remember_server(UserConfig& config, std::string_view address);

// Removes every entry equal to the trimmed `text`, keeping the order of the others.
void forget_server(UserConfig& config, std::string_view text);

// Whether an entry equals `text` byte for byte.
bool server_list_contains(const std::vector<std::string>& servers, std::string_view text);

}  // namespace quorblend::zq
