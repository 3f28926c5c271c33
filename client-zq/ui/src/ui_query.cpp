/*
 * Reads single parameters straight from the raw query text of a request target, without building a
 * table of them. The lookups walk the pieces between '&' signs and stop at the first match, so of
 * duplicate keys the first one counts. What they find is a view into the caller's text, still
 * percent-encoded, and the typed readers then decode, filter or parse it. An optional result is
 * empty when the key is absent or the value unreadable.
 */
#include "platform/text.hpp"
#include "zq/ui/ui_query.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "zq/core/text.hpp"

namespace quorblend::zq {
namespace {

// The two bytes after '%' as a byte in base 16, the way an unsigned reading takes them: a '+' sign then
// one digit ("%+F" is 0x0F), or two digits.
std::optional<unsigned char> read_hex_byte(char a, char b) {
  if (a == '+') {
    const int d = platform::hex_digit(b);
    if (d < 0) return std::nullopt;
    return static_cast<unsigned char>(d);
  }
  const int hi = platform::hex_digit(a);
  const int lo = platform::hex_digit(b);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<unsigned char>(hi * 16 + lo);
}

// Calls fn for each piece until it returns true. Empty pieces are passed too: an empty query gives
// one empty piece, and "a&&b" gives three.
template <class F>
void for_each_piece(std::string_view query, F&& fn) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (fn(piece)) return;
    if (amp == std::string_view::npos) return;
    start = amp + 1;
  }
}

}  // namespace

// Splits at the first '?'; a later one belongs to the query.
std::string_view query_of(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  return target.substr(q + 1);
}

// Bytes that are not UTF-8 come out as replacement characters, so callers that must refuse them
// check query_decodes_to_utf8 first.
std::string percent_decode(std::string_view text) {
  return platform::utf8_lossy(percent_decode_bytes(text), platform::Utf8Replacement::kMaximalSubpart);
}

std::string percent_decode_bytes(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      // An escape needs two more bytes. "%4" at the end of the text, or "%zz" anywhere, is kept as
      // written.
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size()) {
      if (auto byte = read_hex_byte(text[i + 1], text[i + 2])) {
        bytes += static_cast<char>(*byte);
        i += 2;
      } else {
        bytes += '%';
      }
    } else {
      bytes += c;
    }
  }
  return bytes;
}

// The prefix is compared with the undecoded piece and should include the '=': "id=" does not match
// "idx=5", while "id" would.
std::optional<std::string_view> query_piece_value(std::string_view query, std::string_view prefix) {
  std::optional<std::string_view> found;
  for_each_piece(query, [&](std::string_view piece) {
    if (piece.starts_with(prefix)) {
      found = piece.substr(prefix.size());
      return true;
    }
    return false;
  });
  return found;
}

// Decodes whole pieces, names as well as values, and stops at the first bad one. An empty query
// passes.
bool query_decodes_to_utf8(std::string_view query) {
  bool all = true;
  for_each_piece(query, [&](std::string_view piece) {
    all = platform::is_valid_utf8(percent_decode_bytes(piece));
    return !all;
  });
  return all;
}

bool query_has_piece(std::string_view query, std::string_view wanted) {
  bool found = false;
  for_each_piece(query, [&](std::string_view piece) {
    found = piece == wanted;
    return found;
  });
  return found;
}

// Keeps only letters and digits of the raw value and decodes nothing, so "%41b" gives "41b". An
// absent key and an empty value both give an empty string.
std::string query_token(std::string_view query, std::string_view key) {
  const std::string prefix = std::string(key) + "=";
  const auto raw = query_piece_value(query, prefix);
  std::string out;
  if (!raw) return out;
  for (const char c : *raw) {
    if (std::isalnum(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

std::string query_text(std::string_view query, std::string_view key) {
  const auto raw = query_piece_value(query, std::string(key) + "=");
  if (!raw) return {};
  // Control characters are removed after decoding, since "%0A" becomes a line break only then.
  return strip_control_chars(percent_decode(*raw), std::numeric_limits<std::size_t>::max());
}

// Unlike query_text, this tells an absent key from an empty value, keeps control characters and
// expects the '=' in the prefix.
std::optional<std::string> query_text_opt(std::string_view query, std::string_view prefix) {
  const auto raw = query_piece_value(query, prefix);
  if (!raw) return std::nullopt;
  return percent_decode(*raw);
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The value is at most 0xFFFFFFFF before each step, so ten times that plus a digit fits in 64
    // bits and the check below sees the true result.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<float> query_float(std::string_view query, std::string_view prefix) {
  const auto text = query_text_opt(query, prefix);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Refuses "+-5", which from_chars would read as -5 once the plus sign is gone. A bare '+' in a
  // query decodes to a space, so a plus sign arrives here as "%2B".
  if (digits.empty() || (digits.front() == '-' && text->front() == '+')) return std::nullopt;
  float value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be the number: "1.5x" is refused although its start reads well.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // NaN and the infinities read, but no caller can scale or convert them: they count as absent.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Parses the raw value, so an escaped digit such as "%31" is refused.
std::optional<std::uint32_t> query_u32(std::string_view query, std::string_view key) {
  const auto raw = query_piece_value(query, std::string(key) + "=");
  if (!raw) return std::nullopt;
  return parse_u32_decimal(*raw);
}

std::optional<std::uint16_t> query_hex_u16(std::string_view query, std::string_view key) {
  const std::string text = query_token(query, key);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    const int digit = platform::hex_digit(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
    // Checked after each digit, so leading zeros are fine and the 32-bit value cannot overflow:
    // "12ab" gives 0x12AB, "10000" is refused.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// An absent or unreadable value counts as 0, and 250 is cut to 100.
std::uint32_t query_percent(std::string_view query, std::string_view key) {
  const auto value = parse_u32_decimal(query_token(query, key));
  if (!value) return 0;
  return std::min<std::uint32_t>(*value, 100);
}

}  // namespace quorblend::zq
