#pragma once
// The host's lines go to the app log, the one log of the program.

#include <string_view>

#if __has_include("zq/log.hpp")
#include "zq/log.hpp"
#endif

namespace quorblend::host {

inline void host_log(std::string_view line) {
#if __has_include("zq/log.hpp")
  zq::log_message(line);
#else
  (void)line;
#endif
}

}  // namespace quorblend::host
