#pragma once
// The send side of the session's media sockets, as the media threads see it: a non-blocking try-send of
// one datagram. The session's dual-family UDP endpoint implements it; AsioMediaSocket is a plain
// non-blocking UDP socket behind the same interface. try_send_to is called from the video sender and
// the audio thread, possibly at the same time, while the session receives on the same socket.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

namespace quorblend::host {

using UdpEndpoint = boost::asio::ip::udp::endpoint;

inline constexpr std::string_view kNoIpv6SocketText = "este host no escucha en IPv6";

enum class SendErrorKind {
  WouldBlock,           // the socket cannot take the datagram now; try again shortly
  AddressNotAvailable,  // no socket for this address family
  Other,
};

struct SendError {
  SendErrorKind kind = SendErrorKind::Other;
  int os_code = 0;  // errno or WSAGetLastError()
};

class MediaSocket {
 public:
  virtual ~MediaSocket() = default;
  // Never blocks. Bytes sent, or why not.
  virtual std::expected<std::size_t, SendError> try_send_to(std::span<const std::uint8_t> datagram,
                                                            const UdpEndpoint& to) = 0;
};

// One IPv4 socket, always there, and an IPv6 socket when the host listens on IPv6.
struct MediaSockets {
  std::shared_ptr<MediaSocket> v4;
  std::shared_ptr<MediaSocket> v6;
};

// A bound Boost.Asio UDP socket switched to non-blocking mode.
class AsioMediaSocket final : public MediaSocket {
 public:
  explicit AsioMediaSocket(boost::asio::ip::udp::socket socket);
  std::expected<std::size_t, SendError> try_send_to(std::span<const std::uint8_t> datagram,
                                                    const UdpEndpoint& to) override;
  boost::asio::ip::udp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::udp::socket socket_;
};

}  // namespace quorblend::host
