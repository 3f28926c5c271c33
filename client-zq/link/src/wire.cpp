#include "zq/link/wire.hpp"

#include "platform/text.hpp"

namespace quorblend::zq::link {

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return platform::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  std::size_t cut = max_bytes;
  // Step back over continuation bytes so that the cut falls before the character they belong to.
  while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace quorblend::zq::link
