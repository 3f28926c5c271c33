#pragma once
// Text helpers of the app's settings and hand-built JSON: the program's one set, kept in platform so the
// streaming host judges text alike; re-exported here under the app's names.

#include "platform/text.hpp"

namespace quorblend::zq {

using platform::ascii_lower;
using platform::is_control_char;
using platform::is_unicode_whitespace;
using platform::is_valid_utf8;
using platform::json_quote;
using platform::next_code_point;
using platform::strip_control_chars;
using platform::take_chars;
using platform::trim;

}  // namespace quorblend::zq
