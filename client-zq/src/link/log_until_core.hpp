#pragma once
// The app log's entry point, declared here until the core's log header is in this tree.
#include <string_view>

namespace quorblend::zq {
void log_message(std::string_view text);
}
