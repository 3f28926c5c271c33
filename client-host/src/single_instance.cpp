#include "client_host/single_instance.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "zq/ui_server.hpp"

namespace quorblend::shell {

namespace asio = boost::asio;
using asio::ip::tcp;

InstanceCheck check_single_instance(std::uint16_t ui_port) {
  asio::io_context io;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), ui_port);
  {
    tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(endpoint.protocol(), ec);
    if (!ec) probe.bind(endpoint, ec);
    if (!ec) probe.listen(128, ec);
    // Closed here, before the bridge thread exists, so the UI server can bind the same port.
    if (!ec) return InstanceCheck::First;
  }
  {
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(endpoint, ec);
    if (!ec) {
      const std::string request = zq::activation_request(ui_port);
      asio::write(socket, asio::buffer(request), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
    // A copy that does not answer is still a copy that holds the port: nothing more is tried.
  }
  bring_window_to_front(kMainWindowTitle);
  return InstanceCheck::HandedOver;
}

}  // namespace quorblend::shell
