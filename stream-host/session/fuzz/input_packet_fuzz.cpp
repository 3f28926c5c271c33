// A control message as it stands after decryption, through the session's control handling: the first
// byte picks an input magic (or leaves the message as the fuzzer wrote it), the rest is its payload, so
// every input kind is reached.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stream_host/session/control_messages.hpp"
#include "stream_host/session/session_state.hpp"
#include "core/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorblend::host;
  static constexpr std::array<std::uint32_t, 19> kMagics = {
      3, 4, 5, 7, 8, 9, 10, 12, 23, 0x55000001, 0x55000002, 0x55000003, 0x55000004,
      0x55000005, 0x55000006, 0x55000007, 0, 0x55000008, 0xFFFFFFFF};
  if (size == 0 || size > 0xFFF0) return 0;
  const std::span<const std::uint8_t> bytes(data, size);
  SessionState s;
  auto [relay_tx, relay_rx] = make_channel<InputEvent>();
  auto [pads_tx, pads_rx] = make_channel<PadEvent>();
  s.input_relay = std::move(relay_tx);
  s.pads = std::move(pads_tx);
  s.packet_reliable = (bytes[0] & 0x80) != 0;
  const std::size_t pick = bytes[0] & 0x7F;
  const auto rest = bytes.subspan(1);
  if (pick < kMagics.size()) {
    std::vector<std::uint8_t> payload;
    quorblend::host::wire::put_be32(payload, static_cast<std::uint32_t>(4 + rest.size()));
    quorblend::host::wire::put_le32(payload, kMagics[pick]);
    payload.insert(payload.end(), rest.begin(), rest.end());
    handle_control_packet(s, build_control_message(control_type::kInput, payload), std::chrono::seconds(1));
  } else {
    handle_control_packet(s, rest, std::chrono::seconds(1));
  }
  // A second packet on the same state: held keys, contacts and pads carry over between packets.
  handle_control_packet(s, rest, std::chrono::seconds(2));
  while (relay_rx.try_receive()) {
  }
  while (pads_rx.try_receive()) {
  }
  return 0;
}
