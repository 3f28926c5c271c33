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
  for (const ConstByteSpan datagram : datagrams) {
    for (int retries = 0;; ++retries) {
      const auto sent = socket->try_send_to(datagram, destination);
      if (sent) {
        totals.bytes_sent += *sent;
        break;
      }
      if (sent.error().kind != SendErrorKind::WouldBlock || retries == kSendRetries) {
        totals.dropped += 1;
        break;
      }
      pause_before_send_retry();
    }
  }
  return totals;
}

}  // namespace quorblend::host
