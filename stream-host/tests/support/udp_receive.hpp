#pragma once
// Receives a known number of datagrams on a test's loopback UDP socket, with one hang guard: what has
// arrived when the guard runs out is returned, and the test's comparison says what is missing.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace quorblend::host::test {

inline std::vector<std::vector<std::uint8_t>> receive_datagrams(boost::asio::io_context& io,
                                                                boost::asio::ip::udp::socket& socket,
                                                                std::size_t count,
                                                                std::chrono::seconds guard = std::chrono::seconds(20)) {
  std::vector<std::vector<std::uint8_t>> got;
  if (count == 0) return got;
  std::vector<std::uint8_t> buf(70'000);
  boost::asio::ip::udp::endpoint from;
  std::function<void()> next = [&] {
    socket.async_receive_from(boost::asio::buffer(buf), from, [&](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (got.size() < count) next();
    });
  };
  next();
  io.restart();
  const auto until = std::chrono::steady_clock::now() + guard;
  while (got.size() < count && std::chrono::steady_clock::now() < until) io.run_one_until(until);
  socket.cancel();
  io.restart();
  io.poll();
  return got;
}

}  // namespace quorblend::host::test
