#pragma once
// The page's message table, generated into the build from client-zq/src/ui/i18n when the program is built.
#include <string_view>

namespace quorblend::zq::messages {
extern const std::string_view kMessageScript;
}  // namespace quorblend::zq::messages
