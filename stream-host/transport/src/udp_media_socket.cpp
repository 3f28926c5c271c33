/*
 * Sends datagrams on a non-blocking UDP socket and sorts failures into those worth retrying and
 * the rest. The base class sends a list one datagram at a time, while the Asio socket hands the
 * whole list to the batched system path. Both stop at the first refusal and report what went out
 * before it.
 */
#include <boost/asio/error.hpp>

#include "stream_host/transport/media_socket.hpp"
#include "udp_batch.hpp"

namespace quorblend::host {

SendError send_error_of(const boost::system::error_code& ec) {
  SendError error{SendErrorKind::Other, ec.value()};
  // Full kernel buffers count as would-block too, since they drain with time and a short pause can
  // help.
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again ||
      ec == boost::asio::error::no_buffer_space) {
    error.kind = SendErrorKind::WouldBlock;
  } else if (ec == boost::asio::error::address_family_not_supported ||
             ec == boost::system::errc::address_not_available) {
    error.kind = SendErrorKind::AddressNotAvailable;
  }
  return error;
}

BatchSent MediaSocket::try_send_many(std::span<const std::span<const std::uint8_t>> datagrams, const UdpEndpoint& to) {
  BatchSent out;
  for (const auto datagram : datagrams) {
    const auto sent = try_send_to(datagram, to);
    if (!sent) {
      out.error = sent.error();
      break;
    }
    out.datagrams += 1;
    out.bytes += *sent;
  }
  return out;
}

AsioMediaSocket::AsioMediaSocket(boost::asio::ip::udp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
}

std::expected<std::size_t, SendError> AsioMediaSocket::try_send_to(std::span<const std::uint8_t> datagram,
                                                                   const UdpEndpoint& to) {
  boost::system::error_code ec;
  const std::size_t sent = socket_.send_to(boost::asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
  if (!ec) return sent;
  return std::unexpected(send_error_of(ec));
}

BatchSent AsioMediaSocket::try_send_many(std::span<const std::span<const std::uint8_t>> datagrams,
                                         const UdpEndpoint& to) {
  return detail::send_udp_batch(socket_, path_, datagrams, to);
}

namespace detail {

std::size_t equal_size_run(DatagramList datagrams, std::size_t max_segments, std::size_t max_bytes) {
  if (datagrams.empty()) return 0;
  const std::size_t size = datagrams[0].size();
  // A zero segment size cannot describe a cut, so an empty datagram goes as its own message.
  if (size == 0) return 1;
  // The first datagram is taken whatever max_bytes says. Sizes 1200, 1200, 800 give 2; a long run
  // of 1200 under 65,000 bytes stops at 54.
  std::size_t n = 1;
  while (n < datagrams.size() && n < max_segments && (n + 1) * size <= max_bytes && datagrams[n].size() == size) ++n;
  return n;
}

}  // namespace detail
}  // namespace quorblend::host
