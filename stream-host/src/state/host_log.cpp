/*
 * Passes each log line on to the zq logger unchanged.
 */
#include "host_log.hpp"

#include "zq/log.hpp"

namespace quorblend::host::detail {

void host_log(std::string_view line) { zq::log_message(line); }

}  // namespace quorblend::host::detail
