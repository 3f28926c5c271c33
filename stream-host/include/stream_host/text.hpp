#pragma once
// UTF-8 helpers shared by the host's stores and settings: code-point iteration that never fails (a
// byte that does not start a valid sequence reads as U+FFFD), the Unicode White_Space set, trimming.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorblend::host {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at `pos` and moves `pos` past it; an invalid or cut sequence reads as
// U+FFFD and advances one byte. `pos` must be below s.size().
char32_t next_code_point(std::string_view s, std::size_t& pos);

void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view s);

// The 25 code points of Unicode's White_Space property.
bool is_unicode_whitespace(char32_t cp);

// Trims White_Space code points at both ends.
std::string_view trim_unicode(std::string_view s);

// Trims space, tab, CR, LF, VT and FF at both ends.
std::string_view trim_ascii(std::string_view s);

std::size_t count_code_points(std::string_view s);

// The ASCII letters lower-cased, every other byte as it stands.
std::string ascii_lower(std::string_view s);

}  // namespace quorblend::host
