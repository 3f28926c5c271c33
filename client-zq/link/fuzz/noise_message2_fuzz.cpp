// The initiator reading an arbitrary second handshake message (what a hostile phone server sends).
#include <array>

#include "zq/link/noise.hpp"

using namespace quorblend::zq::link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Key32 kStatic = [] {
    Key32 k{};
    k.fill(0x42);
    return k;
  }();
  const bool psk = size > 0 && (data[0] & 1) != 0;
  auto hs = NoiseHandshake::create({psk ? kNoiseXXpsk3 : kNoiseXX, NoiseRole::Initiator, kStatic, {},
                                    psk ? std::optional<Key32>(kStatic) : std::nullopt});
  if (!hs) return 0;
  std::array<std::uint8_t, 1024> buf{}, payload{};
  if (!hs->write_message({}, buf)) return 0;
  (void)hs->read_message(std::span(data, size), payload);
  return 0;
}
