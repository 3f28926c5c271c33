// The ENet control host fed arbitrary datagrams: first a handshake so the connected-state paths are
// reached, then the input split into datagrams at 0xFE 0xFE markers, with ticks between them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stream_host/transport/enet_host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorblend::host;
  using namespace std::chrono_literals;
  const UdpEndpoint peer(boost::asio::ip::make_address("127.0.0.1"), 5000);
  Instant now = 1000s;
  EnetHost host{std::nullopt, new_enet_peer(0, now), {}, {}};
  if (size > 0 && (data[0] & 1)) {
    // CONNECT with data 0, then the acknowledgement of the VERIFY_CONNECT.
    std::vector<std::uint8_t> connect = {0x8F, 0xFF, 0, 0, 0x82, 0xFF, 0, 1, 0, 0};
    connect.resize(4 + 48, 0);
    handle_datagram(host, connect, peer, now);
    const std::uint8_t ack[] = {0x80, 0x00, 0, 0, 0x01, 0xFF, 0, 0, 0, 1, 0, 0};
    handle_datagram(host, ack, peer, now);
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 <= size; ++i) {
    const bool cut = i + 1 < size && data[i] == 0xFE && data[i + 1] == 0xFE;
    if (cut || i + 1 == size) {
      const std::size_t end = cut ? i : size;
      handle_datagram(host, std::span(data + start, end - start), peer, now);
      now += std::chrono::milliseconds(data[start % size] % 97);
      service_tick(host, now);
      host.outgoing.clear();
      host.events.clear();
      start = end + 2;
      i = end + 1;
    }
  }
  return 0;
}
