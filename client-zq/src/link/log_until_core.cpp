// Stand-in for the app log until the core's log is in this tree: prints the line.
#include <cstdio>

#include "log_until_core.hpp"

namespace quorblend::zq {
void log_message(std::string_view text) { std::printf("%.*s\n", static_cast<int>(text.size()), text.data()); }
}  // namespace quorblend::zq
