#pragma once
// Paths the page names for the speaker test's music: only an existing regular file on this PC, by an
// absolute path. A URL or a network share would make the PC fetch (and parse) something from elsewhere.
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorblend::zq {

std::optional<std::filesystem::path> local_regular_file(std::string_view text);

}  // namespace quorblend::zq
