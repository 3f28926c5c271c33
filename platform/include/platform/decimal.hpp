#pragma once
// The program's one decimal reader for outside text (request fields, settings, driver output). The
// whole text must be the number: no blanks, no leading '+', no trailing bytes; a value outside the
// type is refused rather than clamped. A minus sign is read only into a signed type. Where a format
// allows one leading '+' (launcher files, the display records), the caller says so.

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace quorblend::platform {

enum class LeadingPlus { Refused, Allowed };

template <std::integral T>
std::optional<T> parse_decimal(std::string_view text, LeadingPlus plus = LeadingPlus::Refused) {
  if (plus == LeadingPlus::Allowed && text.starts_with('+')) {
    text.remove_prefix(1);
    // One sign at most: "+-1" is not a number.
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T value{};
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(first, last, value, 10);
  if (ec != std::errc{} || end != last) return std::nullopt;
  return value;
}

}  // namespace quorblend::platform
