#pragma once
// Sending a list of media datagrams to one peer on the session's non-blocking sockets. A datagram the
// socket cannot take now is retried after about 200 µs, up to 50 times, then dropped; any other error
// drops it at once. Called from the video sender thread and the audio thread; never fails as a whole and
// logs nothing: callers count what was dropped.

#include <cstdint>
#include <span>

#include "stream_host/transport/media_socket.hpp"
#include "stream_host/transport/rs.hpp"

namespace quorblend::host {

inline constexpr int kSendRetries = 50;

struct SendTotals {
  std::uint64_t bytes_sent = 0;  // sum of the lengths the system reported
  std::uint64_t dropped = 0;     // datagrams given up
};

// IPv4 peers and IPv4-mapped IPv6 peers (::ffff:a.b.c.d) go out on the IPv4 socket (to a.b.c.d), other
// IPv6 peers on the IPv6 socket; without one every datagram of the call is dropped at once.
SendTotals send_datagrams_with_retry(const MediaSockets& sockets, const UdpEndpoint& peer,
                                     std::span<const ConstByteSpan> datagrams);

}  // namespace quorblend::host
