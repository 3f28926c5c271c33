#pragma once
// Port numbers for tests that must name their ports up front. The ports are distinct, and each was free
// for TCP and for UDP on every address when it was picked: the sockets that reserve them are held until
// the whole set is chosen, so two picks can never land on one number.
//
// They are drawn at random from below the systems' ephemeral ranges (Linux from 32768, Windows from
// 49152): between the pick and the test's own bind, any connect or bind to port 0 anywhere on the
// machine could otherwise be handed the same number by the system. The test peers that stand in for
// servers elsewhere (a meeting point) draw from a range of their own, so they never take a number a
// host of the same test was given and has not bound yet.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace qbtest {

inline constexpr std::uint16_t kHostPortsLowest = 20000;
inline constexpr std::uint16_t kHostPortsHighest = 32767;
inline constexpr std::uint16_t kPeerPortsLowest = 10000;
inline constexpr std::uint16_t kPeerPortsHighest = 19999;

inline std::vector<std::uint16_t> free_ports(std::size_t count, std::uint16_t lowest = kHostPortsLowest,
                                             std::uint16_t highest = kHostPortsHighest) {
  namespace asio = boost::asio;
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> held_tcp;
  std::vector<std::unique_ptr<asio::ip::udp::socket>> held_udp;
  std::vector<std::uint16_t> ports;
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> number(lowest, highest);
  for (int attempt = 0; ports.size() < count; ++attempt) {
    if (attempt > 1000) throw std::runtime_error("no free ports for the test");
    const auto port = static_cast<std::uint16_t>(number(pick));
    boost::system::error_code ec;
    auto tcp = std::make_unique<asio::ip::tcp::acceptor>(io);
    tcp->open(asio::ip::tcp::v4(), ec);
    if (!ec) tcp->bind({asio::ip::address_v4::any(), port}, ec);
    if (ec) continue;
    auto udp = std::make_unique<asio::ip::udp::socket>(io);
    udp->open(asio::ip::udp::v4(), ec);
    if (!ec) udp->bind({asio::ip::address_v4::any(), port}, ec);
    held_tcp.push_back(std::move(tcp));  // keep it reserved either way, so it is not picked again
    if (ec) continue;
    held_udp.push_back(std::move(udp));
    ports.push_back(port);
  }
  return ports;
}

inline std::uint16_t free_port() { return free_ports(1).front(); }
// One port for a test peer standing in for a server elsewhere.
inline std::uint16_t free_peer_port() { return free_ports(1, kPeerPortsLowest, kPeerPortsHighest).front(); }

}  // namespace qbtest
