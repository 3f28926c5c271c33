// The meeting point's JSON lines: the strict reader (the tag anywhere, defaults, unknown members and
// tags ignored, repeated known members refused) and the byte-exact writer.

#include <array>
#include <limits>

#include "core/strict_json.hpp"
#include "stream_host/signalling/rendezvous.hpp"
#include "core/text.hpp"

namespace quorblend::host {
namespace {

using json::Value;

// The members of one object by name; a known name given twice refuses the whole message, while
// repeats of names the variant does not know are let through.
class Members {
 public:
  // Matches each member against the known names and gives up as soon as a known one turns up a
  // second time, even if both values are equal. With known names token and ch,
  // {"token":"a","x":1,"x":2} passes, while {"token":"a","token":"a"} gives nullopt.
  static std::optional<Members> of(const Value& object, std::initializer_list<std::string_view> known) {
    Members m;
    for (const auto& [key, value] : object.members) {
      for (const std::string_view name : known) {
        if (key != name) continue;
        for (const auto& [seen, unused] : m.found_) {
          if (seen == name) return std::nullopt;
        }
        // Stores the view from the known list, not the message's key, and a pointer into the
        // object. The parsed object must therefore outlive the Members made from it.
        m.found_.emplace_back(name, &value);
      }
    }
    return m;
  }
  // Null means the member was not in the message. A member written as JSON null is still found and
  // returns its Value, which is how the readers tell missing from wrong type.
  const Value* get(std::string_view name) const {
    for (const auto& [n, v] : found_) {
      if (n == name) return v;
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<std::string_view, const Value*>> found_;
};

// Required text: nothing when missing or of another type.
std::optional<std::string> required_text(const Members& m, std::string_view name) {
  const Value* v = m.get(name);
  if (v == nullptr) return std::nullopt;
  const std::string* s = json::as_string(*v);
  if (s == nullptr) return std::nullopt;
  return *s;
}

// Defaulted text: empty when missing; nothing when present with another type (null included).
std::optional<std::string> defaulted_text(const Members& m, std::string_view name) {
  const Value* v = m.get(name);
  if (v == nullptr) return std::string();
  const std::string* s = json::as_string(*v);
  if (s == nullptr) return std::nullopt;
  return *s;
}

// A missing member and one that as_u32 turns down give the same nullopt, so callers need a single
// check.
std::optional<std::uint32_t> required_u32(const Members& m, std::string_view name) {
  const Value* v = m.get(name);
  return v == nullptr ? std::nullopt : json::as_u32(*v);
}

std::optional<std::uint16_t> required_u16(const Members& m, std::string_view name) {
  const Value* v = m.get(name);
  return v == nullptr ? std::nullopt : json::as_u16(*v);
}

// All five members are required. The values are read first and tested together, so nothing is
// moved out of an optional that may be empty.
std::optional<Candidate> read_candidate(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto m = Members::of(v, {"kind", "ip", "video", "control", "audio"});
  if (!m) return std::nullopt;
  auto kind = required_text(*m, "kind");
  auto ip = required_text(*m, "ip");
  auto video = required_u16(*m, "video");
  auto control = required_u16(*m, "control");
  auto audio = required_u16(*m, "audio");
  if (!kind || !ip || !video || !control || !audio) return std::nullopt;
  return Candidate{std::move(*kind), std::move(*ip), *video, *control, *audio};
}

// A missing list counts as an empty one, but a present member that is not an array is refused.
std::optional<std::vector<Candidate>> defaulted_candidates(const Members& m) {
  const Value* v = m.get("candidates");
  if (v == nullptr) return std::vector<Candidate>{};
  if (!v->is_array()) return std::nullopt;
  std::vector<Candidate> out;
  for (const Value& item : v->items) {
    auto c = read_candidate(item);
    // One bad candidate refuses the whole list, and through it the whole message; it is not
    // skipped.
    if (!c) return std::nullopt;
    out.push_back(std::move(*c));
  }
  return out;
}

// Picks the variant by tag and reads just the members that variant knows. Nullopt means a known
// tag with bad members, while an unrecognised tag gives Unknown, so the caller can ignore newer
// messages without treating them as malformed. A new variant must list its member names in
// Members::of, since get finds nothing that was not listed there.
std::optional<FromServer> read_variant(std::string_view tag, const Value& object) {
  using namespace from_server;
  // The two variants without members never look at the object, so whatever else it carries is
  // ignored, repeats included.
  if (tag == "beat") return Beat{};
  if (tag == "replaced") return Replaced{};
  if (tag == "registered") {
    auto m = Members::of(object, {"public"});
    if (!m) return std::nullopt;
    auto pub = required_text(*m, "public");
    if (!pub) return std::nullopt;
    return Registered{std::move(*pub)};
  }
  if (tag == "knock") {
    auto m = Members::of(object, {"token", "name", "ident", "candidates"});
    if (!m) return std::nullopt;
    auto token = required_text(*m, "token");
    auto name = defaulted_text(*m, "name");
    auto ident = defaulted_text(*m, "ident");
    auto candidates = defaulted_candidates(*m);
    if (!token || !name || !ident || !candidates) return std::nullopt;
    return Knock{std::move(*token), std::move(*name), std::move(*ident), std::move(*candidates)};
  }
  if (tag == "open") {
    auto m = Members::of(object, {"token", "ch", "port", "from"});
    if (!m) return std::nullopt;
    auto token = required_text(*m, "token");
    auto ch = required_u32(*m, "ch");
    auto port = required_u16(*m, "port");
    auto from = defaulted_text(*m, "from");
    if (!token || !ch || !port || !from) return std::nullopt;
    return Open{std::move(*token), *ch, *port, std::move(*from)};
  }
  if (tag == "data") {
    auto m = Members::of(object, {"token", "ch", "b64"});
    if (!m) return std::nullopt;
    auto token = required_text(*m, "token");
    auto ch = required_u32(*m, "ch");
    auto b64 = required_text(*m, "b64");
    if (!token || !ch || !b64) return std::nullopt;
    return Data{std::move(*token), *ch, std::move(*b64)};
  }
  if (tag == "close") {
    auto m = Members::of(object, {"token", "ch"});
    if (!m) return std::nullopt;
    auto token = required_text(*m, "token");
    auto ch = required_u32(*m, "ch");
    if (!token || !ch) return std::nullopt;
    return Close{std::move(*token), *ch};
  }
  if (tag == "error") {
    auto m = Members::of(object, {"why"});
    if (!m) return std::nullopt;
    auto why = required_text(*m, "why");
    if (!why) return std::nullopt;
    return Error{std::move(*why)};
  }
  return Unknown{};
}

// ---- writer ----

void put_text(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and would pass the test for
    // control characters below; the unsigned copy keeps UTF-8 bytes out of that branch.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          // Everything else is copied byte for byte, so multi-byte UTF-8 stays unescaped and a
          // slash gets no backslash.
          out += ch;
        }
    }
  }
  out += '"';
}

// Appends one JSON object straight to a shared string. The constructor writes the opening brace
// and end() the closing one; no destructor does it, so each writer needs exactly one end().
// Members come out in call order, without spaces.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // Writes the comma, name and colon but no value. A caller that uses it directly must append one
  // complete value to the same string before touching this writer again.
  ObjectWriter& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    put_text(out_, k);
    out_ += ':';
    return *this;
  }
  ObjectWriter& text(std::string_view k, std::string_view v) {
    key(k);
    put_text(out_, v);
    return *this;
  }
  ObjectWriter& number(std::string_view k, std::uint64_t v) {
    key(k);
    out_ += std::to_string(v);
    return *this;
  }
  ObjectWriter& boolean(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
    return *this;
  }
  void end() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Writes a bare array as the value after a key() call; an empty list becomes []. Each element has
// a temporary writer of its own, so its commas are counted apart from those of the outer object.
void put_candidates(std::string& out, const std::vector<Candidate>& candidates) {
  out += '[';
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i != 0) out += ',';
    const Candidate& c = candidates[i];
    ObjectWriter(out)
        .text("kind", c.kind)
        .text("ip", c.ip)
        .number("video", c.video)
        .number("control", c.control)
        .number("audio", c.audio)
        .end();
  }
  out += ']';
}

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of the alphabet above, with -1 for a character outside it. For example 'a' gives 26,
// '0' gives 52 and '/' gives 63.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Parses one line, finds the tag in a pass of its own because it may stand after the other
// members, then hands the whole object to read_variant. Nullopt covers bad JSON, a value that is
// not an object, a missing, repeated or non-text tag, and bad members.
std::optional<FromServer> read_from_server(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed.value || !parsed.value->is_object()) return std::nullopt;
  const Value& object = *parsed.value;
  const std::string* tag = nullptr;
  for (const auto& [key, value] : object.members) {
    if (key != "t") continue;
    // The tag needs its own check for repeats: it is not in any variant's known list, so Members
    // would let a second one through.
    if (tag != nullptr) return std::nullopt;
    tag = json::as_string(value);
    if (tag == nullptr) return std::nullopt;
  }
  if (tag == nullptr) return std::nullopt;
  return read_variant(*tag, object);
}

// Builds one line per message, with the variant chosen at compile time inside the visitor. The
// order of the calls is the order of the bytes, so moving a member changes the output. The last
// branch takes whatever type is left and needs token and ch.
std::string write_to_server(const ToServer& message) {
  std::string out;
  std::visit(
      [&out](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        ObjectWriter w(out);
        if constexpr (std::is_same_v<T, to_server::Register>) {
          w.text("t", "register").text("host", m.host).text("ident", m.ident).text("local", m.local).key("ports");
          // The nested object goes to the same string, between the "ports" key and the next
          // member. It must be ended before w is used again.
          ObjectWriter(out)
              .number("http", m.ports.http)
              .number("https", m.ports.https)
              .number("rtsp", m.ports.rtsp)
              .number("video", m.ports.video)
              .number("control", m.ports.control)
              .number("audio", m.ports.audio)
              .end();
          w.text("version", m.version);
        } else if constexpr (std::is_same_v<T, to_server::Beat>) {
          w.text("t", "beat");
        } else if constexpr (std::is_same_v<T, to_server::Answer>) {
          w.text("t", "answer").text("token", m.token).boolean("accept", m.accept).text("ident", m.ident).key(
              "candidates");
          put_candidates(out, m.candidates);
        } else if constexpr (std::is_same_v<T, to_server::Data>) {
          w.text("t", "data").text("token", m.token).number("ch", m.ch).text("b64", m.b64);
        } else {
          w.text("t", "close").text("token", m.token).number("ch", m.ch);
        }
        w.end();
      },
      message);
  // Control characters inside texts are escaped, so this is the one line feed in the result and
  // marks where the message ends.
  out += '\n';
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups of four characters: 3 bytes need 5 / 3 * 4 = 4, and 4 bytes need 6 /
  // 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The lone byte sits at the top of the 24 bits and the rest is zero. For 0x4D the two digits
    // are 19 and 16, which gives TQ==.
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Collects digits in groups of four and turns each full group into three bytes; what is left at
// the end is handled after the loop. Empty text gives an empty vector, and a character outside the
// alphabet refuses everything.
std::optional<std::vector<std::uint8_t>> decode_base64_lenient(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::array<int, 4> group{};
  std::size_t n = 0;
  for (const char c : text) {
    // Padding and this whitespace are skipped wherever they stand, so padding is optional and
    // wrapped text decodes too.
    if (c == '=' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') continue;
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    group[n++] = v;
    if (n == 4) {
      // For TWFu the digits 19, 22, 5 and 46 become the bytes 77, 97 and 110.
      out.push_back(static_cast<std::uint8_t>((group[0] << 2) | (group[1] >> 4)));
      out.push_back(static_cast<std::uint8_t>(((group[1] & 0xF) << 4) | (group[2] >> 2)));
      out.push_back(static_cast<std::uint8_t>(((group[2] & 0x3) << 6) | group[3]));
      n = 0;
    }
  }
  if (n == 1) {
    out.push_back(static_cast<std::uint8_t>(group[0] << 2));
  } else if (n == 2) {
    // Two digits carry one whole byte; the low four bits of the second are dropped. TQ gives 19 <<
    // 2 | 16 >> 4 = 77.
    out.push_back(static_cast<std::uint8_t>((group[0] << 2) | (group[1] >> 4)));
  } else if (n == 3) {
    out.push_back(static_cast<std::uint8_t>((group[0] << 2) | (group[1] >> 4)));
    out.push_back(static_cast<std::uint8_t>(((group[1] & 0xF) << 4) | (group[2] >> 2)));
  }
  return out;
}

std::string candidate_text(const Candidate& c) {
  return c.kind + " " + c.ip + ":" + std::to_string(c.video) + "," + std::to_string(c.control) + "," +
         std::to_string(c.audio);
}

std::string candidates_text(const std::vector<Candidate>& candidates) {
  std::string out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i != 0) out += " \u00B7 ";
    out += candidate_text(candidates[i]);
  }
  return out;
}

// Joins pieces of the stream into lines, keeping an unfinished line in partial_ for the next call.
// A fault is sticky: later calls take no bytes and return it again. Lines completed before the
// fault stay in the caller's vector.
LineFramer::Fault LineFramer::push(std::string_view bytes, std::vector<std::string>& lines) {
  while (fault_ == Fault::None && !bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf);
    // A carriage return before the line feed is not counted against the cap.
    if (partial_.size() + piece.size() > max_ + 1) {
      fault_ = Fault::TooLong;
      break;
    }
    partial_.append(piece);
    if (lf == std::string_view::npos) {
      // Without a line feed yet, one byte over the cap is tolerated only if it is a carriage
      // return that may belong to the line end. With a cap of 4, "abcd\r" waits for more, while
      // "abcde" fails at once.
      if (partial_.size() > max_ && !(partial_.size() == max_ + 1 && partial_.back() == '\r')) fault_ = Fault::TooLong;
      break;
    }
    bytes.remove_prefix(lf + 1);
    std::string line = std::move(partial_);
    // A moved-from string has no guaranteed content, so it is cleared before it collects the next
    // line.
    partial_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Catches a finished line whose extra byte was not a carriage return: with a cap of 4,
    // "abcde\n" gets past the first check and stops here.
    if (line.size() > max_) {
      fault_ = Fault::TooLong;
      break;
    }
    if (!is_valid_utf8(line)) {
      fault_ = Fault::NotUtf8;
      break;
    }
    // Trimming comes after the length check, so surrounding whitespace counts against the cap.
    lines.emplace_back(trim_unicode(line));
  }
  return fault_;
}

}  // namespace quorblend::host
