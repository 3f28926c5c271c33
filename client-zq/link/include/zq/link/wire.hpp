#pragma once
// Byte order helpers of the phone link. Link frames and records are little-endian; only the two-byte
// length in front of every Noise message is big-endian. Callers check lengths before they read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/text.hpp"

namespace quorblend::zq::link {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

template <class T>
  requires std::is_unsigned_v<T>
T load_le(std::span<const std::uint8_t> bytes, std::size_t at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes[at + i]) << (8 * i));
  return value;
}

template <class T>
  requires std::is_unsigned_v<T>
void store_le(std::span<std::uint8_t> bytes, std::size_t at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::int16_t load_i16_le(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::int16_t>(load_le<std::uint16_t>(bytes, at));
}

inline std::uint16_t load_u16_be(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

inline void store_u16_be(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
inline bool is_valid_utf8(std::string_view text) { return is_valid_utf8(as_bytes(text)); }

// The longest prefix of at most `max_bytes` bytes that does not end inside a UTF-8 character.
std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes);

// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD (maximal subparts, as Unicode
// recommends).
inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return platform::utf8_lossy({reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                              platform::Utf8Replacement::kMaximalSubpart);
}

}  // namespace quorblend::zq::link
