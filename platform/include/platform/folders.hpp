#pragma once
// Where the program keeps its files: %LOCALAPPDATA%\Quorblend with the streaming host's files in its
// host subfolder. The simulated PC keeps the same layout under $LOCALAPPDATA, else ~/.local/share.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quorblend::platform {

inline constexpr std::string_view kAppFolderName = "Quorblend";
inline constexpr std::string_view kHostFolderName = "host";

// The user's local application-data root (LOCALAPPDATA), or nothing when it is unknown.
std::optional<std::filesystem::path> local_app_data_root();

// <root>\Quorblend and <root>\Quorblend\host; neither is created here.
std::optional<std::filesystem::path> app_data_dir();
std::optional<std::filesystem::path> host_data_dir();

// The folder of the running executable.
std::optional<std::filesystem::path> executable_dir();

// Creates the folder and every missing parent; an existing folder is success.
Result<void> ensure_dir(const std::filesystem::path& dir);

// UTF-8 text to a path and back, the same on both targets (paths are UTF-16 on Windows).
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace quorblend::platform
