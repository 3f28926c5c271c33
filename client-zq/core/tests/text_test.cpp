/*
 * Pins the text helpers byte by byte: JSON quoting, trimming, cutting by characters, dropping
 * control characters and checking UTF-8.
 */
#include <gtest/gtest.h>

#include "zq/core/text.hpp"

namespace quorblend::zq {
namespace {

TEST(Text, json_quote_escapes_exactly) {
  EXPECT_EQ(json_quote(""), "\"\"");
  EXPECT_EQ(json_quote("\"\\\t\n\x01\xC3\xA9"), "\"\\\"\\\\\\t\\n\\u0001\xC3\xA9\"");
  EXPECT_EQ(json_quote("\r\x08\x1b/\x7f\xE2\x80\xA8\xF0\x9F\x8E\xAE"), "\"\\r\\u0008\\u001b/\x7f\xE2\x80\xA8\xF0\x9F\x8E\xAE\"");
  EXPECT_EQ(json_quote("caf\xE9"), "\"caf\xEF\xBF\xBD\"") << "a byte that is no UTF-8 cannot reach the page raw";
}

TEST(Text, trim_strip_and_take_count_characters) {
  EXPECT_EQ(trim(" \t\xC2\xA0x y\xE3\x80\x80\r\n"), "x y");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(take_chars("\xC3\xB1\xC3\xB1\xC3\xB1", 2), "\xC3\xB1\xC3\xB1");
  EXPECT_EQ(take_chars("ab", 5), "ab");
  // U+00A0 sits one past the C1 range, which ends at U+009F, so it stays.
  EXPECT_EQ(strip_control_chars("a\x01\x7f\xC2\x80\xC2\x9F\xC2\xA0" "b\x1f", 10), "a\xC2\xA0" "b");
  EXPECT_EQ(strip_control_chars("\x01" "abc", 2), "ab") << "the limit counts kept characters";
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x8E\xAE"));
  // In order: an overlong NUL, a surrogate, a value past U+10FFFF, a cut sequence and a byte UTF-8
  // never uses.
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
  }
}

}  // namespace
}  // namespace quorblend::zq
