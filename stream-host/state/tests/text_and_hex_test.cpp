/*
 * Pins down the text helpers by tables of inputs and exact results: hex in both directions, the
 * short fingerprint, UTF-8 checks and trimming, and the cleaning of app names. The functions share
 * no state, so the cases are independent.
 */
#include <gtest/gtest.h>

#include <string>

#include "stream_host/state/apps_store.hpp"
#include "core/hex.hpp"
#include "core/text.hpp"

namespace quorblend::host {
namespace {

TEST(HexText, decodes_by_the_one_host_rule) {
  struct Case {
    std::string text;
    std::optional<platform::Bytes> bytes;
  };
  // An empty text is valid and gives no bytes, while a refusal is nullopt. Blanks are dropped at
  // the ends only, and both letter cases are read.
  const Case cases[] = {
      {"", platform::Bytes{}},
      {"  0aFF \t", platform::Bytes{0x0A, 0xFF}},
      {"\u00A00a\u3000", platform::Bytes{0x0A}},  // Unicode white space is trimmed too
      {"abc", std::nullopt},                        // odd length
      {"0g", std::nullopt},                         // a letter beyond f
      {"0 a", std::nullopt},                        // inner blank
      {"\xC3\xA9\x30", std::nullopt},               // non-ASCII byte in a pair
  };
  for (const auto& c : cases) EXPECT_EQ(hex_to_bytes(c.text), c.bytes) << c.text;
}

TEST(HexText, encodes_upper_case_high_nibble_first) {
  const platform::Bytes bytes{0x00, 0x0A, 0xF1, 0xFF};
  EXPECT_EQ(encode_hex_upper(bytes), "000AF1FF");
  EXPECT_EQ(encode_hex_upper({}), "");
  EXPECT_EQ(hex_to_bytes(encode_hex_upper(bytes)), bytes);
}

TEST(ShortFingerprint, is_the_first_eight_bytes_of_sha256) {
  const std::string abc = "abc";
  const platform::Bytes bytes(abc.begin(), abc.end());
  // Eight bytes make 16 hex digits; the empty input has a fingerprint too.
  EXPECT_EQ(short_fingerprint(bytes), "BA7816BF8F01CFEA");
  EXPECT_EQ(short_fingerprint({}), "E3B0C44298FC1C14");
}

TEST(UnicodeText, trims_white_space_and_counts_code_points) {
  EXPECT_EQ(trim_unicode("\u00A0 \u2003hola\u202F\n"), "hola");
  EXPECT_EQ(trim_unicode(" \u3000 "), "");
  // One, two, three and four bytes in UTF-8: ten bytes, but four code points.
  EXPECT_EQ(count_code_points("a\u00F1\u65E5\U0001F600"), 4u);
  EXPECT_TRUE(is_valid_utf8("ma\u00F1ana \uFFFD"));
  // A lead byte with its continuation missing.
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
}

TEST(CleanAppText, trims_then_drops_controls_then_cuts) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // The limit applies to what is left after cleaning. U+0085 and U+009F are dropped as controls
  // just like the ASCII ones.
  const Case cases[] = {
      {"  Juego  ", 64, "Juego"},
      {"\x01 Juego", 64, " Juego"},  // trimming comes first, so the blank after a control stays
      {"uno\ndos\tTres", 64, "unodosTres"},
      {"\u00A0Caf\u00E9\u00A0", 64, "Caf\u00E9"},
      {"a\u0085b\u009Fc\u007F", 64, "abc"},
      {std::string(70, 'x'), 64, std::string(64, 'x')},
      {" \x02\x03 ", 64, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_app_text(c.in, c.max), c.out) << c.in;
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\u65E5";  // 64 characters of three bytes each
  // The limit counts characters: the 65th is cut, and the remaining 64 take 192 bytes.
  EXPECT_EQ(clean_app_text(wide + "\u65E5", 64), wide);
}

}  // namespace
}  // namespace quorblend::host
