#pragma once
// The text rules the display code's files and names share: marker lines, ASCII-folded name equality,
// and the plain decimal numbers of the markers and the resolution catalogue.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <optional>
#include <string_view>
#include <vector>

#include "stream_host/utf8_text.hpp"

namespace quorblend::host::display_text {

// Lines end at a line feed, a carriage return before it is dropped, a last line without one counts.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Same length and equal once A to Z are folded; no other letter is.
inline bool iequal_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Decimal digits with an optional leading "+" (and "-" when signed); nothing else, no overflow.
template <class T>
std::optional<T> read_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || (std::is_signed_v<T> && s.front() == '-'))) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) v = -v;
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) || v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(v);
}

}  // namespace quorblend::host::display_text
