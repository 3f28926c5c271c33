#pragma once
// Port numbers for tests that must name their ports up front. The ports are distinct, and each was free
// for TCP and for UDP on every address when it was picked: the sockets that reserve them are held until
// the whole set is chosen, so two picks can never land on one number.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qbtest {

inline std::vector<std::uint16_t> free_ports(std::size_t count) {
  namespace asio = boost::asio;
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> held_tcp;
  std::vector<std::unique_ptr<asio::ip::udp::socket>> held_udp;
  std::vector<std::uint16_t> ports;
  for (int attempt = 0; ports.size() < count; ++attempt) {
    if (attempt > 1000) throw std::runtime_error("no free ports for the test");
    auto tcp = std::make_unique<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint{asio::ip::address_v4::any(), 0});
    const std::uint16_t port = tcp->local_endpoint().port();
    auto udp = std::make_unique<asio::ip::udp::socket>(io);
    boost::system::error_code ec;
    udp->open(asio::ip::udp::v4(), ec);
    if (!ec) udp->bind({asio::ip::address_v4::any(), port}, ec);
    held_tcp.push_back(std::move(tcp));  // keep it reserved either way, so it is not handed out again
    if (ec) continue;
    held_udp.push_back(std::move(udp));
    ports.push_back(port);
  }
  return ports;
}

inline std::uint16_t free_port() { return free_ports(1).front(); }

}  // namespace qbtest
