#pragma once
// The input relay task: the one consumer of the input relay channel. It hands each InputEvent the
// sessions produce to the input service, one at a time and in arrival order, and ends when every
// sender is gone.

#include <boost/asio/awaitable.hpp>

#include "core/channel.hpp"
#include "stream_host/session/session_services.hpp"

namespace quorblend::host {

boost::asio::awaitable<void> relay_input_events(Receiver<InputEvent> events, InputService& input);

}  // namespace quorblend::host
