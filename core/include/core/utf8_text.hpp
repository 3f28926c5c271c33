#pragma once
// UTF-8 helpers of the host's text handling: lossy decoding and Unicode white space.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text.hpp"
#include "core/text.hpp"  // is_valid_utf8

namespace quorblend::host {

// Trims Unicode White_Space at both ends of a UTF-8 text (a slice of it).
std::string_view trim_white_space(std::string_view text);

// The code point of a UTF-8 text that ends just before `end`, walking back over continuation bytes, and
// its length in `len`; U+FFFD of length 1 where no valid sequence ends there.
char32_t code_point_before(std::string_view text, std::size_t end, std::size_t& len);

// Bytes read as UTF-8, each invalid sequence (its maximal subpart) replaced by U+FFFD.
inline std::string utf8_lossy(std::string_view bytes) {
  return platform::utf8_lossy(bytes, platform::Utf8Replacement::kMaximalSubpart);
}


}  // namespace quorblend::host
