#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "platform/decimal.hpp"
#include "platform/text.hpp"

namespace quorblend::platform {
namespace {

WideString units(std::initializer_list<std::uint16_t> us) {
  WideString w;
  for (auto u : us) w += static_cast<WideChar>(u);
  return w;
}

TEST(Text, round_trips_through_utf16) {
  struct Case {
    const char* name;
    std::string utf8;
    WideString utf16;
  };
  const Case cases[] = {
      {"empty", "", units({})},
      {"ascii", "host", units({'h', 'o', 's', 't'})},
      {"two-byte", "sí", units({'s', 0x00ED})},
      {"three-byte", "—", units({0x2014})},
      {"surrogate pair", "\xF0\x9F\x8E\xAE", units({0xD83C, 0xDFAE})},  // U+1F3AE video game
      {"last plane", "\xF4\x8F\xBF\xBF", units({0xDBFF, 0xDFFF})},
      {"interior nul", std::string("a\0b", 3), units({'a', 0, 'b'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WideString wide = to_wide_nul(c.utf8);
    EXPECT_EQ(wide, c.utf16);
    EXPECT_EQ(wide.c_str()[wide.size()], WideChar{0}) << "terminating unit";
    auto back = from_wide(wide);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.utf8);
  }
}

TEST(Text, refuses_lone_surrogates) {
  const WideString cases[] = {
      units({0xD800}),             // high at the end
      units({0xD800, 'a'}),        // high followed by a plain unit
      units({0xDC00}),             // low without a high
      units({'a', 0xDFFF, 'b'}),   // low in the middle
      units({0xD83C, 0xD83C}),     // two highs
  };
  for (const auto& w : cases) {
    auto r = from_wide(w);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
  }
}

TEST(Text, lossy_reading_replaces_each_lone_surrogate) {
  const std::pair<WideString, std::string> cases[] = {
      {units({0xD800}), "\xEF\xBF\xBD"},
      {units({0xD800, 'a'}), "\xEF\xBF\xBD" "a"},
      {units({'a', 0xDFFF, 'b'}), "a\xEF\xBF\xBD" "b"},
      {units({0xD83C, 0xD83C, 0xDFAE}), "\xEF\xBF\xBD\xF0\x9F\x8E\xAE"},  // a lone high, then a pair
      {units({'o', 'k'}), "ok"},
  };
  for (const auto& [w, want] : cases) EXPECT_EQ(from_wide_lossy(w), want);
  const WideString buffer = units({'o', 'k', 0, 'x'});
  EXPECT_EQ(from_wide_buffer_lossy(buffer.data(), buffer.size()), "ok");
  EXPECT_EQ(from_wide_buffer_lossy(buffer.data(), 1), "o");  // no 0 unit within the capacity
}

TEST(Text, replaces_bytes_that_are_not_utf8) {
  // Overlong slash, a UTF-8-encoded surrogate, a cut-off sequence and a stray continuation byte.
  const std::string bad[] = {"\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\x80"};
  for (const auto& s : bad) {
    const WideString w = to_wide_nul(s);
    ASSERT_FALSE(w.empty());
    for (WideChar u : w) EXPECT_EQ(static_cast<std::uint16_t>(u), 0xFFFD);
  }
}

TEST(Text, utf8_lossy_replaces_by_each_rule) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string each_byte;
    std::string maximal_subpart;
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xAE", "caf\xC3\xA9 \xF0\x9F\x8E\xAE", "caf\xC3\xA9 \xF0\x9F\x8E\xAE"},
      {"\xEF\xBF\xBD", r, r},                              // a real U+FFFD stays one
      {"\x80", r, r},                                        // stray continuation byte
      {"\xFF\xFE", r + r, r + r},                           // bytes never in UTF-8
      {"\xC0\xAF", r + r, r + r},                           // overlong: C0 starts nothing
      {"\xE0\x80\x80", r + r + r, r + r + r},              // overlong three-byte form
      {"\xED\xA0\x80", r + r + r, r + r + r},              // encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r, r + r + r + r}, // past U+10FFFF
      {"\xE2\x82", r + r, r},                               // cut-off three-byte sequence
      {"a\xE2\x82z", "a" + r + r + "z", "a" + r + "z"},
      {"\xF0\x9F\x8E", r + r + r, r},                      // cut-off four-byte sequence
      {"\xF0\x9F\x8Ex", r + r + r + "x", r + "x"},
      {"\xE2\x82\xE2\x82\xAC", r + r + "\xE2\x82\xAC", r + "\xE2\x82\xAC"},
      {"\xC3", r, r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in, Utf8Replacement::kEachByte), c.each_byte) << c.in;
    EXPECT_EQ(utf8_lossy(c.in, Utf8Replacement::kMaximalSubpart), c.maximal_subpart) << c.in;
  }
}

TEST(Text, from_wide_nul_stops_at_first_zero) {
  const WideString w = units({'o', 'k', 0, 'x'});
  auto r = from_wide_nul(w.data());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "ok");
}

}  // namespace
}  // namespace quorblend::platform

namespace quorblend::platform {
namespace {

TEST(Text, unicode_lower_case_across_scripts_and_bytes_that_are_no_text) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ÀÉÎÕÜ ĀĞŁŸ ΑΣΩ ЖЯЁ Ｆ", "àéîõü āğłÿ ασω жяё ｆ"},
      {"İstanbul", "i\xCC\x87stanbul"},                  // the one mapping that grows
      {"Ǆ Ա Ⰰ", "ǆ ա ⰰ"},                                // a digraph, Armenian, Glagolitic
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},          // Deseret, beyond U+FFFF
      {"ABC\xFF" "D\xE2\x82", "abc\xFF" "d\xE2\x82"},    // bytes that are no character stay
      {"ıß ǆ", "ıß ǆ"},                                  // already lower
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unicode_lower(in), out) << in;
#ifndef _WIN32
  // The system's tables decide the rarer mappings: Wine's leave capital sharp s and the title-case
  // digraphs as they are.
  EXPECT_EQ(unicode_lower("ẞ ǅ"), "ß ǆ");
#endif
}

TEST(Text, ascii_case_folding_equality) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"\\\\.\\DISPLAY1", "\\\\.\\display1", true},
      {"Steam", "sTEAM", true},
      {"", "", true},
      {"ÉCRAN", "écran", false},  // only ASCII letters fold
      {"É", "É", true},
      {"[", "{", false},          // 0x5B and 0x7B differ by the case bit but are no letters
      {"abc", "abcd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii_iequal(c.a, c.b), c.equal) << c.a << " " << c.b;
}

}  // namespace
}  // namespace quorblend::platform

namespace {

TEST(Decimal, reads_whole_text_only_and_refuses_out_of_range) {
  using quorblend::platform::parse_decimal;
  EXPECT_EQ(parse_decimal<int>("42"), 42);
  EXPECT_EQ(parse_decimal<int>("-7"), -7);
  EXPECT_EQ(parse_decimal<long long>("-2147483648"), -2147483648LL);
  EXPECT_EQ(parse_decimal<unsigned>("4294967295"), 4294967295U);
  struct Bad {
    const char* text;
  };
  for (const Bad& bad : {Bad{""}, Bad{"+1"}, Bad{" 1"}, Bad{"1 "}, Bad{"1x"}, Bad{"0x10"}, Bad{"-"}}) {
    EXPECT_FALSE(parse_decimal<int>(bad.text).has_value()) << bad.text;
  }
  EXPECT_FALSE(parse_decimal<unsigned>("-1").has_value());
  EXPECT_FALSE(parse_decimal<unsigned>("4294967296").has_value());
  EXPECT_FALSE(parse_decimal<std::uint8_t>("256").has_value());
  // Formats that allow one leading '+'.
  using quorblend::platform::LeadingPlus;
  EXPECT_EQ(parse_decimal<unsigned>("+7", LeadingPlus::Allowed), 7u);
  EXPECT_EQ(parse_decimal<int>("-7", LeadingPlus::Allowed), -7);
  for (const char* bad : {"+", "++7", "+-7", "+ 7", "+7 "}) {
    EXPECT_FALSE(parse_decimal<int>(bad, LeadingPlus::Allowed).has_value()) << bad;
  }
  EXPECT_FALSE(parse_decimal<unsigned>("+4294967296", LeadingPlus::Allowed).has_value());
}

TEST(HexNumber, lower_case_digits_after_0x_with_the_least_width_asked) {
  using quorblend::platform::hex_number;
  EXPECT_EQ(hex_number(0), "0x0");
  EXPECT_EQ(hex_number(0x5150), "0x5150");
  EXPECT_EQ(hex_number(0xABCDEF), "0xabcdef");
  EXPECT_EQ(hex_number(5, 2), "0x05");
  EXPECT_EQ(hex_number(0x123, 2), "0x123");
  EXPECT_EQ(hex_number(0xFFFFFFFFFFFFFFFFull), "0xffffffffffffffff");
}

}  // namespace
