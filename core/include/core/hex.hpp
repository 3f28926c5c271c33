#pragma once
// Hexadecimal texts and the short certificate fingerprint that names clients in logs and comparisons.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quorblend::host {

// Two upper-case digits per byte, high nibble first, no separator.
std::string encode_hex_upper(std::span<const std::uint8_t> bytes);

// The one hexadecimal decoder of the host: white space trimmed at both ends, then pairs of 0-9, a-f,
// A-F. An odd length or any other character gives nothing; the empty text gives no bytes.
std::optional<platform::Bytes> hex_to_bytes(std::string_view text);

// SHA-256 of the bytes, its first 8 bytes as 16 upper-case hexadecimal digits.
std::string short_fingerprint(std::span<const std::uint8_t> bytes);

// The system clock as whole Unix seconds; 0 before 1970.
std::uint64_t unix_now_secs();

}  // namespace quorblend::host
