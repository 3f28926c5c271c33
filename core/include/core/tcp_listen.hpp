#pragma once
// TCP listeners of the host and a restart within a minute of the previous run: connections the previous
// run closed linger in TIME_WAIT on the same port.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quorblend::host {

// Before bind: lets the listener take its port while old connections of it are in TIME_WAIT. Only where
// the OS needs it for that; on Windows the same option would let another program take a port in use, so
// there the listener keeps its exclusive use.
inline void allow_rebind_over_time_wait(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
#ifdef _WIN32
  (void)acceptor;
  (void)ec;
#else
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
#endif
}

}  // namespace quorblend::host
