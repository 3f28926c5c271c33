#pragma once
// A run of datagrams to one address in as few system calls as this system allows, on a non-blocking
// UDP socket: Linux sends several messages per call (sendmmsg) and has the kernel cut a run of
// equal-size datagrams out of one message (UDP_SEGMENT); Windows does the latter with WSASendMsg and
// UDP_SEND_MSG_SIZE, and sends one datagram at a time where that is refused. Each system's version
// lives in its own source file.

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <span>

#include "stream_host/transport/media_socket.hpp"

namespace quorblend::host::detail {

using DatagramList = std::span<const std::span<const std::uint8_t>>;

// Never blocks; stops at the first datagram the socket does not take.
BatchSent send_udp_batch(boost::asio::ip::udp::socket& socket, UdpBatchPath& path, DatagramList datagrams,
                         const UdpEndpoint& to);

// The longest run of equal-size datagrams from the front of `datagrams` that one segmented message
// may carry: at most `max_segments` and at most `max_bytes` in all. Shared by both systems.
std::size_t equal_size_run(DatagramList datagrams, std::size_t max_segments, std::size_t max_bytes);

}  // namespace quorblend::host::detail
