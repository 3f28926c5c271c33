/*
 * Turns the text of a request head into an HttpRequest and answers lookups in its query. The
 * parser splits the request line into method and target, then drains two readers, one over the
 * query string and one over the header lines; each keeps its unread remainder and hands out one
 * pair per call until it returns nullopt. Query keys and values are percent-decoded, the path is
 * not, and header names end up in lower case. Shortening a name to fit a DNS label stands apart
 * from this.
 */
#include "platform/text.hpp"
#include "stream_host/signalling/http_request.hpp"
#include "core/utf8_text.hpp"

#include <cstdint>
#include <vector>

namespace quorblend::host {
namespace {

// Splits at runs of white space, ignoring white space at both ends; at most `max_words` are kept.
std::vector<std::string_view> split_words(std::string_view line, std::size_t max_words) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  // Stepping by code point lets multi-byte white space separate words too. Once max_words are
  // found the rest of the line is left unread, so a request line's HTTP version is not checked.
  while (pos < line.size() && words.size() < max_words) {
    std::size_t next = pos;
    const char32_t cp = platform::next_code_point(line, next);
    const std::size_t len = next - pos;
    if (platform::is_unicode_whitespace(cp)) {
      if (word_start != std::string_view::npos) {
        words.push_back(line.substr(word_start, pos - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += len;
  }
  if (word_start != std::string_view::npos && words.size() < max_words) {
    words.push_back(line.substr(word_start, pos - word_start));
  }
  return words;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && platform::hex_digit(text[i + 1]) >= 0 &&
               platform::hex_digit(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, "A". A '%' without two hex digits after it is kept as it is.
      bytes.push_back(static_cast<char>(platform::hex_digit(text[i + 1]) * 16 + platform::hex_digit(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Conversion waits for the whole text because one character may span several escapes, as in
  // "%C3%A9".
  return utf8_lossy(bytes);
}

std::optional<std::pair<std::string, std::string>> QueryPairReader::next_query_pair() {
  while (!rest_.empty()) {
    const std::size_t amp = rest_.find('&');
    const std::string_view piece = rest_.substr(0, amp);
    // Pieces are cut before decoding, so "%26" or "%3D" inside a value cannot split it. "a=1&&b"
    // gives ("a", "1"), then ("b", "").
    rest_ = amp == std::string_view::npos ? std::string_view{} : rest_.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::pair{percent_decode(piece), std::string{}};
    return std::pair{percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1))};
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> HeaderLineReader::next_header_line() {
  while (!done_) {
    const std::size_t crlf = rest_.find("\r\n");
    const std::string_view line = rest_.substr(0, crlf);
    if (crlf == std::string_view::npos) {
      // The last line has no CRLF after it, so done_ ends the loop, not an empty rest_.
      done_ = true;
    } else {
      rest_ = rest_.substr(crlf + 2);
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(trim_white_space(line.substr(0, colon)));
    for (char& ch : name) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return std::pair{std::move(name), std::string(trim_white_space(line.substr(colon + 1)))};
  }
  return std::nullopt;
}

std::optional<HttpRequest> parse_http_request(std::string_view head) {
  const std::size_t crlf = head.find("\r\n");
  const std::string_view request_line = head.substr(0, crlf);
  const std::string_view header_lines =
      crlf == std::string_view::npos ? std::string_view{} : head.substr(crlf + 2);

  const std::vector<std::string_view> words = split_words(request_line, 2);
  if (words.size() < 2) return std::nullopt;

  HttpRequest request;
  request.method = std::string(words[0]);
  const std::string_view target = words[1];
  const std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) {
    QueryPairReader pairs(target.substr(question + 1));
    // Assigning in arrival order keeps the last value of a repeated key.
    while (auto pair = pairs.next_query_pair()) request.query[std::move(pair->first)] = std::move(pair->second);
  }
  // A head with only a request line has no header lines at all; an empty remainder after it is one
  // empty line, which the reader skips like any line without ':'.
  if (crlf != std::string_view::npos) {
    HeaderLineReader lines(header_lines);
    while (auto pair = lines.next_header_line()) request.headers[std::move(pair->first)] = std::move(pair->second);
  }
  return request;
}

// Null means the key is absent; "key" or "key=" gives an empty string. The pointer aims into the
// query map, so it must not outlive the request.
const std::string* HttpRequest::query_value(std::string_view key) const {
  const auto it = query.find(std::string(key));
  return it == query.end() ? nullptr : &it->second;
}

bool HttpRequest::query_flag(std::string_view key) const {
  const std::string* value = query_value(key);
  return value != nullptr && *value == "1";
}

std::string_view truncate_dns_label(std::string_view name) {
  constexpr std::size_t kMaxLabel = 63;
  if (name.size() <= kMaxLabel) return name;
  // With 62 ASCII bytes and then a two-byte character, name[63] is a continuation byte, so the cut
  // moves back to 62 and the character goes whole.
  std::size_t cut = kMaxLabel;
  while (cut > 0 && (static_cast<std::uint8_t>(name[cut]) & 0xC0) == 0x80) --cut;
  std::string_view prefix = name.substr(0, cut);
  while (!prefix.empty()) {
    std::size_t len = 0;
    if (!platform::is_unicode_whitespace(code_point_before(prefix, prefix.size(), len))) break;
    prefix.remove_suffix(len);
  }
  return prefix;
}

}  // namespace quorblend::host
