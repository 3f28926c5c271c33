#include "core/utf8_text.hpp"

#include <cstdint>

namespace quorblend::host {
namespace {

// The code point at `pos` of a text, or U+FFFD for a byte that starts no valid sequence (which then
// counts as one byte). Used where the text may hold anything (the fuzzer hands us raw bytes).
char32_t code_point_at(std::string_view s, std::size_t pos, std::size_t& len) {
  std::size_t next = pos;
  const char32_t cp = platform::next_code_point(s, next);
  len = next - pos;
  return cp;
}

}  // namespace

char32_t code_point_before(std::string_view s, std::size_t end, std::size_t& len) {
  std::size_t start = end - 1;
  std::size_t back = 0;
  while (start > 0 && back < 3 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) {
    --start;
    ++back;
  }
  std::size_t got = 0;
  const char32_t cp = code_point_at(s, start, got);
  if (start + got != end) {
    len = 1;
    return 0xFFFD;
  }
  len = got;
  return cp;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!platform::is_unicode_whitespace(code_point_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t len = 0;
    if (!platform::is_unicode_whitespace(code_point_before(text, end, len))) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quorblend::host
