/*
 * Filters, cuts, quotes and lower-cases UTF-8 text, and writes and reads hexadecimal digits. The
 * functions that work by character step with next_code_point, so cuts fall between characters and
 * a malformed byte counts as one character. The ascii_ functions go byte by byte and leave
 * everything outside A-Z alone, so they need no valid UTF-8.
 */
#include <algorithm>

#include "platform/text.hpp"

namespace quorblend::platform {

bool is_control_char(char32_t cp) {
  // The line and paragraph separators end a line in editors, log viewers and JavaScript as LF does.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// The limit counts code points, not bytes, so the result can be longer than `max_chars` bytes.
std::string take_chars(std::string_view s, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < s.size(); ++n) next_code_point(s, pos);
  return std::string(s.substr(0, pos));
}

std::string strip_control_chars(std::string_view s, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < s.size() && kept < max_chars;) {
    const std::size_t start = pos;
    // Dropped characters don't use up the limit: "a\nbc" with a limit of 2 gives "ab".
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
    // A real U+FFFD takes three bytes, so a step of one byte is what reveals malformed input
    // below.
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
        } else if (cp == kReplacementChar && pos - start == 1) {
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

std::string hex_number(std::uint64_t value, int min_digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  // Runs at least once, so zero still gives a digit.
  do {
    digits.insert(digits.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  // Pads but doesn't cut: 0x1F with 4 digits gives 0x001f, and a longer value keeps all its
  // digits.
  if (static_cast<int>(digits.size()) < min_digits) digits.insert(0, static_cast<std::size_t>(min_digits) - digits.size(), '0');
  return "0x" + digits;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {
char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower_char(x) == ascii_lower_char(y); });
}

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(s, i);
    // This letter lowers to two code points, "i" and a combining dot above, which simple_lower
    // can't return as one.
    if (c == 0x130) {
      out += "i\xCC\x87";
    } else if (c == kReplacementChar) {
      out.append(s.substr(start, i - start));  // bytes that are no character stay as they are
    } else {
      append_utf8(out, simple_lower(c));
    }
  }
  return out;
}

}  // namespace quorblend::platform
