#pragma once
// One stream port served over IPv4 and, when the host has a second bind address, over IPv6 as well.
// The session runtime receives on both sockets at once; the runtime, the media senders and hole punching
// send through send_to_any_family, which picks the socket that reaches the destination. Shared by
// reference count; sends may come from any thread while the runtime receives.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "stream_host/transport/media_socket.hpp"
#include "core/socket_address.hpp"
#include "stream_host/transport/stream_error.hpp"

namespace quorblend::host {

inline constexpr std::string_view kNoIpv6Text = kNoIpv6SocketText;

struct ReceivedDatagram {
  std::size_t length = 0;
  UdpEndpoint sender;
  // The datagram did not fit the buffer; its bytes are not usable. Linux reports this; Windows' socket
  // layer (as asio drives it) cuts the datagram silently, so callers that must tell hand in a buffer one
  // byte longer than the longest datagram they take and look at the length.
  bool truncated = false;
};

// A struct because the host record names it before this header is seen.
struct DualUdpSocket {
 public:
  explicit DualUdpSocket(boost::asio::ip::udp::socket ipv4,
                         std::optional<boost::asio::ip::udp::socket> ipv6 = std::nullopt);
  DualUdpSocket(const DualUdpSocket&) = delete;
  DualUdpSocket& operator=(const DualUdpSocket&) = delete;

  bool has_ipv6() const { return ipv6_.has_value(); }
  std::expected<std::uint16_t, StreamError> local_port() const;

  // Blocks only while the socket is not writable. An IPv4-mapped IPv6 destination leaves from the IPv4
  // socket; a plain IPv6 one needs the second socket (else kNoIpv6Text).
  std::expected<std::size_t, StreamError> send_to_any_family(const UdpEndpoint& destination,
                                                             std::span<const std::uint8_t> datagram);

  // The next datagram from either socket; which socket is polled first is drawn anew on every call so a
  // busy family cannot starve the other. Cancelling the wait loses no datagram. Runs on the executor of
  // the sockets; one receiver at a time.
  boost::asio::awaitable<std::expected<ReceivedDatagram, StreamError>> recv_from_both(
      std::span<std::uint8_t> buffer);

  // SO_SNDBUF on both sockets; failures are ignored.
  void set_send_buffer(int bytes);

  boost::asio::ip::udp::socket& ipv4() { return ipv4_; }
  boost::asio::ip::udp::socket* ipv6() { return ipv6_ ? &*ipv6_ : nullptr; }

 private:
  std::optional<std::expected<ReceivedDatagram, StreamError>> try_receive(boost::asio::ip::udp::socket& socket,
                                                                          std::span<std::uint8_t> buffer);

  boost::asio::ip::udp::socket ipv4_;
  std::optional<boost::asio::ip::udp::socket> ipv6_;
  std::uint32_t poll_seed_ = 0x9E3779B9u;
};

using SharedUdpSocket = std::shared_ptr<DualUdpSocket>;

// The endpoint as the media threads' senders see it: one non-blocking send view per family over the
// endpoint's own sockets (no IPv6 view when the endpoint serves IPv4 only). The views keep the endpoint
// alive.
MediaSockets media_sockets_of(const SharedUdpSocket& endpoint);

// Binds a UDP socket, trying up to 12 times 250 ms apart while the address is in use; any other error
// is final. `retry_delay` is there for tests.
boost::asio::awaitable<std::expected<boost::asio::ip::udp::socket, StreamError>> bind_udp_with_retry(
    UdpEndpoint address, std::chrono::milliseconds retry_delay = std::chrono::milliseconds(250));

// Adds the second socket on the same port as `ipv4` for `second_address`, once, without retry. A failure
// appends "{label} ({error})" to `warnings` and gives an IPv4-only endpoint.
SharedUdpSocket add_companion_socket(boost::asio::ip::udp::socket ipv4, std::string_view label,
                                     std::vector<std::string>& warnings,
                                     const std::optional<IpAddress>& second_address);

// Binds one UDP socket (IPv6 sockets carry IPv6 only); shared by the two helpers above.
std::expected<boost::asio::ip::udp::socket, StreamError> bind_udp_once(const boost::asio::any_io_executor& executor,
                                                                       const UdpEndpoint& address);

}  // namespace quorblend::host
