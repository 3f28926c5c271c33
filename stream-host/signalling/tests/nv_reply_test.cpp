/*
 * Pins down the exact bytes a reply turns into on its way to a client. A reply starts from
 * ok_reply, error_reply or a raw or not-found value, render_reply turns it into a body, a content
 * type and an HTTP status, and write_http_response puts the status line and headers in front. Most
 * expectations compare whole strings, so a change in white space, header order or escaping fails
 * here.
 */
#include <gtest/gtest.h>

#include <string>

#include "stream_host/signalling/nv_reply.hpp"

namespace quorblend::host {
namespace {

std::string body_text(const RenderedReply& r) { return std::string(r.body.begin(), r.body.end()); }

std::string bytes_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

constexpr const char* kProlog = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

TEST(XmlReply, empty_success_envelope) {
  const RenderedReply r = render_reply(ok_reply());
  EXPECT_EQ(body_text(r), std::string(kProlog) + "<root status_code=\"200\"></root>");
  EXPECT_EQ(r.content_type, "text/xml");
  EXPECT_EQ(r.http_status, 200);
}

TEST(XmlReply, error_goes_in_the_attributes_and_is_sent_as_http_200) {
  // Ties the constant to the text spelled out below: the first sentence with its trailing space is
  // 30 characters, the second is 32.
  ASSERT_EQ(kNotAuthorizedMessage.size(), 62u);
  const RenderedReply r = render_reply(error_reply(401, kNotAuthorizedMessage));
  EXPECT_EQ(body_text(r), std::string(kProlog) +
                              "<root status_code=\"401\" status_message=\"The client is not authorized. "
                              "Certificate verification failed.\"></root>");
  const std::string wire = bytes_text(write_http_response(r.http_status, r.content_type, r.body));
  EXPECT_TRUE(wire.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n")) << wire;
}

TEST(XmlReply, escaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Escaping is a single pass that does not recognise existing entities, so "&amp;" becomes
  // "&amp;amp;". The apostrophe stays because the attributes are written in double quotes. The NUL
  // case needs its explicit length 3, since the plain string constructor would stop after "n". The
  // byte 0xFF cannot occur in UTF-8 and turns into U+FFFD, while the valid C2 85 passes through.
  const Case cases[] = {
      {"a<b>c&d\"e'f", "a&lt;b&gt;c&amp;d&quot;e'f"},
      {"&amp;", "&amp;amp;"},
      {std::string("x\x01y\x1Fz\tq\nr\rs"), "xyz\tq\nr\rs"},  // controls XML forbids are dropped
      {std::string("n\0m", 3), "nm"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", ""},  // U+FFFE and U+FFFF are not XML characters
      {"\xC2\x85\xC3\xA9\xF0\x9F\x8E\xAE", "\xC2\x85\xC3\xA9\xF0\x9F\x8E\xAE"},
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_xml_text(c.in), c.out) << c.in;
  // Shows that the status_message attribute gets the same treatment: the control byte vanishes and
  // the two brackets are escaped.
  const RenderedReply r = render_reply(error_reply(400, "<\x02>"));
  EXPECT_NE(body_text(r).find("status_message=\"&lt;&gt;\""), std::string::npos);
}

TEST(XmlReply, element_writers_chain_without_white_space) {
  NvReply::Xml x = ok_reply();
  x = element_u16(std::move(x), "a", 0);
  // The largest 64-bit value here and the largest 32-bit one below would show a writer that
  // narrows or goes through a signed type.
  x = element_u64(std::move(x), "b", UINT64_MAX);
  x = element_text(std::move(x), "c", "T&T");
  x = element_paired(std::move(x), true);
  x = element_digit(std::move(x), "d", 0);
  // Raw XML is taken over unescaped, unlike the text element above, so its caller has to pass
  // well-formed markup.
  x = append_raw_xml(std::move(x), "<e x=\"1\"/>");
  x = element_u32(std::move(x), "f", 4294967295u);
  EXPECT_EQ(x.body,
            "<a>0</a><b>18446744073709551615</b><c>T&amp;T</c><paired>1</paired><d>0</d><e x=\"1\"/>"
            "<f>4294967295</f>");
}

TEST(HttpBytes, raw_and_not_found) {
  // An empty raw body still gets an explicit Content-Length of 0.
  RenderedReply raw = render_reply(NvReply::Raw{{}, "image/png"});
  EXPECT_EQ(bytes_text(write_http_response(raw.http_status, raw.content_type, raw.body)),
            "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  RenderedReply nf = render_reply(NvReply::NotFound{});
  EXPECT_EQ(bytes_text(write_http_response(nf.http_status, nf.content_type, nf.body)),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
            "Not Found");
}

TEST(HttpBytes, reason_phrases) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {409, "Conflict"},    {500, "Internal Server Error"}, {503, "OK"}, {200, "OK"},
  };
  for (const auto& [status, phrase] : cases) {
    const std::string wire = bytes_text(write_http_response(status, "text/xml", {}));
    EXPECT_TRUE(wire.starts_with("HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\n")) << wire;
  }
}

}  // namespace
}  // namespace quorblend::host
