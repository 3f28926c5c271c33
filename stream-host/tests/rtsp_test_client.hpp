#pragma once
// A raw TCP RTSP client for the tests: one request per connection, read until the server closes.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace rtsp_test {

namespace asio = boost::asio;
using asio::ip::tcp;

// Everything the server sent before closing, or nothing when the connection could not be made. Gives
// up after `limit`.
inline std::string rtsp_exchange(const tcp::endpoint& server, const std::string& request,
                            std::chrono::milliseconds limit = std::chrono::seconds(8)) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(server, ec);
  if (ec) return "<no connect>";
  asio::write(socket, asio::buffer(request), ec);
  std::string out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  socket.non_blocking(true);
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      if (std::chrono::steady_clock::now() > deadline) return out + "<timeout>";
      socket.wait(tcp::socket::wait_read, ec);
      continue;
    }
    if (ec) return out;
    out.append(buf, n);
  }
}

}  // namespace rtsp_test
