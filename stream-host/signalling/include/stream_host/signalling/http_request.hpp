#pragma once
// One control-service request head, parsed leniently: a request is refused only when its request line
// has no target. The header-line reader is shared with the RTSP reader of the streaming session.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utf8_text.hpp"

namespace quorblend::host {

struct HttpRequest {
  std::string method;  // first word of the request line, as sent
  std::string path;    // the target before the first '?', not percent-decoded
  std::map<std::string, std::string> query;    // percent-decoded pairs; of a repeated key the last wins
  std::map<std::string, std::string> headers;  // lower-case name -> trimmed value; the last wins
  std::optional<boost::asio::ip::address> client_ip;  // filled in by the connection, not the parser
  // The connection came through the meeting point's relay; its address is what the relay reported,
  // so it never counts as the home network.
  bool relayed = false;
  // The meeting point's call the relayed connection belongs to; empty for a direct one.
  std::string relay_call;
  // The DER of the certificate the TLS client presented, paired or not; filled in by the connection.
  std::optional<std::vector<std::uint8_t>> tls_certificate;

  // The query value of exactly this key, or nothing when the key is absent.
  const std::string* query_value(std::string_view key) const;
  // True only when the key is present with exactly the value "1".
  bool query_flag(std::string_view key) const;
};

// The head is the text before the blank line (without the CR LF CR LF). Nothing when the request
// line has fewer than two words.
std::optional<HttpRequest> parse_http_request(std::string_view head);

// Walks the CR LF-separated header lines of a head, skipping lines without ':'.
class HeaderLineReader {
 public:
  explicit HeaderLineReader(std::string_view lines) : rest_(lines), done_(lines.empty()) {}
  // The next (lower-case name, trimmed value) pair, or nothing at the end.
  std::optional<std::pair<std::string, std::string>> next_header_line();

 private:
  std::string_view rest_;
  bool done_;
};

// Walks the '&'-separated pieces of a query string, skipping empty pieces.
class QueryPairReader {
 public:
  explicit QueryPairReader(std::string_view query) : rest_(query) {}
  // The next percent-decoded (key, value) pair, or nothing at the end.
  std::optional<std::pair<std::string, std::string>> next_query_pair();

 private:
  std::string_view rest_;
};

// '+' is a space, "%XY" with two hexadecimal digits is that byte, anything else is copied; the result
// is read as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// The name itself when it has at most 63 bytes; else its longest prefix of at most 63 bytes that ends
// on a character boundary, with trailing white space removed. A slice of the argument.
std::string_view truncate_dns_label(std::string_view name);

}  // namespace quorblend::host
