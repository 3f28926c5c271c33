#pragma once
// The page's calls about the streaming host: its state, the pairing PIN, approvals and paired clients.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zq/bus/async.hpp"
#include "zq/bus/ui_bus.hpp"
#include "zq/host_service/running_host.hpp"
#include "zq/ui/ui_server.hpp"

namespace quorblend::zq {

// The JSON body that answers `route` (one of the "/__host" routes) for the request target. Changes of
// the paired-client store run on `pool` (inline without one).
asio::awaitable<std::string> host_call(UiBus& bus, UiRoute route, std::string_view target,
                                       const std::shared_ptr<BlockingPool>& pool);

}  // namespace quorblend::zq
