#pragma once
// The send side of the session's media sockets, as the media threads see it: a non-blocking try-send of
// one datagram, and of a run of datagrams to one address in as few system calls as the system allows.
// The session's dual-family UDP endpoint implements it; AsioMediaSocket is a plain non-blocking UDP
// socket behind the same interface. Both are called from the video sender and the audio thread,
// possibly at the same time, while the session receives on the same socket.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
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

// The class of a system error code as the senders see it: would-block (EAGAIN, ENOBUFS and their
// Windows twins), a family the socket cannot reach, or anything else.
SendError send_error_of(const boost::system::error_code& ec);

// What one batched send did: the first `datagrams` of the list went out, `bytes` in all (the lengths the
// system reported); when that is not the whole list, `error` says why the next one did not.
struct BatchSent {
  std::size_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::optional<SendError> error;
};

class MediaSocket {
 public:
  virtual ~MediaSocket() = default;
  // Never blocks. Bytes sent, or why not.
  virtual std::expected<std::size_t, SendError> try_send_to(std::span<const std::uint8_t> datagram,
                                                            const UdpEndpoint& to) = 0;
  // The datagrams in order, to one address; stops at the first one the socket does not take. Never
  // blocks. This one sends them one at a time with try_send_to; the system sockets batch them.
  virtual BatchSent try_send_many(std::span<const std::span<const std::uint8_t>> datagrams, const UdpEndpoint& to);
};

// How a system socket's batched sends went, for tests and benchmarks: system calls made, and the
// messages among them that the system cut into equal datagrams itself (UDP segmentation offload).
struct UdpBatchCounters {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> segmented_messages{0};
  std::atomic<std::uint64_t> datagrams{0};
};

// Per socket: whether the system cuts a message into datagrams for us. Probed once, on the first batch;
// a refusal at send time turns it off for the socket's life.
struct UdpBatchPath {
  enum : int { Unknown, Segmenting, Plain };
  std::atomic<int> offload{Unknown};
  UdpBatchCounters counters;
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
  BatchSent try_send_many(std::span<const std::span<const std::uint8_t>> datagrams, const UdpEndpoint& to) override;
  boost::asio::ip::udp::socket& socket() { return socket_; }
  const UdpBatchCounters& batch_counters() const { return path_.counters; }

 private:
  boost::asio::ip::udp::socket socket_;
  UdpBatchPath path_;
};

}  // namespace quorblend::host
