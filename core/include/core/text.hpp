#pragma once
// UTF-8 helpers of the host's stores and settings. The character walk, the Unicode White_Space set
// and trimming are platform's, so the host and config.ini judge text alike; a byte that starts no
// valid sequence reads as U+FFFD, one byte long.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace quorblend::host {

using platform::kReplacementChar;
using platform::append_utf8;

using platform::ascii_lower;
using platform::is_unicode_whitespace;
using platform::is_valid_utf8;
using platform::json_quote;
using platform::next_code_point;

// Trims White_Space code points at both ends.
inline std::string_view trim_unicode(std::string_view s) { return platform::trim(s); }

std::size_t count_code_points(std::string_view s);

}  // namespace quorblend::host
