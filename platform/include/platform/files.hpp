#pragma once
// Whole-file reads and replacing writes. A replacing write puts the new bytes in a sibling temporary
// file, flushes it to the disk and moves it over the target in one step, so a reader (or a crash) sees
// either the old file or the new one, never half of the new one.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quorblend::platform {

// The whole file. A missing file is ErrorKind::NotFound, so callers can tell it from an unreadable one.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes `data` to `temp` and moves it over `target` (the temp must lie in the target's folder).
Result<void> replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                          const std::filesystem::path& temp);
Result<void> replace_file(const std::filesystem::path& target, std::string_view data,
                          const std::filesystem::path& temp);

// The default temporary name: the target's name plus ".tmp" ("paired.json" -> "paired.json.tmp").
std::filesystem::path sibling_temp(const std::filesystem::path& target);

// Same as above with sibling_temp(target).
Result<void> replace_file(const std::filesystem::path& target, std::string_view data);

// Moves `from` over `to`, replacing it (used to set a bad store aside).
Result<void> move_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Appends `data` to the file in one write, creating the file when missing, and closes it again. The file
// is opened sharing read, write and delete, so other openers (a viewer, a rename by another writer) are
// never locked out; nothing stays open between calls.
Result<void> append_file(const std::filesystem::path& path, std::string_view data);

}  // namespace quorblend::platform
