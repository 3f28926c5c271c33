#pragma once
// The answer of a control-service route and its rendering. GameStream clients read the outcome from
// the root element's status_code attribute, so every XML reply goes out with HTTP 200; only a missing
// app asset is a real HTTP 404.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorblend::host {

struct NvReply {
  // Child elements of the envelope, built by the element writers below.
  struct Xml {
    std::string body;
    std::optional<std::string> status_message;
    std::uint16_t status_code = 200;
  };
  struct Raw {
    std::vector<std::uint8_t> bytes;
    std::string_view content_type;  // a fixed text such as "image/png"
  };
  struct NotFound {};

  std::variant<Xml, Raw, NotFound> value;

  NvReply() : value(Xml{}) {}  // an empty success envelope
  NvReply(Xml xml) : value(std::move(xml)) {}  // NOLINT: a route hands back any of the three kinds
  NvReply(Raw raw) : value(std::move(raw)) {}  // NOLINT
  NvReply(NotFound nf) : value(nf) {}          // NOLINT

  const Xml* xml() const { return std::get_if<Xml>(&value); }
};

// A fresh success reply: status 200, no message, empty body.
inline NvReply::Xml ok_reply() { return {}; }

// An error reply: the code and a copy of the message, empty body.
NvReply::Xml error_reply(std::uint16_t status_code, std::string_view message);

// Element writers: each appends "<name>value</name>" with the value escaped, and hands the reply back
// so calls chain.
NvReply::Xml element_text(NvReply::Xml reply, std::string_view name, std::string_view value);
NvReply::Xml element_u16(NvReply::Xml reply, std::string_view name, std::uint16_t value);
NvReply::Xml element_u32(NvReply::Xml reply, std::string_view name, std::uint32_t value);
NvReply::Xml element_u64(NvReply::Xml reply, std::string_view name, std::uint64_t value);
// One decimal digit; callers pass 0 or 1.
NvReply::Xml element_digit(NvReply::Xml reply, std::string_view name, std::uint8_t digit);
// "<paired>D</paired>".
NvReply::Xml element_paired(NvReply::Xml reply, bool paired);
// Appends composed XML exactly as given (elements with attributes, nested elements).
NvReply::Xml append_raw_xml(NvReply::Xml reply, std::string_view xml);

// The one XML text escaper of every reply: quote, ampersand, less-than and greater-than become
// entities; characters XML 1.0 does not allow at all (most C0 controls, U+FFFE, U+FFFF) are dropped
// and invalid UTF-8 becomes U+FFFD, so any text from a client or a file keeps the reply well-formed.
std::string escape_xml_text(std::string_view text);
void append_escaped_xml(std::string& out, std::string_view text);

struct RenderedReply {
  std::string_view content_type;
  std::uint16_t http_status = 200;
  std::vector<std::uint8_t> body;
};

RenderedReply render_reply(NvReply reply);

// Status line, Content-Type, Content-Length, "Connection: close", blank line, body: one buffer.
std::vector<std::uint8_t> write_http_response(std::uint16_t http_status, std::string_view content_type,
                                              const std::vector<std::uint8_t>& body);

// Texts that several routes answer with, kept in one place.
inline constexpr std::string_view kNotAuthorizedMessage =
    "The client is not authorized. Certificate verification failed.";
inline constexpr std::string_view kInternalErrorMessage = "Internal error";

}  // namespace quorblend::host
