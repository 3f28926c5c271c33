/*
 * Reads RTSP requests out of raw bytes and writes replies back as text. A receiver calls
 * rtsp_request_size on its growing buffer until that gives a size and the buffer holds that many
 * bytes, then passes them to parse_rtsp_request. Both find the same blank line and use the same
 * declared length, so they agree on where the body ends. Replies start from rtsp_status, gain
 * headers through the with_ helpers and are turned into bytes by serialize_rtsp_reply. The
 * trimming and number parsing also serve the ANNOUNCE handler.
 */
#include <algorithm>
#include <limits>

#include "stream_host/session/rtsp.hpp"
#include "core/text.hpp"

namespace quorblend::host {

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// Gives the offset where the blank-line marker begins; callers add its four bytes to reach the
// body.
std::optional<std::size_t> find_header_end(std::span<const std::uint8_t> b) {
  const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  const auto at = text.find(kHeaderEnd);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// One decoded code point and its byte length, or nothing for a byte that starts no valid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_one(std::span<const std::uint8_t> b, std::size_t i) {
  // Needs i < b.size(); the first byte is read unchecked.
  const std::uint8_t c = b[i];
  if (c < 0x80) return std::pair{char32_t{c}, std::size_t{1}};
  std::size_t len = 0;
  char32_t cp = 0;
  // Smallest code point that needs this length. E2 82 AC decodes to 0x20AC, which is at least
  // 0x800 and passes; C0 80 decodes to 0, below 0x80, and is refused as overlong.
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the input is invalid, and the loop below relies on this
  // bound.
  if (i + len > b.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b[i + k] & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b[i + k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Splits at Unicode white space; runs count once, leading space is skipped. `text` is valid UTF-8.
std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> out;
  const auto b = as_bytes(text);
  std::size_t i = 0, start = std::string_view::npos;
  while (i < b.size()) {
    const auto d = decode_one(b, i);
    // An undecodable byte counts as one byte of a word, so the scan still moves forward.
    const std::size_t len = d ? d->second : 1;
    const bool space = d && platform::is_unicode_whitespace(d->first);
    if (space) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // The last word has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // One leading plus is accepted; a minus sign, white space or a plus on its own is not.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Tested before multiplying, so value never wraps. For 32 bits, 429496729 may still take the
    // digit 5, giving 4294967295, but not 6.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace

// Returns a view into the caller's text, which must outlive it. An invalid byte at either end
// stops the trimming there.
std::string_view trim_unicode_space(std::string_view text) {
  auto b = as_bytes(text);
  std::size_t start = 0;
  while (start < b.size()) {
    const auto d = decode_one(b, start);
    if (!d || !platform::is_unicode_whitespace(d->first)) break;
    start += d->second;
  }
  std::size_t end = b.size();
  // Walk back over whole code points: find each one's first byte.
  while (end > start) {
    std::size_t lead = end - 1;
    while (lead > start && (b[lead] & 0xC0) == 0x80) --lead;
    const auto d = decode_one(b, lead);
    // The sequence must end exactly at `end`; otherwise the bytes walked over were stray
    // continuation bytes, not one code point.
    if (!d || lead + d->second != end || !platform::is_unicode_whitespace(d->first)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

namespace {

// The first Content-Length line with a parsable number wins, in any letter case; without one the
// length is 0. Lines here may end in a bare LF.
std::uint64_t declared_length(std::span<const std::uint8_t> head) {
  const std::string text = utf8_lossy(head);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_lower(trim_unicode_space(line.substr(0, colon))) != "content-length") continue;
    if (const auto v = parse_u64_decimal(trim_unicode_space(line.substr(colon + 1)))) return *v;
  }
  return 0;
}

}  // namespace

// Empty means the header isn't complete yet or the size can't be represented. A 40-byte head,
// blank line included, with Content-Length 10 gives 50, whether or not the body has arrived.
std::optional<std::size_t> rtsp_request_size(std::span<const std::uint8_t> buffer) {
  const auto end = find_header_end(buffer);
  if (!end) return std::nullopt;
  const std::uint64_t head = *end + kHeaderEnd.size();
  const std::uint64_t length = declared_length(buffer.first(head));
  // Compared by subtraction, since adding first could wrap to a small total.
  if (length > std::numeric_limits<std::uint64_t>::max() - head) return std::nullopt;
  const std::uint64_t total = head + length;
  if (total > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return static_cast<std::size_t>(total);
}

std::optional<RtspRequest> parse_rtsp_request(std::span<const std::uint8_t> buffer) {
  const auto end = find_header_end(buffer);
  if (!end) return std::nullopt;
  // Owns the characters that lines and tokens point into; whatever goes into the request is copied
  // out as its own string.
  const std::string head = utf8_lossy(buffer.first(*end));
  std::vector<std::string_view> lines;
  std::string_view rest = head;
  for (;;) {
    const auto at = rest.find("\r\n");
    // Pushed before the exit test, so lines holds at least one entry and lines.front() below is
    // valid.
    lines.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest = rest.substr(at + 2);
  }
  const auto tokens = split_unicode_space(lines.front());
  // Method and URI are enough; a third token, the protocol version, is neither required nor
  // checked.
  if (tokens.size() < 2) return std::nullopt;
  RtspRequest request;
  request.method = std::string(tokens[0]);
  request.uri = std::string(tokens[1]);
  // Equal names: the later line wins, as a stable sort followed by "last one stays" would give.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    // Names are stored in lower case, so lookups such as "cseq" and "host" must be too.
    request.headers[ascii_lower(trim_unicode_space(lines[i].substr(0, colon)))] =
        std::string(trim_unicode_space(lines[i].substr(colon + 1)));
  }
  if (const auto it = request.headers.find("cseq"); it != request.headers.end()) {
    request.cseq = parse_u32_decimal(it->second).value_or(0);
  }
  const std::size_t body_start = *end + kHeaderEnd.size();
  const std::uint64_t length = declared_length(buffer.first(body_start));
  const std::size_t available = buffer.size() - body_start;
  // The buffer may hold less than was declared, and the body is then whatever is there. The
  // minimum is taken in 64 bits, before narrowing.
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, available));
  request.body = utf8_lossy(buffer.subspan(body_start, take));
  return request;
}

RtspReply rtsp_ok(std::uint32_t cseq) { return rtsp_status(cseq, 200); }

// Replies made here begin with the CSeq header, by which a client matches them to its requests.
RtspReply rtsp_status(std::uint32_t cseq, std::uint16_t status) {
  RtspReply r;
  r.status = status;
  r.headers.emplace_back("CSeq", std::to_string(cseq));
  return r;
}

// Appends without looking for an equal name, so adding a header twice sends it twice.
RtspReply with_header(RtspReply reply, std::string name, std::string value) {
  reply.headers.emplace_back(std::move(name), std::move(value));
  return reply;
}

RtspReply with_connect_data(RtspReply reply, std::uint32_t connect_data) {
  return with_header(std::move(reply), "X-SS-Connect-Data", std::to_string(connect_data));
}

RtspReply with_ping_payload(RtspReply reply, std::string payload) {
  return with_header(std::move(reply), "X-SS-Ping-Payload", std::move(payload));
}

std::string_view rtsp_reason(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 454: return "Session Not Found";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The content headers are added here, and only for a non-empty body, so handlers set just the
// body.
std::string serialize_rtsp_reply(const RtspReply& reply) {
  std::string out = "RTSP/1.0 " + std::to_string(reply.status) + " " + std::string(rtsp_reason(reply.status)) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (!reply.body.empty()) {
    out += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += reply.body;
  return out;
}

// With no client in the slot the accept loop admits any address; once one is named, others are
// turned away.
void set_rtsp_client(RtspClientSlot& slot, std::optional<IpAddress> client) { slot.replace(std::move(client)); }

// While the slot is empty, SETUP and ANNOUNCE are answered with 503.
void set_rtsp_streams(RtspStreamsSlot& slot, std::optional<RtspStreams> streams) { slot.replace(std::move(streams)); }

}  // namespace quorblend::host
