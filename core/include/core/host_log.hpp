#pragma once
// The host's way into the app log.

#include <string_view>

namespace quorblend::host::detail {

void host_log(std::string_view line);

}  // namespace quorblend::host::detail
