/*
 * Builds the XML replies of the host and turns them into HTTP bytes. A reply is passed by value
 * through the element helpers, which each add to the end of its body and hand it back, so the
 * order of calls is the order of elements. render_reply then wraps that body in the root element
 * with its status attributes, and write_http_response puts the HTTP head in front. Element values
 * are escaped on the way in, while element names and raw fragments are copied as they stand.
 */
#include "stream_host/signalling/nv_reply.hpp"

#include <charconv>
#include <cstring>

#include "stream_host/signalling/http_request.hpp"

namespace quorblend::host {
namespace {

template <class T>
std::string decimal(T value) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

NvReply::Xml append_element(NvReply::Xml reply, std::string_view name, std::string_view value) {
  std::string& body = reply.body;
  // The 5 counts the characters < > </ and >. For "paired" with value "1" that makes 2 * 6 + 1 + 5
  // = 18; escaping may still grow the value past this.
  body.reserve(body.size() + 2 * name.size() + value.size() + 5);
  body.push_back('<');
  body.append(name);
  body.push_back('>');
  append_escaped_xml(body, value);
  body.append("</");
  body.append(name);
  body.push_back('>');
  return reply;
}

bool allowed_in_xml(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Requires valid UTF-8 with `pos` on the first byte of a sequence: neither the continuation bytes
// nor the end of `s` are checked here.
char32_t decode_valid(std::string_view s, std::size_t pos, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // The mask strips the length bits from the lead byte. For C3 A9, len is 2 and the mask 0x1F,
  // leaving 3; the loop then gives (3 << 6) | 0x29 = 0xE9.
  char32_t cp = b0 & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return cp;
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    default: return "OK";
  }
}

}  // namespace

void append_escaped_xml(std::string& out, std::string_view text) {
  // Only a text that is not valid UTF-8 pays for the copy.
  std::string repaired;
  bool plain_ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      plain_ascii = false;
      break;
    }
  }
  // Pure ASCII already meets what decode_valid requires. `repaired` is declared outside this block
  // because `text` views it until the loop ends.
  if (!plain_ascii) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = 0;
    const char32_t cp = decode_valid(text, pos, len);
    switch (cp) {
      // Quotes are escaped because render_reply also uses this function inside a double-quoted
      // attribute.
      case '"': out.append("&quot;"); break;
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      default:
        // Characters that XML 1.0 forbids, such as 0x01, are dropped, since escaping could not
        // make them legal either.
        if (allowed_in_xml(cp)) out.append(text.substr(pos, len));
        break;
    }
    pos += len;
  }
}

std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_xml(out, text);
  return out;
}

NvReply::Xml error_reply(std::uint16_t status_code, std::string_view message) {
  NvReply::Xml reply;
  reply.status_code = status_code;
  reply.status_message = std::string(message);
  return reply;
}

NvReply::Xml element_text(NvReply::Xml reply, std::string_view name, std::string_view value) {
  return append_element(std::move(reply), name, value);
}
NvReply::Xml element_u16(NvReply::Xml reply, std::string_view name, std::uint16_t value) {
  return append_element(std::move(reply), name, decimal(value));
}
NvReply::Xml element_u32(NvReply::Xml reply, std::string_view name, std::uint32_t value) {
  return append_element(std::move(reply), name, decimal(value));
}
NvReply::Xml element_u64(NvReply::Xml reply, std::string_view name, std::uint64_t value) {
  return append_element(std::move(reply), name, decimal(value));
}
NvReply::Xml element_digit(NvReply::Xml reply, std::string_view name, std::uint8_t digit) {
  // The remainder keeps the value to one character, so 12 would be written as "2".
  const char c = static_cast<char>('0' + (digit % 10));
  return append_element(std::move(reply), name, std::string_view(&c, 1));
}
NvReply::Xml element_paired(NvReply::Xml reply, bool paired) {
  return element_digit(std::move(reply), "paired", paired ? 1 : 0);
}
// The caller must pass well-formed, already escaped markup, because render_reply copies the body
// unchanged.
NvReply::Xml append_raw_xml(NvReply::Xml reply, std::string_view xml) {
  reply.body.append(xml);
  return reply;
}

RenderedReply render_reply(NvReply reply) {
  RenderedReply out;
  if (auto* xml = std::get_if<NvReply::Xml>(&reply.value)) {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<root status_code=\"";
    text += decimal(xml->status_code);
    text.push_back('"');
    if (xml->status_message) {
      text += " status_message=\"";
      append_escaped_xml(text, *xml->status_message);
      text.push_back('"');
    }
    text.push_back('>');
    text += xml->body;
    text += "</root>";
    out.content_type = "text/xml";
    // The HTTP status stays 200 even for an error_reply: a refusal with 403 shows only in the
    // root's status_code attribute.
    out.http_status = 200;
    out.body.assign(text.begin(), text.end());
  } else if (auto* raw = std::get_if<NvReply::Raw>(&reply.value)) {
    out.content_type = raw->content_type;
    out.http_status = 200;
    out.body = std::move(raw->bytes);
  } else {
    static constexpr std::string_view kNotFound = "Not Found";
    out.content_type = "text/plain";
    out.http_status = 404;
    out.body.assign(kNotFound.begin(), kNotFound.end());
  }
  return out;
}

std::vector<std::uint8_t> write_http_response(std::uint16_t http_status, std::string_view content_type,
                                              const std::vector<std::uint8_t>& body) {
  std::string head = "HTTP/1.1 ";
  head += decimal(http_status);
  head.push_back(' ');
  head += reason_phrase(http_status);
  head += "\r\nContent-Type: ";
  head += content_type;
  head += "\r\nContent-Length: ";
  head += decimal(body.size());
  // The empty line ends the head; the body bytes follow it directly, as many as Content-Length
  // announced.
  head += "\r\nConnection: close\r\n\r\n";
  std::vector<std::uint8_t> bytes;
  bytes.reserve(head.size() + body.size());
  bytes.insert(bytes.end(), head.begin(), head.end());
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

}  // namespace quorblend::host
