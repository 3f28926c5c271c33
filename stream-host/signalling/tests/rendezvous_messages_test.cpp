// The meeting point's lines: what the reader takes and refuses, the writer's exact bytes, the lenient
// base64 and the line framing with its cap.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "stream_host/signalling/rendezvous.hpp"

namespace quorblend::host {
namespace {

using from_server::Beat;
using from_server::Close;
using from_server::Data;
using from_server::Error;
using from_server::Knock;
using from_server::Open;
using from_server::Registered;
using from_server::Replaced;
using from_server::Unknown;

// Each row compares the whole variant, so both the tag chosen and the members filled are checked.
// Members that may be left out come back empty: a knock with only a token has an empty name, ident
// and candidate list, and an open without "from" has an empty address.
TEST(RendezvousRead, accepted_lines_decode_to_their_variant) {
  // Expected from the knock row that puts "t" last and gives its candidate an "extra" member. The
  // reader must therefore find the tag wherever it stands and drop candidate members it does not
  // know.
  const Candidate c1{"wifi", "203.0.113.9", 40001, 40002, 40003};
  const struct {
    std::string_view line;
    FromServer expected;
  } cases[] = {
      {R"({"t":"registered","public":"81.2.3.4"})", Registered{"81.2.3.4"}},
      {R"({"t":"beat"})", Beat{}},
      {R"({"t":"beat","x":[1,{"y":null}]})", Beat{}},
      {R"({"t":"replaced","why":5})", Replaced{}},
      {R"({"t":"knock","token":"k1"})", Knock{"k1", "", "", {}}},
      {R"({"token":"k1","name":"Móvil","ident":"ab","candidates":[{"kind":"wifi","ip":"203.0.113.9","video":40001,"control":40002,"audio":40003,"extra":true}],"t":"knock"})",
       Knock{"k1", "Móvil", "ab", {c1}}},
      {R"({"t":"knock","token":"k1","candidates":[]})", Knock{"k1", "", "", {}}},
      {R"({"t":"open","token":"k","ch":4294967295,"port":65535,"from":"81.2.3.4"})",
       Open{"k", 4294967295u, 65535, "81.2.3.4"}},
      {R"({"t":"open","token":"k","ch":0,"port":7578})", Open{"k", 0, 7578, ""}},
      {R"({"t":"data","token":"k","ch":1,"b64":""})", Data{"k", 1, ""}},
      {R"({"t":"close","token":"k","ch":2})", Close{"k", 2}},
      {R"({"t":"error","why":"no"})", Error{"no"}},
      // Tags are compared exactly: a tag of another case, or one of the host's own, is unknown.
      {R"({"t":"Knock","token":"k"})", Unknown{}},
      {R"({"t":"register","host":"x"})", Unknown{}},
      {R"({"t":"whatever","a":{"b":[1,2,{"c":"d"}]}})", Unknown{}},
      // Repeats of names the variant does not know are let through.
      {R"({"t":"close","token":"k","ch":2,"z":1,"z":2})", Close{"k", 2}},
      // Escapes, surrogate pairs included.
      {R"({"t":"error","why":"a\"\\\u00e9\ud83d\ude00\n"})", Error{"a\"\\\u00e9\U0001F600\n"}},
      // JSON white space around the object.
      {" \t{\"t\":\"beat\"}\r\n ", Beat{}},
  };
  for (const auto& c : cases) {
    const auto got = read_from_server(c.line);
    // ASSERT ends the test at a refused line, because the next check dereferences the optional and
    // an empty one must not be read.
    ASSERT_TRUE(got.has_value()) << c.line;
    EXPECT_EQ(*got, c.expected) << c.line;
  }
}

// A refused line must give nullopt, which differs from Unknown: a well-formed object with a
// strange tag is accepted, while a known tag with a missing, repeated or ill-typed member is not.
// A repeated known name is refused even when both values are equal.
TEST(RendezvousRead, refused_lines_give_nothing) {
  // The numeric rows sit just past the limits: 4294967296 is one more than 32 bits hold and 65536
  // one more than 16 bits hold. Channels written 1.0 or 1e0 are refused too, although their value
  // is whole. A null is not taken as an absent member, and a high surrogate without its low half
  // makes the string invalid.
  const std::string_view cases[] = {
      "",
      "\r",
      "\"beat\"",
      "[\"beat\"]",
      "null",
      R"({"type":"beat"})",
      R"({"t":"beat","t":"beat"})",
      R"({"t":1})",
      R"({"t":null})",
      R"({"t":"beat"}{"t":"beat"})",
      R"({"t":"beat"} x)",
      R"({"t":"data","token":"k","ch":1.0,"b64":""})",
      R"({"t":"data","token":"k","ch":-1,"b64":""})",
      R"({"t":"data","token":"k","ch":4294967296,"b64":""})",
      R"({"t":"data","token":"k","ch":"1","b64":""})",
      R"({"t":"data","token":"k","ch":1e0,"b64":""})",
      R"({"t":"data","token":"k","ch":1})",
      R"({"t":"open","token":"k","ch":1,"port":65536})",
      R"({"t":"knock","token":"k","name":null})",
      R"({"t":"knock","token":"k","candidates":null})",
      R"({"t":"knock","token":"k","candidates":{}})",
      R"({"t":"knock","token":"k","candidates":[{"kind":"a","ip":"1.2.3.4","video":1,"control":2}]})",
      R"({"t":"knock","token":"k","candidates":[{"kind":"a","ip":"1.2.3.4","video":1,"control":2,"audio":3,"audio":3}]})",
      R"({"t":"knock","token":"k","candidates":[{"kind":"a","ip":"1.2.3.4","video":1,"control":2,"audio":70000}]})",
      R"({"t":"knock","token":"k","token":"k"})",
      R"({"t":"knock"})",
      R"({"t":"registered"})",
      R"({"t":"error"})",
      R"({"t":"error","why":"\x"})",
      R"({"t":"error","why":"\ud83d"})",
  };
  // EXPECT lets the loop go on after a failure, so one run names all the lines that were wrongly
  // accepted.
  for (const auto line : cases) EXPECT_FALSE(read_from_server(line).has_value()) << line;
}

TEST(RendezvousWrite, messages_have_their_exact_bytes) {
  using to_server::Answer;
  using to_server::Register;
  const struct {
    ToServer message;
    std::string_view bytes;
  } cases[] = {
      {Register{"5D2E8C41-7A0B-93F6-C1D8-24E6A9B3F075", "0123456789abcdef", "192.168.1.20",
                HostPorts{7577, 7578, 7579, 7581, 7582, 7583}, "1.0.6"},
       "{\"t\":\"register\",\"host\":\"5D2E8C41-7A0B-93F6-C1D8-24E6A9B3F075\",\"ident\":\"0123456789abcdef\","
       "\"local\":\"192.168.1.20\",\"ports\":{\"http\":7577,\"https\":7578,\"rtsp\":7579,\"video\":7581,"
       "\"control\":7582,\"audio\":7583},\"version\":\"1.0.6\"}\n"},
      {to_server::Beat{}, "{\"t\":\"beat\"}\n"},
      {Answer{"tok", true, "id", {}}, "{\"t\":\"answer\",\"token\":\"tok\",\"accept\":true,\"ident\":\"id\",\"candidates\":[]}\n"},
      {Answer{"tok", false, "id", {{"local", "10.0.0.2", 1, 2, 3}, {"public", "81.2.3.4", 4, 5, 6}}},
       "{\"t\":\"answer\",\"token\":\"tok\",\"accept\":false,\"ident\":\"id\",\"candidates\":["
       "{\"kind\":\"local\",\"ip\":\"10.0.0.2\",\"video\":1,\"control\":2,\"audio\":3},"
       "{\"kind\":\"public\",\"ip\":\"81.2.3.4\",\"video\":4,\"control\":5,\"audio\":6}]}\n"},
      {to_server::Data{"t\"\\\t\x01/\x7F\u00e9", 0, "AA=="},
       "{\"t\":\"data\",\"token\":\"t\\\"\\\\\\t\\u0001/\x7F\u00e9\",\"ch\":0,\"b64\":\"AA==\"}\n"},
      {to_server::Close{"k", 4294967295u}, "{\"t\":\"close\",\"token\":\"k\",\"ch\":4294967295}\n"},
      {to_server::Data{"\b\f\n\r\x1f", 7, ""}, "{\"t\":\"data\",\"token\":\"\\b\\f\\n\\r\\u001f\",\"ch\":7,\"b64\":\"\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_to_server(c.message), c.bytes);
}

// OpenSSL's encoder is the independent oracle of the standard alphabet and padding.
std::string openssl_base64(const std::vector<std::uint8_t>& bytes) {
  // Every started group of three bytes gives four characters, and EVP_EncodeBlock also writes a
  // terminating NUL, hence the extra one. Four bytes need 4 * 2 + 1 = 9 places.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  // The returned length leaves the NUL out, so this cut removes it; otherwise no comparison with
  // the encoder's text could match.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(RendezvousBase64, encodes_like_openssl_and_reads_back) {
  std::vector<std::uint8_t> bytes;
  // The vector grows at the end of each pass, so pass len tests exactly len bytes, from 0 to 69.
  // That meets all three remainders modulo 3 many times, and with them no padding, one "=" and
  // two.
  for (int len = 0; len < 70; ++len) {
    const std::string text = encode_base64(bytes);
    EXPECT_EQ(text, openssl_base64(bytes)) << len;
    EXPECT_EQ(decode_base64_lenient(text), bytes) << len;
    // The cast keeps the value modulo 256: 11, 48, 85 and so on, with len 7 giving 270 - 256 = 14.
    // As 37 is odd, no value comes twice in these 70 bytes, so swapped bytes would show.
    bytes.push_back(static_cast<std::uint8_t>(len * 37 + 11));
  }
  // Fixed answers that do not depend on OpenSSL. 0x41 is 010000 01, filled up to 010000 010000,
  // which is "QQ" and two pads.
  EXPECT_EQ(encode_base64(std::vector<std::uint8_t>{0x41}), "QQ==");
  EXPECT_EQ(encode_base64(std::vector<std::uint8_t>{0x41, 0x42}), "QUI=");
}

TEST(RendezvousBase64, lenient_reading_rules) {
  using Bytes = std::vector<std::uint8_t>;
  // Padding and the accepted white space are skipped wherever they stand, so "Q=Q=" reads like
  // "QQ". Leftover bits of a two- or three-character tail are dropped, but a single last character
  // still gives a byte: in "QUJDR" the R is 010001, and two zero bits make it 0x44. The URL
  // alphabet's "-" and "_", the vertical tab and non-ASCII bytes refuse the whole text.
  const struct {
    std::string_view text;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"QQ", Bytes{0x41}},
      {"QQ==", Bytes{0x41}},
      {"Q=Q=", Bytes{0x41}},
      {"QU\r\nJD\n", Bytes{0x41, 0x42, 0x43}},
      {" Q U I \t\f", Bytes{0x41, 0x42}},
      {"====", Bytes{}},
      {"", Bytes{}},
      {"/", Bytes{0xFC}},  // a final single character: its six bits and two zero bits
      {"QUJDR", Bytes{0x41, 0x42, 0x43, 0x44}},
      {"QQ-", std::nullopt},
      {"QQ_", std::nullopt},
      {"QQ\v", std::nullopt},
      {"Q\xC3\xA9", std::nullopt},
  };
  // Comparing optionals keeps two results apart: "" and "====" give a present, empty vector, while
  // refused text gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(decode_base64_lenient(c.text), c.bytes) << c.text;
}

TEST(RendezvousFraming, cuts_trims_and_caps_lines) {
  LineFramer framer(16);
  std::vector<std::string> lines;
  // The second line loses its leading spaces and, at its end, a space and a no-break space (bytes
  // C2 A0), so trimming covers more than ASCII.
  EXPECT_EQ(framer.push("{\"t\":1}\r\n  a \xC2\xA0\n", lines), LineFramer::Fault::None);
  // Blank lines are delivered as empty strings. "half" has no line feed yet and must wait inside
  // the framer for the next push.
  EXPECT_EQ(framer.push("\n\r\nhalf", lines), LineFramer::Fault::None);
  EXPECT_EQ(framer.push("-line\n", lines), LineFramer::Fault::None);
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"t\":1}", "a", "", "", "half-line"}));

  // Exactly the cap fits, with or without a carriage return before the line feed.
  lines.clear();
  // The first line has 17 bytes before its line feed, yet it passes with a cap of 16 because the
  // carriage return is not counted.
  EXPECT_EQ(framer.push(std::string(16, 'x') + "\r\n" + std::string(16, 'y') + "\n", lines), LineFramer::Fault::None);
  EXPECT_EQ(lines.size(), 2u);

  LineFramer long_one(16);
  // The fault comes without waiting for a line feed, so an endless line cannot make the framer
  // hold ever more bytes.
  EXPECT_EQ(long_one.push(std::string(17, 'x'), lines), LineFramer::Fault::TooLong);
  LineFramer long_split(16);
  EXPECT_EQ(long_split.push(std::string(10, 'x'), lines), LineFramer::Fault::None);
  // The cap counts across pushes: 10 bytes kept plus 8 new ones make 18, although each piece alone
  // would fit.
  EXPECT_EQ(long_split.push(std::string(8, 'x') + "\n", lines), LineFramer::Fault::TooLong);

  LineFramer bad(16);
  // Removes the lines left by the framers above, so that the last check sees only what this one
  // delivers.
  lines.clear();
  // FF and FE never occur in UTF-8. The good line before them is still delivered, and the one
  // after them is not.
  EXPECT_EQ(bad.push("ok\n\xFF\xFE\nnext\n", lines), LineFramer::Fault::NotUtf8);
  EXPECT_EQ(lines, std::vector<std::string>{"ok"});
}

TEST(RendezvousFraming, a_mebibyte_without_line_feed_is_refused_without_keeping_it) {
  LineFramer framer;
  std::vector<std::string> lines;
  const std::string chunk(8192, 'a');
  LineFramer::Fault fault = LineFramer::Fault::None;
  std::size_t fed = 0;
  // The second condition ends the loop after a mebibyte even if the framer never reports a fault,
  // so a broken cap fails the test instead of hanging it.
  while (fault == LineFramer::Fault::None && fed < 1024 * 1024) {
    fault = framer.push(chunk, lines);
    fed += chunk.size();
  }
  EXPECT_EQ(fault, LineFramer::Fault::TooLong);
  // Until the last push the total was within the cap, so the fault must come at most one chunk of
  // 8192 bytes beyond it.
  EXPECT_LE(fed, kMaxRendezvousLineBytes + chunk.size());
}

TEST(RendezvousText, candidates_and_status_lines) {
  // The three numbers after the address are the video, control and audio ports, in that order,
  // with a middle dot between candidates.
  EXPECT_EQ(candidates_text({{"local", "192.168.1.20", 7581, 7582, 7583}, {"public", "81.2.3.4", 1, 2, 3}}),
            "local 192.168.1.20:7581,7582,7583 \u00B7 public 81.2.3.4:1,2,3");
  EXPECT_EQ(rendezvous_status_line({RendezvousStatus::Kind::Disabled, {}}), "fuera de casa: apagado");
  EXPECT_EQ(rendezvous_status_line({RendezvousStatus::Kind::Connecting, {}}),
            "fuera de casa: conectando con el punto de encuentro\u2026");
  // The second member is shown in only two of these states: as the public address in Ready and as
  // the reason in Retrying.
  EXPECT_EQ(rendezvous_status_line({RendezvousStatus::Kind::Ready, "81.2.3.4"}),
            "fuera de casa: listo; desde la calle este PC se ve como 81.2.3.4");
  EXPECT_EQ(rendezvous_status_line({RendezvousStatus::Kind::Retrying, "x"}), "fuera de casa: sin enlace (x); se reintenta");
}

TEST(RendezvousBackoff, doubles_from_five_seconds_up_to_five_minutes) {
  using std::chrono::milliseconds;
  milliseconds delay{5000};
  std::vector<long long> seen;
  for (int i = 0; i < 8; ++i) {
    // The step comes before the record, so the list starts at 10 and not 5. After 160 the double
    // would be 320, which the limit cuts to 300, where it stays.
    delay = next_backoff(delay, milliseconds{300'000});
    seen.push_back(delay.count() / 1000);
  }
  EXPECT_EQ(seen, (std::vector<long long>{10, 20, 40, 80, 160, 300, 300, 300}));
}

// Failed connections grow the wait; one that registered starts it again from the first delay.
TEST(RendezvousBackoff, a_good_connection_starts_the_delays_afresh) {
  using std::chrono::milliseconds;
  // The default timings are used as they are, so the list below holds only while the first delay
  // is 5 s and the limit is at least 40 s.
  const RendezvousTimings timings;
  milliseconds delay = timings.first_backoff;
  std::vector<long long> seen;
  for (const bool registered : {false, false, false, true, false, false, true, true}) {
    // The delay is fed back in on each turn. Three failures give 10, 20 and 40; a registered
    // connection gives 5 whatever came before, and the next failure doubles from there to 10.
    delay = reconnect_backoff(delay, registered, timings);
    seen.push_back(delay.count() / 1000);
  }
  EXPECT_EQ(seen, (std::vector<long long>{10, 20, 40, 5, 10, 20, 5, 5}));
}

}  // namespace
}  // namespace quorblend::host
