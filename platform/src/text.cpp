/*
 * Converts between UTF-8 and UTF-16, checks and repairs malformed text, and trims Unicode white
 * space. decode_one alone decides what is valid UTF-8, and the functions that read UTF-8 go
 * through it, most of them by way of next_code_point. append_from_wide does the same job for
 * UTF-16, behind both the strict and the lossy conversions. Strict functions report bad input,
 * while lossy ones put U+FFFD in its place.
 */
#include "platform/text.hpp"

#include <cstdint>
#include <optional>

namespace quorblend::platform {
namespace {

// Decodes one UTF-8 sequence at `i`; refuses overlong forms, surrogates and values past U+10FFFF.
bool decode_one(std::string_view s, std::size_t& i, char32_t& out) {
  // `i` must be inside the text. On failure `i` and `out` stay untouched, so each caller chooses
  // how far to skip.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    ++i;
    return true;
  }
  int len = 0;
  char32_t cp = 0;
  // The smallest value that needs this length; anything lower is an overlong form. C0 AF decodes
  // to 0x2F, below 0x80, and is refused, while E2 82 AC gives 0x20AC, above 0x800, and passes.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + static_cast<std::size_t>(len) > s.size()) return false;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  out = cp;
  i += static_cast<std::size_t>(len);
  return true;
}

// The bytes at `i` that could still begin a valid sequence (at least 1): the lead and the continuation
// bytes that stay inside the ranges of well-formed UTF-8 after it.
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  // Narrowed for the second byte only, where it shuts out overlong forms (E0, F0), surrogates (ED)
  // and values past U+10FFFF (F4). A byte that can't lead a sequence leaves `need` at 0 and the
  // length at 1.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  }
  std::size_t len = 1;
  for (std::size_t k = 1; k <= need && i + k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
    len = k + 1;
  }
  return len;
}

}  // namespace

// Valid sequences are copied byte for byte. For E2 82 41 the maximal-subpart rule writes one
// U+FFFD and then "A"; the other rule moves one byte at a time and writes two before the "A".
std::string utf8_lossy(std::string_view bytes, Utf8Replacement rule) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t start = pos;
    char32_t cp = 0;
    if (decode_one(bytes, pos, cp)) {
      out.append(bytes.substr(start, pos - start));
      continue;
    }
    out.append("\xEF\xBF\xBD");
    pos = start + (rule == Utf8Replacement::kMaximalSubpart ? maximal_subpart(bytes, start) : 1);
  }
  return out;
}

// Does not check `cp`: the caller must not pass a surrogate or a value past U+10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `pos` must be inside the text. It moves on by at least one byte, so loops built on it end. A
// malformed byte and a real U+FFFD return the same value, but the first advances `pos` by 1 and
// the second by 3.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  char32_t cp = 0;
  if (!decode_one(s, pos, cp)) {
    ++pos;
    return kReplacementChar;
  }
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (!decode_one(s, i, cp)) return false;
  }
  return true;
}

// The returned length leaves out the terminator; read_registry_string adds 1 for it.
WideString to_wide_nul(std::string_view utf8) {
  WideString out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = next_code_point(utf8, i);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the top ten bits, 0x3D, give D83D and the low ten, 0x200, give
      // DE00.
      cp -= 0x10000;
      out += static_cast<WideChar>(0xD800 + (cp >> 10));
      out += static_cast<WideChar>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<WideChar>(cp);
    }
  }
  return out;
}

namespace {

// The one UTF-16 walk: a lone surrogate either refuses the text (its position is returned) or becomes
// U+FFFD.
std::optional<std::size_t> append_from_wide(std::string& out, WideStringView wide, bool lossy) {
  out.reserve(out.size() + wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const auto u = static_cast<std::uint16_t>(wide[i]);
    // Zero at the end of the text is no low surrogate, so a high surrogate in last place counts as
    // lone.
    const auto next = i + 1 < wide.size() ? static_cast<std::uint16_t>(wide[i + 1]) : 0;
    if (u >= 0xD800 && u <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (next - 0xDC00));
      // The low half was consumed together with the high one.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if (!lossy) return i;
      append_utf8(out, kReplacementChar);
    } else {
      append_utf8(out, u);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> from_wide(WideStringView wide) {
  std::string out;
  if (const auto at = append_from_wide(out, wide, false)) {
    // The position counts UTF-16 units from 0, and the text converted so far is dropped.
    return fail(ErrorKind::InvalidData, "sustituto UTF-16 suelto en la posición " + std::to_string(*at));
  }
  return out;
}

std::string from_wide_lossy(WideStringView wide) {
  std::string out;
  append_from_wide(out, wide, true);
  return out;
}

// Stops at the first NUL or at `capacity`, so a full buffer needs no terminator.
std::string from_wide_buffer_lossy(const WideChar* buffer, std::size_t capacity) {
  std::size_t n = 0;
  while (n < capacity && buffer[n] != 0) ++n;
  return from_wide_lossy(WideStringView(buffer, n));
}

Result<std::string> from_wide_nul(const WideChar* wide) {
  // Null reads as empty text, not as an error; any other pointer must lead to a NUL-terminated
  // string.
  if (wide == nullptr) return std::string();
  return from_wide(WideStringView(wide));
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
  std::size_t end = begin;
  // Decoding only runs forwards, so the end is found by noting the position after each character
  // that isn't white space: " a b " gives begin 1 and end 4. All-blank text gives an empty view. A
  // malformed byte counts as text and is kept.
  for (std::size_t pos = begin; pos < s.size();) {
    if (!is_unicode_whitespace(next_code_point(s, pos))) end = pos;
  }
  return s.substr(begin, end - begin);
}

}  // namespace quorblend::platform
