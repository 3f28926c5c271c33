#pragma once
// Reading a store file whole and setting a bad one aside; shared by the four store loaders.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "stream_host/state/store_file.hpp"

namespace quorblend::host::detail {

// The file's bytes; nothing for a missing file (load.outcome stays Missing). A file that exists but
// cannot be read is set aside at once and gives nothing.
std::optional<std::string> read_store_file(const std::filesystem::path& path, StoreLoad& load);

// The text could not be used: moves the file to its ".bad" name and records the outcome.
void set_store_aside(const std::filesystem::path& path, std::string problem, StoreLoad& load);

// Writes a store whole: creates the folder, writes the temporary file, moves it over the store.
std::expected<void, StoreError> write_store_file(const std::filesystem::path& path, std::string_view text,
                                                 const std::filesystem::path& temp);

}  // namespace quorblend::host::detail
