#include <boost/asio/error.hpp>

#include "stream_host/transport/media_socket.hpp"

namespace quorblend::host {

AsioMediaSocket::AsioMediaSocket(boost::asio::ip::udp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
}

std::expected<std::size_t, SendError> AsioMediaSocket::try_send_to(std::span<const std::uint8_t> datagram,
                                                                   const UdpEndpoint& to) {
  boost::system::error_code ec;
  const std::size_t sent = socket_.send_to(boost::asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
  if (!ec) return sent;
  SendError error{SendErrorKind::Other, ec.value()};
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again ||
      ec == boost::asio::error::no_buffer_space) {
    error.kind = SendErrorKind::WouldBlock;
  } else if (ec == boost::asio::error::address_family_not_supported) {
    error.kind = SendErrorKind::AddressNotAvailable;
  }
  return std::unexpected(error);
}

}  // namespace quorblend::host
