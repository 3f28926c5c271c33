#include "host_log.hpp"

namespace quorblend::host::detail {

void host_log(std::string_view) {}

}  // namespace quorblend::host::detail
