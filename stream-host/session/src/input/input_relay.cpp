/*
 * Hands events from a channel to the input service one by one, in order, until receiving fails or
 * yields no event.
 */
#include "stream_host/session/input_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorblend::host {

boost::asio::awaitable<void> relay_input_events(Receiver<InputEvent> events, InputService& input) {
  for (;;) {
    auto [ec, event] = co_await events.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || !event) co_return;
    input.inject_input(*event);
  }
}

}  // namespace quorblend::host
