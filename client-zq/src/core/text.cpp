/*
 * Decodes UTF-8 one code point at a time and builds the text helpers on that step. valid_sequence
 * judges one sequence, next_code_point turns a refusal into U+FFFD and a one-byte advance, and
 * trimming, cutting, stripping and JSON quoting walk the text with it, so malformed bytes do not
 * stop their loops. No state is kept between calls. trim returns a view into the caller's text,
 * which must outlive it.
 */
#include "zq/text.hpp"

#include <cstdint>

namespace quorblend::zq {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One valid sequence at `pos`: its length, or 0. Refuses overlong forms, surrogates and values past
// U+10FFFF, as a strict decoder must.
std::size_t valid_sequence(std::string_view s, std::size_t pos, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest value that needs this many bytes, so C0 80, which decodes to 0, fails
    // the cp < min test below. E2 82 AC goes 0x2, 0x82, 0x20AC and passes, since 0x20AC is at
    // least 0x800.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[pos + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t len = valid_sequence(s, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

// Needs pos < s.size(). It moves pos on by at least one byte, so a loop up to size() ends. A
// genuine U+FFFD moves it by three bytes, which is how json_quote tells it from a malformed byte.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  char32_t cp = 0;
  const std::size_t len = valid_sequence(s, pos, cp);
  if (len == 0) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return cp;
}

bool is_unicode_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_unicode_whitespace(next_code_point(s, next))) break;
    begin = next;
  }
  // end follows the last character that is not whitespace, so inner spaces stay. Text of nothing
  // but whitespace leaves end equal to begin and gives an empty view.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    if (!is_unicode_whitespace(next_code_point(s, pos))) end = pos;
  }
  return s.substr(begin, end - begin);
}

bool is_control_char(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::string take_chars(std::string_view s, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < s.size(); ++n) next_code_point(s, pos);
  return std::string(s.substr(0, pos));
}

// Only kept characters count towards max_chars; dropped control characters use up none of it. A
// malformed byte counts as one character and is copied unchanged.
std::string strip_control_chars(std::string_view s, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < s.size() && kept < max_chars;) {
    const std::size_t start = pos;
    if (is_control_char(next_code_point(s, pos))) continue;
    out.append(s.substr(start, pos - start));
    ++kept;
  }
  return out;
}

std::string json_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(s, pos);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (cp < 0x20) {
          out += "\\u00";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else if (cp == kReplacement && pos - start == 1) {
          // A byte that is no UTF-8 would make the whole reply unreadable to the page.
          out += "\xEF\xBF\xBD";
        } else {
          out.append(s.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

// Bytes from 0x80 up lie outside 'A' to 'Z', so multi-byte UTF-8 sequences pass through intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quorblend::zq
