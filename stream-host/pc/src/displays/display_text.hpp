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

#include "platform/decimal.hpp"
#include "core/utf8_text.hpp"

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

}  // namespace quorblend::host::display_text
