#include "platform/text.hpp"
#include "core/hex.hpp"

#include <openssl/evp.h>

#include "platform/clock.hpp"
#include "core/text.hpp"

namespace quorblend::host {
namespace {

}  // namespace

std::string encode_hex_upper(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::optional<platform::Bytes> hex_to_bytes(std::string_view text) {
  const std::string_view digits = trim_unicode(text);
  if (digits.size() % 2 != 0) return std::nullopt;
  platform::Bytes out;
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = platform::hex_digit(digits[i]);
    const int lo = platform::hex_digit(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::string short_fingerprint(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // SHA-256 of a buffer in memory fails only when the library cannot allocate; the name is for logs
  // and comparisons, so zeros then stand in rather than an error every caller would have to carry.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1 ||
      digest_len < 8) {
    return std::string(16, '0');
  }
  return encode_hex_upper(std::span<const std::uint8_t>(digest, 8));
}

std::uint64_t unix_now_secs() {
  const std::uint64_t ft = platform::utc_now_filetime();
  if (ft < platform::kFiletimeUnixEpoch) return 0;
  return (ft - platform::kFiletimeUnixEpoch) / 10'000'000ULL;
}

}  // namespace quorblend::host
