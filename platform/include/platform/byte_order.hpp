/*
 * Writes and reads fixed-width integers at an offset in a byte span, one byte at a time by
 * shifting. The result therefore depends neither on the machine's own byte order nor on how the
 * offset is aligned.
 */
#pragma once
// Explicit big- and little-endian writers and readers for the wire formats. Callers check every
// length before they call these; nothing here is bounds-checked beyond the span's own size.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorblend::platform {

inline void put_be16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put_be32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t v) {
  // The shifts run 24, 16, 8, 0, so 0x11223344 is stored as 11 22 33 44.
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void put_le16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_le32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_le64(std::span<std::uint8_t> out, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint16_t get_be16(std::span<const std::uint8_t> in, std::size_t at) {
  // Bytes promote to int before the shift, so the high byte isn't lost: 12 34 gives 0x1234.
  return static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
}
inline std::uint32_t get_be32(std::span<const std::uint8_t> in, std::size_t at) {
  // Each byte is widened first; as an int, a top byte of 0x80 or more shifted by 24 would run into
  // the sign bit.
  return (std::uint32_t{in[at]} << 24) | (std::uint32_t{in[at + 1]} << 16) | (std::uint32_t{in[at + 2]} << 8) |
         std::uint32_t{in[at + 3]};
}
inline std::uint16_t get_le16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}
inline std::uint32_t get_le32(std::span<const std::uint8_t> in, std::size_t at) {
  return std::uint32_t{in[at]} | (std::uint32_t{in[at + 1]} << 8) | (std::uint32_t{in[at + 2]} << 16) |
         (std::uint32_t{in[at + 3]} << 24);
}
inline std::uint64_t get_le64(std::span<const std::uint8_t> in, std::size_t at) {
  std::uint64_t v = 0;
  // The shifts reach 56, so each byte must be 64 bits wide before it moves.
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{in[at + i]} << (8 * i);
  return v;
}

}  // namespace quorblend::platform
