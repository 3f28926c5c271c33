#pragma once
// The program's version: the project's version in the top CMakeLists.txt, the one place that gives it to
// the exe's version resource, the installer, the page, the updater and the meeting point.

#include <string_view>

namespace quorblend::platform {

// "1.0.6": three dot-separated decimal numbers.
std::string_view program_version();

}  // namespace quorblend::platform
