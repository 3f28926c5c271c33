#pragma once
// The UI server on a fresh loopback port, for the tests that talk to it over HTTP.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zq/bus/async.hpp"
#include "zq/bus/ui_bus.hpp"
#include "zq/ui/ui_server.hpp"

namespace qbtest {

struct LoopbackUiServer {
  std::uint16_t port = 0;
  quorblend::zq::TaskHandle task;
};

inline LoopbackUiServer serve_ui_on_loopback(boost::asio::io_context& io, std::shared_ptr<quorblend::zq::UiBus> bus,
                                             std::string_view token,
                                             std::shared_ptr<quorblend::zq::BlockingPool> blocking = nullptr) {
  namespace asio = boost::asio;
  // Port 0 lets the system pick a free port, so parallel tests do not collide. The socket listens
  // from here on, so a client may connect before the task first runs.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  LoopbackUiServer served;
  // Read now, because the acceptor is moved into the task below.
  served.port = acceptor.local_endpoint().port();
  quorblend::zq::UiServerOptions options;
  options.port = served.port;
  options.token = std::string(token);
  options.blocking = std::move(blocking);
  served.task = quorblend::zq::TaskHandle::spawn(
      io.get_executor(), quorblend::zq::serve_ui(std::move(bus), std::move(acceptor), std::move(options)));
  return served;
}

}  // namespace qbtest
