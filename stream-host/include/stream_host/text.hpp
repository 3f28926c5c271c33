#pragma once
// UTF-8 helpers of the host's stores and settings. The character walk, the Unicode White_Space set
// and trimming are the app core's, so the host and config.ini judge text alike; a byte that starts no
// valid sequence reads as U+FFFD, one byte long.

#include <cstddef>
#include <string>
#include <string_view>

#include "zq/text.hpp"

namespace quorblend::host {

using platform::kReplacementChar;
using platform::append_utf8;

using zq::ascii_lower;
using zq::is_unicode_whitespace;
using zq::is_valid_utf8;
using zq::json_quote;
using zq::next_code_point;

// Trims White_Space code points at both ends.
inline std::string_view trim_unicode(std::string_view s) { return zq::trim(s); }

std::size_t count_code_points(std::string_view s);

}  // namespace quorblend::host
