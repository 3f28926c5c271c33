// The control receive path: open (plain, or sealed under a fixed key) and decode.
#include <cstddef>
#include <cstdint>
#include <span>

#include "stream_host/transport/control_cipher.hpp"
#include "stream_host/session/control_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorblend::host;
  static ControlCipher cipher = make_control_cipher(ControlKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  const std::span<const std::uint8_t> packet(data, size);
  (void)decode_client_message(packet);
  if (auto opened = open_control_packet(&cipher, packet)) (void)decode_client_message(*opened);
  // Sealing what came in must open again.
  const auto sealed = seal_as_client(cipher, static_cast<std::uint32_t>(size) + 0x10000000u, packet);
  auto fresh = make_control_cipher(cipher.key);
  if (!open_control_packet(&fresh, sealed)) __builtin_trap();
  return 0;
}
