#pragma once
// UTF-8 <-> UTF-16 for Windows calls. On Windows a wide character is wchar_t (16 bits); elsewhere the
// same code works on char16_t so it can be tested.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quorblend::platform {

#ifdef _WIN32
using WideChar = wchar_t;
#else
using WideChar = char16_t;
#endif
using WideString = std::basic_string<WideChar>;
using WideStringView = std::basic_string_view<WideChar>;

// The one UTF-8 character walk of the program. A byte that starts no valid sequence (overlong forms,
// encoded surrogates and values past U+10FFFF included) reads as U+FFFD, one byte long, so callers never
// fail on bad input.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at `pos` (pos < s.size()) and moves `pos` past it.
char32_t next_code_point(std::string_view s, std::size_t& pos);
bool is_valid_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t cp);

// How much of an ill-formed sequence one U+FFFD stands for. Peers were built against both readings, so
// each caller keeps the one its protocol was written with.
enum class Utf8Replacement {
  kEachByte,        // every byte that starts no valid sequence: "\xE2\x82" gives two U+FFFD
  kMaximalSubpart,  // the longest start of a valid sequence, as Unicode recommends: one U+FFFD
};

// Bytes read as UTF-8; valid characters are copied as they stand, the rest replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes, Utf8Replacement rule);

// The text in UTF-16 followed by one 0 unit (the string's own terminator). Characters above U+FFFF
// become surrogate pairs, an interior NUL stays a 0 unit. Cannot fail: a byte sequence that is not
// UTF-8 becomes U+FFFD.
WideString to_wide_nul(std::string_view utf8);

// The White_Space characters of Unicode (space, tab, LF, NBSP, ideographic space...).
bool is_unicode_whitespace(char32_t cp);

// Removes White_Space at both ends.
std::string_view trim(std::string_view s);

// C0 and C1 control characters and DEL (below U+0020, U+007F to U+009F), and the line and paragraph
// separators U+2028 and U+2029, which break a line as LF does.
bool is_control_char(char32_t cp);

// At most `max_chars` characters from the start of `s`.
std::string take_chars(std::string_view s, std::size_t max_chars);

// `s` without its control characters, then at most `max_chars` characters.
std::string strip_control_chars(std::string_view s, std::size_t max_chars);

// `s` as a JSON string literal with its quotes: backslash, quote, tab, LF and CR escaped by a backslash,
// the other characters below U+0020 as \u00xx; everything else (non-ASCII, DEL, "/") as it stands.
std::string json_quote(std::string_view s);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit(char c);

// A number as log lines show it: "0x", then lower-case hexadecimal digits, at least `min_digits` of them
// (zeros in front): 0x1f, 0x05 with two.
std::string hex_number(std::uint64_t value, int min_digits = 1);

// Only the ASCII letters lower-cased.
std::string ascii_lower(std::string_view s);
// Equal when only ASCII letters differ in case; every other byte compares exactly.
bool ascii_iequal(std::string_view a, std::string_view b);

// One character's simple lower-case mapping, from the system's Unicode tables.
char32_t simple_lower(char32_t c);

// Full Unicode lower case: every character's simple mapping, and U+0130 (capital I with dot) as "i"
// followed by U+0307, the one full mapping that changes length. Bytes that are no UTF-8 character
// are kept as they stand.
std::string unicode_lower(std::string_view s);

// UTF-16 back to UTF-8. A lone surrogate is refused (ErrorKind::InvalidData).
Result<std::string> from_wide(WideStringView wide);

// Same, stopping at the first 0 unit (for buffers Windows filled).
Result<std::string> from_wide_nul(const WideChar* wide);

// UTF-16 back to UTF-8 for texts Windows hands out that may hold a lone surrogate (names, paths,
// messages): each lone surrogate becomes U+FFFD.
std::string from_wide_lossy(WideStringView wide);

// The same for a fixed-size buffer Windows filled: up to the first 0 unit, at most `capacity` units.
std::string from_wide_buffer_lossy(const WideChar* buffer, std::size_t capacity);

}  // namespace quorblend::platform
