/*
 * Passes the host's log lines unchanged to the platform's log.
 */
#include "core/host_log.hpp"

#include "platform/log.hpp"

namespace quorblend::host::detail {

void host_log(std::string_view line) { platform::log_message(line); }

}  // namespace quorblend::host::detail
