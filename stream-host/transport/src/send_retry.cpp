#include "stream_host/transport/send_retry.hpp"

#include "stream_host/transport/media_timing.hpp"

namespace quorblend::host {

SendTotals send_datagrams_with_retry(const MediaSockets& sockets, const UdpEndpoint& peer,
                                     std::span<const ConstByteSpan> datagrams) {
  SendTotals totals;
  MediaSocket* socket = nullptr;
  UdpEndpoint destination = peer;
  if (peer.address().is_v4()) {
    socket = sockets.v4.get();
  } else if (const auto v6 = peer.address().to_v6(); v6.is_v4_mapped()) {
    socket = sockets.v4.get();
    destination = UdpEndpoint(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6), peer.port());
  } else {
    socket = sockets.v6.get();
  }
  if (socket == nullptr) {
    // kNoIpv6SocketText: not a would-block, so nothing is retried.
    totals.dropped = datagrams.size();
    return totals;
  }
  // The socket takes as long a run from the front as it can in one go; the datagram it stopped at is
  // retried or dropped by itself, and the rest goes on in the next run.
  std::size_t next = 0;
  int retries = 0;
  while (next < datagrams.size()) {
    const BatchSent sent = socket->try_send_many(datagrams.subspan(next), destination);
    totals.bytes_sent += sent.bytes;
    if (sent.datagrams > 0) {
      next += sent.datagrams;
      retries = 0;
    }
    if (next == datagrams.size()) break;
    if (!sent.error) {
      if (sent.datagrams > 0) continue;
      // Neither progress nor a reason: dropped rather than looped on.
    } else if (sent.error->kind == SendErrorKind::WouldBlock && retries < kSendRetries) {
      pause_before_send_retry();
      retries += 1;
      continue;
    }
    totals.dropped += 1;
    next += 1;
    retries = 0;
  }
  return totals;
}

}  // namespace quorblend::host
