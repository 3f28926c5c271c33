/*
 * Treats an IPv4 socket and an optional IPv6 socket on the same port as one UDP endpoint. Sends
 * pick the socket by the destination's family, and receives wait on both and take one datagram per
 * call. The blocking send path waits for room, while the media views built on the same sockets
 * report a full buffer at once. Binding helpers create the sockets, and failing to get the second
 * one costs a warning, not the endpoint.
 */
#include "stream_host/transport/dual_udp.hpp"
#include "udp_batch.hpp"

#include <chrono>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace quorblend::host {

namespace asio = boost::asio;
using asio::ip::udp;

DualUdpSocket::DualUdpSocket(udp::socket ipv4, std::optional<udp::socket> ipv6)
    : ipv4_(std::move(ipv4)), ipv6_(std::move(ipv6)) {
  // Receives are done as readiness wait plus a non-blocking read, so a cancelled wait never eats a
  // datagram; senders on other threads wait for writability themselves.
  boost::system::error_code ec;
  ipv4_.non_blocking(true, ec);
  if (ipv6_) ipv6_->non_blocking(true, ec);
}

// The IPv4 socket answers for both, as add_companion_socket binds the second one to the same port.
std::expected<std::uint16_t, StreamError> DualUdpSocket::local_port() const {
  boost::system::error_code ec;
  const auto ep = ipv4_.local_endpoint(ec);
  if (ec) return std::unexpected(stream_error(StreamErrorKind::Io, ec));
  return ep.port();
}

namespace {

// Blocks the calling thread while the send buffer is full. Another sender may take the freed room
// first, so it tries again, up to 64 times, and then reports would_block as an Io error.
std::expected<std::size_t, StreamError> send_on(udp::socket& socket, const UdpEndpoint& to,
                                                std::span<const std::uint8_t> datagram) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    boost::system::error_code ec;
    const std::size_t n = socket.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
    if (!ec) return n;
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      return std::unexpected(stream_error(StreamErrorKind::Io, ec));
    }
    // This is the synchronous wait, so it holds up the thread and not just a coroutine.
    socket.wait(udp::socket::wait_write, ec);
    if (ec) return std::unexpected(stream_error(StreamErrorKind::Io, ec));
  }
  return std::unexpected(stream_error(StreamErrorKind::Io, boost::system::error_code(asio::error::would_block)));
}

}  // namespace

std::expected<std::size_t, StreamError> DualUdpSocket::send_to_any_family(const UdpEndpoint& destination,
                                                                          std::span<const std::uint8_t> datagram) {
  const auto& ip = destination.address();
  // IPv4 has to leave here, because to_v6 throws for an IPv4 address.
  if (ip.is_v4()) return send_on(ipv4_, destination, datagram);
  const auto v6 = ip.to_v6();
  // An IPv6 address that wraps an IPv4 one goes out through the IPv4 socket in its plain form; a
  // v6-only socket, as bind_udp_once makes them, cannot reach it.
  if (v6.is_v4_mapped()) {
    return send_on(ipv4_, UdpEndpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), destination.port()),
                   datagram);
  }
  if (!ipv6_) {
    return std::unexpected(StreamError{StreamErrorKind::NoIpv6, boost::system::errc::make_error_code(boost::system::errc::address_not_available),
                                       std::string(kNoIpv6Text)});
  }
  return send_on(*ipv6_, destination, datagram);
}

// An empty optional means there is nothing to hand over and the caller should wait again; a filled
// one holds a datagram or a real error. The last field of ReceivedDatagram is true when the
// datagram did not fit.
std::optional<std::expected<ReceivedDatagram, StreamError>> DualUdpSocket::try_receive(
    udp::socket& socket, std::span<std::uint8_t> buffer) {
  boost::system::error_code ec;
  UdpEndpoint sender;
#ifdef _WIN32
  const std::size_t n = socket.receive_from(asio::buffer(buffer.data(), buffer.size()), sender, 0, ec);
  if (ec == asio::error::message_size) return ReceivedDatagram{buffer.size(), sender, true};
  // An ICMP port-unreachable for an earlier send shows up here on Windows; it says nothing about the
  // next datagram.
  if (ec == asio::error::connection_reset) return std::nullopt;
#else
  // MSG_TRUNC makes Linux report the real length, so a datagram longer than the buffer is seen as such
  // instead of arriving cut short.
  const std::size_t n = socket.receive_from(asio::buffer(buffer.data(), buffer.size()), sender, MSG_TRUNC, ec);
#endif
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
  if (ec) return std::unexpected(stream_error(StreamErrorKind::Io, ec));
  // With a 1500-byte buffer and a 2000-byte datagram, n is 2000, and the caller gets size 1500
  // with the flag set, so the size never exceeds the buffer.
  if (n > buffer.size()) return ReceivedDatagram{buffer.size(), sender, true};
  return ReceivedDatagram{n, sender, false};
}

// The buffer is only a view, so its storage must live until the coroutine finishes.
asio::awaitable<std::expected<ReceivedDatagram, StreamError>> DualUdpSocket::recv_from_both(
    std::span<std::uint8_t> buffer) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    boost::system::error_code ec;
    if (!ipv6_) {
      co_await ipv4_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(stream_error(StreamErrorKind::Io, ec));
      if (auto got = try_receive(ipv4_, buffer)) co_return std::move(*got);
      // Readiness is only a hint: the read may still find nothing, and then the wait starts over.
      continue;
    }
    // The first wait to succeed cancels the other. Which one it was does not matter, because both
    // sockets are tried below.
    auto ready = co_await (ipv4_.async_wait(udp::socket::wait_read, asio::use_awaitable) ||
                           ipv6_->async_wait(udp::socket::wait_read, asio::use_awaitable));
    (void)ready;
    // xorshift: a cheap coin for the order in which the two sockets are read.
    poll_seed_ ^= poll_seed_ << 13;
    poll_seed_ ^= poll_seed_ >> 17;
    // The seed must not be zero: xorshift maps zero to zero, and the order would then never
    // change.
    poll_seed_ ^= poll_seed_ << 5;
    udp::socket* order[2] = {&ipv4_, &*ipv6_};
    // One call returns one datagram, so with a fixed order a busy first socket could keep the
    // other from being read.
    if (poll_seed_ & 1) std::swap(order[0], order[1]);
    for (udp::socket* s : order) {
      if (auto got = try_receive(*s, buffer)) co_return std::move(*got);
    }
  }
}

// Best effort: an error from either socket is dropped and the caller is not told.
void DualUdpSocket::set_send_buffer(int bytes) {
  boost::system::error_code ec;
  ipv4_.set_option(asio::socket_base::send_buffer_size(bytes), ec);
  if (ipv6_) ipv6_->set_option(asio::socket_base::send_buffer_size(bytes), ec);
}

// Makes a single attempt. Failures to open or to bind come back as Bind errors, and the socket
// closes itself on the way out.
std::expected<udp::socket, StreamError> bind_udp_once(const asio::any_io_executor& executor,
                                                      const UdpEndpoint& address) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(address.protocol(), ec);
  if (ec) return std::unexpected(stream_error(StreamErrorKind::Bind, ec));
  if (address.address().is_v6()) {
    // Linux makes IPv6 sockets dual-stack by default; the IPv4 socket of the same port already takes the
    // IPv4 traffic, and Windows behaves this way anyway.
    socket.set_option(asio::ip::v6_only(true), ec);
  }
  // Binding comes after the v6-only option, which cannot be changed on a bound socket; without it
  // the IPv6 bind could clash with the IPv4 socket on the same port.
  socket.bind(address, ec);
  if (ec) return std::unexpected(stream_error(StreamErrorKind::Bind, ec));
  return socket;
}

// Tries up to 12 times and sleeps retry_delay after each failed try, so 500 ms means about 6
// seconds before the last error is returned. The address is taken by value because the coroutine
// still needs it after it suspends.
asio::awaitable<std::expected<udp::socket, StreamError>> bind_udp_with_retry(UdpEndpoint address,
                                                                             std::chrono::milliseconds retry_delay) {
  auto executor = co_await asio::this_coro::executor;
  StreamError last;
  for (int attempt = 0; attempt < 12; ++attempt) {
    auto bound = bind_udp_once(executor, address);
    if (bound) co_return std::move(*bound);
    // Only a port in use can free itself with time; other errors go back at once.
    if (bound.error().code != asio::error::address_in_use) co_return std::unexpected(bound.error());
    last = bound.error();
    asio::steady_timer timer(executor, retry_delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return std::unexpected(last);
}

namespace {

// One family's socket of an endpoint behind the media senders' interface.
class FamilySocketView final : public MediaSocket {
 public:
  FamilySocketView(SharedUdpSocket owner, udp::socket* socket) : owner_(std::move(owner)), socket_(socket) {}

  // Unlike send_on, this neither waits nor retries: a full send buffer comes back as an error, and
  // the caller decides what to do with the datagram.
  std::expected<std::size_t, SendError> try_send_to(std::span<const std::uint8_t> datagram,
                                                    const UdpEndpoint& to) override {
    boost::system::error_code ec;
    // The endpoint's sockets are non-blocking, so this never waits.
    const std::size_t n = socket_->send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
    if (!ec) return n;
    return std::unexpected(send_error_of(ec));
  }

  BatchSent try_send_many(std::span<const std::span<const std::uint8_t>> datagrams, const UdpEndpoint& to) override {
    return detail::send_udp_batch(*socket_, path_, datagrams, to);
  }

 private:
  // Keeps the endpoint alive for as long as the view exists, since socket_ points into it.
  SharedUdpSocket owner_;
  udp::socket* socket_;
  // Each view has its own, so the IPv4 and IPv6 sockets do not share one.
  UdpBatchPath path_;
};

}  // namespace

// Each view holds its own reference to the endpoint, so the result may outlive the caller's
// pointer. Without an IPv6 socket, v6 is left unset.
MediaSockets media_sockets_of(const SharedUdpSocket& endpoint) {
  MediaSockets out;
  out.v4 = std::make_shared<FamilySocketView>(endpoint, &endpoint->ipv4());
  if (endpoint->ipv6()) out.v6 = std::make_shared<FamilySocketView>(endpoint, endpoint->ipv6());
  return out;
}

// Always returns a working endpoint for the given IPv4 socket, which must already be bound. The
// second address should be IPv6, because its socket takes the IPv6 place in DualUdpSocket.
SharedUdpSocket add_companion_socket(udp::socket ipv4, std::string_view label, std::vector<std::string>& warnings,
                                     const std::optional<IpAddress>& second_address) {
  if (!second_address) return std::make_shared<DualUdpSocket>(std::move(ipv4));
  boost::system::error_code ec;
  // The port is read back from the socket, so the companion gets the same one even if the system
  // chose it.
  const auto local = ipv4.local_endpoint(ec);
  if (ec) {
    warnings.push_back(std::string(label) + " (" + ec.message() + ")");
    return std::make_shared<DualUdpSocket>(std::move(ipv4));
  }
  // This must come before ipv4 is moved away, as it still uses its executor.
  auto second = bind_udp_once(ipv4.get_executor(), UdpEndpoint(*second_address, local.port()));
  if (!second) {
    warnings.push_back(std::string(label) + " (" + second.error().text() + ")");
    return std::make_shared<DualUdpSocket>(std::move(ipv4));
  }
  return std::make_shared<DualUdpSocket>(std::move(ipv4), std::move(*second));
}

}  // namespace quorblend::host
