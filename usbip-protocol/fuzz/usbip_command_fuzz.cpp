// What a local USB/IP peer sends, read the way the server reads it: one operation request, then
// commands with their OUT data until the bytes run out.
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "usbip_protocol/stream_io.hpp"

namespace {

boost::asio::awaitable<void> read_all(boost::asio::local::stream_protocol::socket& server) {
  using namespace quorblend::usbip;
  auto request = co_await read_op_request(server);
  if (!request) co_return;
  for (int i = 0; i < 1000; ++i) {
    auto command = co_await read_command_header(server);
    if (!command) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace asio = boost::asio;
  // The whole input fits a socket buffer, so it is written before anything is read.
  if (size > 32 * 1024) return 0;
  asio::io_context io;
  asio::local::stream_protocol::socket server(io), peer(io);
  asio::local::connect_pair(server, peer);
  boost::system::error_code ec;
  asio::write(peer, asio::buffer(data, size), ec);
  peer.shutdown(asio::local::stream_protocol::socket::shutdown_send, ec);
  asio::co_spawn(io, read_all(server), asio::detached);
  io.run();
  return 0;
}
