/*
 * Checks the parser for an HTTP request head and the text helpers beside it by feeding in literal
 * strings and comparing exact results. Several tests run a table of cases and print the input on
 * failure, so that the failing row can be found. A parse can yield no value, so the result is
 * asserted before it is dereferenced. The last tests cover DNS label cutting, trimming and UTF-8
 * validation, which work on plain strings.
 */
#include <gtest/gtest.h>

#include "stream_host/signalling/http_request.hpp"

namespace quorblend::host {
namespace {

TEST(RequestHead, splits_method_path_and_query) {
  auto r = parse_http_request("GET /serverinfo?uniqueid=Q7client&uuid=abc HTTP/1.1\r\nHost: x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->path, "/serverinfo");
  ASSERT_EQ(r->query.size(), 2u);
  EXPECT_EQ(r->query.at("uniqueid"), "Q7client");
  EXPECT_EQ(r->query.at("uuid"), "abc");
  EXPECT_FALSE(r->client_ip);
}

TEST(RequestHead, request_lines_with_and_without_a_target) {
  struct Case {
    const char* head;
    bool parses;
    const char* method;
    const char* path;
  };
  // Two words are enough to parse; the version is optional, as the first row shows. The path stays
  // undecoded, so %72 is not turned into r.
  const Case cases[] = {
      {"GET /applist", true, "GET", "/applist"},
      {"  POST   /launch?x=1   HTTP/1.1  ", true, "POST", "/launch"},
      {"GET\t/a\xC2\xA0HTTP/1.1", true, "GET", "/a"},  // U+00A0 separates words too
      {"GET /serve%72info HTTP/1.1", true, "GET", "/serve%72info"},
      {"GET", false, "", ""},
      {"", false, "", ""},
      {"     ", false, "", ""},
      {"\r\nHost: x", false, "", ""},
  };
  for (const Case& c : cases) {
    auto r = parse_http_request(c.head);
    ASSERT_EQ(r.has_value(), c.parses) << c.head;
    if (!r) continue;
    EXPECT_EQ(r->method, c.method) << c.head;
    EXPECT_EQ(r->path, c.path) << c.head;
  }
}

TEST(RequestHead, query_pieces) {
  struct Case {
    const char* target;
    std::map<std::string, std::string> query;
  };
  // Splitting comes before decoding: in k%3D=v%26w the encoded = and & stay inside the pieces,
  // giving k= and v&w. A repeated key keeps its last value, and only the first = divides a piece.
  const Case cases[] = {
      {"/pair?", {}},
      {"/pair", {}},
      {"/q?a=1&a=2", {{"a", "2"}}},
      {"/q?&&a", {{"a", ""}}},
      {"/q?a=b=c", {{"a", "b=c"}}},
      {"/q?=x", {{"", "x"}}},
      {"/q?devicename=My+Phone%21&k%3D=v%26w", {{"devicename", "My Phone!"}, {"k=", "v&w"}}},
  };
  for (const Case& c : cases) {
    auto r = parse_http_request(std::string("GET ") + c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->query, c.query) << c.target;
  }
}

TEST(RequestHead, percent_decoding) {
  struct Case {
    const char* in;
    const char* out;
  };
  // An escape without two hex digits stays literal and scanning resumes at the next character: in
  // %%41 the first % is kept and %41 gives A. Decoded bytes that are not valid UTF-8 become
  // U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {"My+Phone%21", "My Phone!"},
      {"%2B", "+"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%41%4a", "AJ"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%%41", "%A"},
      {"%+4", "% 4"},
      {"%a\xC3\xA9", "%a\xC3\xA9"},
      {"%", "%"},
      {"%E2%82", "\xEF\xBF\xBD"},             // a cut-off sequence is one replacement
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: each byte replaced
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(RequestHead, header_lines) {
  auto r = parse_http_request(
      "GET / HTTP/1.1\r\nHost:  example  \r\nContent-Length: 0\r\nA: b: c\r\nNoColonLine\r\nX-QB: 1\r\nhost: second");
  ASSERT_TRUE(r);
  // Names are lowercased, so Host and host share one entry and the later value wins. The value
  // starts after the first colon.
  const std::map<std::string, std::string> expected{
      {"host", "second"}, {"content-length", "0"}, {"a", "b: c"}, {"x-qb", "1"}};
  EXPECT_EQ(r->headers, expected);
}

TEST(RequestHead, a_lone_cr_or_lf_does_not_end_a_line) {
  auto r = parse_http_request("GET /a\nHost: x HTTP/1.1\r\nB: c\rD: e");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/a");  // the LF is white space inside the request line
  ASSERT_EQ(r->headers.size(), 1u);
  EXPECT_EQ(r->headers.at("b"), "c\rD: e");
}

TEST(RequestHead, query_flags_count_only_the_single_character_one) {
  auto r = parse_http_request("GET /x?a=1&b=true&c=01&d=&e");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->query_flag("a"));
  // d and e hold empty values and f is absent, so a missing key must also give false.
  for (const char* key : {"b", "c", "d", "e", "f"}) EXPECT_FALSE(r->query_flag(key)) << key;
}

TEST(DnsLabel, cut_to_63_bytes_on_a_character_boundary) {
  const std::string exact(63, 'a');
  EXPECT_EQ(truncate_dns_label(exact), exact);
  const std::string short_blank = "sala  ";
  EXPECT_EQ(truncate_dns_label(short_blank), short_blank);  // short names keep their blanks
  // 60 + 3 + 7 = 70 bytes: a cut at 63 ends in the three blanks, which are then dropped.
  std::string long_ascii = std::string(60, 'b') + "   " + std::string(7, 'c');
  EXPECT_EQ(truncate_dns_label(long_ascii), std::string(60, 'b'));
  std::string split = std::string(62, 'd') + "\xC3\xA9" + "xyz";  // bytes 63 and 64 form one character
  EXPECT_EQ(truncate_dns_label(split), std::string(62, 'd'));
}

TEST(Utf8Text, trims_unicode_white_space) {
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\t\xC2\x85"), "a b");
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  // C0 80 is an overlong form of U+0000, which UTF-8 forbids.
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
}

}  // namespace
}  // namespace quorblend::host
