#include "zq/link/wire.hpp"

namespace quorblend::zq::link {
namespace {

// Length of the well-formed UTF-8 sequence starting at `at`, or 0 when the bytes there are ill-formed;
// `valid_prefix` then tells how many bytes form the maximal subpart that the replacement covers.
std::size_t sequence_length(std::span<const std::uint8_t> b, std::size_t at, std::size_t& valid_prefix) {
  const std::uint8_t lead = b[at];
  valid_prefix = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (at + i >= b.size()) return 0;
    const std::uint8_t c = b[at + i];
    const std::uint8_t min = i == 1 ? lo : 0x80;
    const std::uint8_t max = i == 1 ? hi : 0xBF;
    if (c < min || c > max) return 0;
    valid_prefix = i + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t n = sequence_length(bytes, at, prefix);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  std::size_t cut = max_bytes;
  // Step back over continuation bytes so that the cut falls before the character they belong to.
  while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace quorblend::zq::link
