// The control receive path per packet: open (AES-GCM decrypt-and-verify), replay window, decode and
// dispatch into the session; and the same behind the ENet layer, from datagram to dispatch.
#include <benchmark/benchmark.h>

#include "stream_host/session/session_state.hpp"
#include "core/wire.hpp"

namespace {

using namespace quorblend::host;

// Packets are sealed before timing starts and reused in a ring; 4096 also keeps the 16-bit
// sequence numbers below, 1 to 4096, from wrapping.
constexpr std::size_t kPackets = 4096;
// Both the client's sealing cipher and the session's opening cipher are made from this key; if
// they differed, packets would be refused.
const ControlKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// An input message as a mouse move would be: BE length, then a small event.
std::vector<std::uint8_t> input_message() {
  std::vector<std::uint8_t> payload;
  // The length counts only the 18 event bytes that follow, so the payload is 4 + 18 = 22 bytes.
  wire::put_be32(payload, 18);
  for (int i = 0; i < 18; ++i) payload.push_back(static_cast<std::uint8_t>(i));
  return build_control_message(control_type::kInput, payload);
}

std::vector<std::vector<std::uint8_t>> sealed_packets() {
  auto client = make_control_cipher(kKey);
  const auto message = input_message();
  std::vector<std::vector<std::uint8_t>> out;
  // The same message is sealed under sequence numbers 0 to 4095, so the packets must be handled in
  // this order.
  for (std::uint32_t i = 0; i < kPackets; ++i) out.push_back(seal_as_client(client, i, message));
  return out;
}

void BM_ControlPacketOpenDecodeDispatch(benchmark::State& state) {
  const auto packets = sealed_packets();
  SessionState s;
  s.cipher = make_control_cipher(kKey);
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == kPackets) {
      state.PauseTiming();
      // The next pass starts again at sequence 0, which the replay window would otherwise have
      // already seen.
      s.cipher->window_started = false;
      i = 0;
      state.ResumeTiming();
    }
    handle_control_packet(s, packets[i++], Instant{});
  }
  // A refused packet would skip the decoding and dispatch being timed, so the run is reported as
  // an error.
  if (s.bad_packets || s.replayed_packets) state.SkipWithError("packets refused");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packets[0].size()));
}
BENCHMARK(BM_ControlPacketOpenDecodeDispatch);

void BM_ControlDatagramToDispatch(benchmark::State& state) {
  const auto packets = sealed_packets();
  // Each packet as the client's reliable send on channel 0, sequence numbers in order.
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::size_t k = 0; k < kPackets; ++k) {
    std::vector<std::uint8_t> d;
    wire::put_be16(d, 0x8000);
    wire::put_be16(d, 0);
    d.push_back(0x86);
    d.push_back(0);
    // ENet sequence numbers start at 1 here, so packet 0 travels as 1 and packet 4095 as 4096.
    wire::put_be16(d, static_cast<std::uint16_t>(k + 1));
    wire::put_be16(d, static_cast<std::uint16_t>(packets[k].size()));
    d.insert(d.end(), packets[k].begin(), packets[k].end());
    datagrams.push_back(std::move(d));
  }
  const UdpEndpoint peer(boost::asio::ip::make_address("127.0.0.1"), 5000);
  SessionState s;
  s.cipher = make_control_cipher(kKey);
  const Instant now{std::chrono::seconds(100)};
  // Replaces the whole ENet host with a peer marked connected by hand, with no handshake, and
  // restarts the replay window with it: a new pass repeats both kinds of sequence number.
  auto fresh = [&] {
    s.enet = EnetHost{peer, new_enet_peer(1, now), {}, {}};
    s.enet.peer.state = EnetState::Connected;
    s.cipher->window_started = false;
  };
  // Needs the cipher set above, since it writes through it.
  fresh();
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == kPackets) {
      state.PauseTiming();
      fresh();
      i = 0;
      state.ResumeTiming();
    }
    handle_datagram(s.enet, datagrams[i++], peer, now);
    for (auto& e : s.enet.events) {
      if (auto* r = std::get_if<enet_event::Received>(&e)) handle_control_packet(s, r->data, now);
    }
    // Events left here would be dispatched again on the next iteration and count as replays;
    // uncleared outgoing data would pile up.
    s.enet.events.clear();
    s.enet.outgoing.clear();
  }
  if (s.bad_packets || s.replayed_packets) state.SkipWithError("packets refused");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ControlDatagramToDispatch);

}  // namespace

BENCHMARK_MAIN();
