#pragma once
// Text helpers of the app's settings and hand-built JSON. Texts are UTF-8; a character is a Unicode
// scalar value. Helpers that walk characters read a byte that starts no valid sequence as U+FFFD, one
// byte long, so they never fail on bad input.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace quorblend::zq {

using platform::is_valid_utf8;
using platform::next_code_point;

// The White_Space set and trimming live in the platform module, shared with the encoders.
using platform::is_unicode_whitespace;
using platform::trim;

// C0 and C1 control characters and DEL: below U+0020 and U+007F to U+009F.
bool is_control_char(char32_t cp);

// At most `max_chars` characters from the start of `s`.
std::string take_chars(std::string_view s, std::size_t max_chars);

// `s` without its control characters, then at most `max_chars` characters.
std::string strip_control_chars(std::string_view s, std::size_t max_chars);

// `s` as a JSON string literal with its quotes: backslash, quote, tab, LF and CR escaped by a backslash,
// the other characters below U+0020 as \u00xx; everything else (non-ASCII, DEL, "/") as it stands.
std::string json_quote(std::string_view s);

// Only the ASCII letters lower-cased.
std::string ascii_lower(std::string_view s);

}  // namespace quorblend::zq
