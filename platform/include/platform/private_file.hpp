#pragma once
// A file only the current user may open: the app's loopback UI token for local tools. Written the
// replacing way (sibling temporary file, flushed, moved over the target), with permissions that leave
// every other account out from the moment the temporary file exists.

#include <filesystem>
#include <string_view>

#include "platform/error.hpp"

namespace quorblend::platform {

Result<void> replace_private_file(const std::filesystem::path& target, std::string_view data);

}  // namespace quorblend::platform
