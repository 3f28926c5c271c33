// Steam's two KeyValues forms: the text files (libraryfolders.vdf, the app manifests) and the binary
// app-information cache, of which only each installed app's "common" / "type" is read.

#include <algorithm>
#include <unordered_set>

#include "stream_host/apps/game_library.hpp"
#include "core/text.hpp"
#include "core/utf8_text.hpp"

namespace quorblend::host {
namespace {

struct Token {
  enum class Kind { End, Text, Open, Close } kind = Kind::End;
  std::string text;
};

class VdfLexer {
 public:
  explicit VdfLexer(std::string_view text) : s_(text) {}

  Token next() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') return quoted();
      if (c == '{' || c == '}') {
        ++pos_;
        return Token{c == '{' ? Token::Kind::Open : Token::Kind::Close, {}};
      }
      if (c == '/') {
        // One slash is enough to start a comment.
        const auto eol = s_.find('\n', pos_);
        pos_ = eol == std::string_view::npos ? s_.size() : eol + 1;
        continue;
      }
      // Blanks and unquoted words are no tokens at all.
      ++pos_;
    }
    return Token{};
  }

 private:
  Token quoted() {
    Token t{Token::Kind::Text, {}};
    ++pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return t;
      if (c == '\\') {
        if (pos_ >= s_.size()) break;  // a last backslash is dropped
        const char e = s_[pos_++];
        t.text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        continue;
      }
      t.text += c;
    }
    return t;  // the end of the input ends an open text
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

class VdfParser {
 public:
  explicit VdfParser(std::string_view text) : lexer_(text) { advance(); }

  // Reads one list; true when it ended at a closing brace.
  bool list(std::vector<VdfNode>& out, std::size_t depth) {
    while (true) {
      switch (cur_.kind) {
        case Token::Kind::End: return false;
        case Token::Kind::Close: advance(); return true;
        case Token::Kind::Open: advance(); continue;  // a brace where a key belongs
        case Token::Kind::Text: break;
      }
      std::string key = std::move(cur_.text);
      advance();
      if (cur_.kind == Token::Kind::Text) {
        out.push_back(VdfNode{std::move(key), std::move(cur_.text)});
        advance();
      } else if (cur_.kind == Token::Kind::Open) {
        advance();
        std::vector<VdfNode> inner;
        bool closed;
        if (depth + 1 >= kVdfMaxDepth) {
          closed = skip_object();
        } else {
          closed = list(inner, depth + 1);
        }
        out.push_back(VdfNode{std::move(key), std::move(inner)});
        if (!closed) return false;
      }
      // Otherwise the key is dropped and the current token is read by the rules above.
    }
  }

 private:
  void advance() { cur_ = lexer_.next(); }

  // Past the closing brace of an object nested too deep to keep; true when one was found.
  bool skip_object() {
    std::size_t open = 1;
    while (cur_.kind != Token::Kind::End) {
      if (cur_.kind == Token::Kind::Open) ++open;
      if (cur_.kind == Token::Kind::Close && --open == 0) {
        advance();
        return true;
      }
      advance();
    }
    return false;
  }

  VdfLexer lexer_;
  Token cur_;
};

bool key_is(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

const VdfNode* first_with_key(const std::vector<VdfNode>& nodes, std::string_view key) {
  for (const auto& n : nodes) {
    if (key_is(n.key, key)) return &n;
  }
  return nullptr;
}

// --- binary ---

std::optional<std::uint32_t> le32(std::span<const std::uint8_t> b, std::size_t at) {
  if (at > b.size() || b.size() - at < 4) return std::nullopt;
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::optional<std::uint64_t> le64(std::span<const std::uint8_t> b, std::size_t at) {
  const auto lo = le32(b, at);
  const auto hi = le32(b, at + 4);
  if (!lo || !hi) return std::nullopt;
  return static_cast<std::uint64_t>(*hi) << 32 | *lo;
}

struct BinaryReader {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
  const std::vector<std::string>* keys = nullptr;  // the newer layout's key table
};

// A NUL-terminated string at the position (lossy UTF-8), the position moved past the NUL; nothing when
// no NUL is left, the position then unchanged.
std::optional<std::string> read_vdf_cstring(BinaryReader& r) {
  if (r.pos >= r.data.size()) return std::nullopt;
  const auto begin = r.data.begin() + static_cast<std::ptrdiff_t>(r.pos);
  const auto nul = std::find(begin, r.data.end(), std::uint8_t{0});
  if (nul == r.data.end()) return std::nullopt;
  std::string out = utf8_lossy(std::string_view(reinterpret_cast<const char*>(&*begin), static_cast<std::size_t>(nul - begin)));
  r.pos = static_cast<std::size_t>(nul - r.data.begin()) + 1;
  return out;
}

// Binary nesting is no deeper in real files than a handful of levels; past this an object ends.
constexpr std::size_t kBinaryMaxDepth = 256;

std::optional<std::string> find_app_type(BinaryReader& r, std::vector<std::string>& enclosing) {
  while (true) {
    if (r.pos >= r.data.size()) return std::nullopt;
    const std::uint8_t type = r.data[r.pos++];
    if (type == 8) return std::nullopt;
    std::string key;
    if (r.keys != nullptr) {
      const auto index = le32(r.data, r.pos);
      if (!index || *index >= r.keys->size()) return std::nullopt;
      r.pos += 4;
      key = (*r.keys)[*index];
    } else {
      auto k = read_vdf_cstring(r);
      if (!k) return std::nullopt;
      key = std::move(*k);
    }
    if (type > 10) return std::nullopt;
    switch (type) {
      case 0: {
        if (enclosing.size() >= kBinaryMaxDepth) return std::nullopt;
        enclosing.push_back(std::move(key));
        if (auto found = find_app_type(r, enclosing)) return found;
        enclosing.pop_back();
        break;
      }
      case 1: {
        auto value = read_vdf_cstring(r);
        if (!value) return std::nullopt;
        if (key_is(key, "type") && !enclosing.empty() && key_is(enclosing.back(), "common")) return value;
        break;
      }
      case 2:
      case 3:
      case 4:
      case 6:
        if (r.data.size() - r.pos < 4) return std::nullopt;
        r.pos += 4;
        break;
      case 7:
      case 10:
        if (r.data.size() - r.pos < 8) return std::nullopt;
        r.pos += 8;
        break;
      case 5: {
        while (true) {
          if (r.data.size() - r.pos < 2) return std::nullopt;
          const bool zero = r.data[r.pos] == 0 && r.data[r.pos + 1] == 0;
          r.pos += 2;
          if (zero) break;
        }
        break;
      }
      default: return std::nullopt;  // 9
    }
  }
}

}  // namespace

std::vector<VdfNode> parse_vdf_text(std::string_view text) {
  std::vector<VdfNode> top;
  VdfParser parser(text);
  // A stray closing brace at the top level ends the file: what follows is not read.
  parser.list(top, 0);
  return top;
}

const std::string* vdf_text(const std::vector<VdfNode>& nodes, std::string_view key) {
  const VdfNode* n = first_with_key(nodes, key);
  return n == nullptr ? nullptr : std::get_if<std::string>(&n->value);
}

const std::vector<VdfNode>* vdf_object(const std::vector<VdfNode>& nodes, std::string_view key) {
  const VdfNode* n = first_with_key(nodes, key);
  return n == nullptr ? nullptr : std::get_if<std::vector<VdfNode>>(&n->value);
}

std::map<std::uint32_t, std::string> read_appinfo_types(std::span<const std::uint8_t> file,
                                                        const std::vector<std::uint32_t>& wanted) {
  std::map<std::uint32_t, std::string> types;
  const auto magic = le32(file, 0);
  if (!magic || (*magic != kAppInfoMagicOld && *magic != kAppInfoMagicNew)) return types;
  const bool newer = *magic == kAppInfoMagicNew;
  if (newer && file.size() < 16) return types;
  std::optional<std::vector<std::string>> keys;
  if (newer) {
    const auto offset = le64(file, 8);
    if (offset && *offset <= file.size() && file.size() - *offset >= 4) {
      const std::uint32_t count = *le32(file, static_cast<std::size_t>(*offset));
      std::vector<std::string> table;
      table.reserve(std::min<std::size_t>(count, kAppInfoKeyTableReserveCap));
      BinaryReader r{file, static_cast<std::size_t>(*offset) + 4, nullptr};
      bool complete = true;
      for (std::uint32_t i = 0; i < count; ++i) {
        auto k = read_vdf_cstring(r);
        if (!k) {
          complete = false;
          break;
        }
        table.push_back(std::move(*k));
      }
      if (complete) keys = std::move(table);
    }
  }
  const std::unordered_set<std::uint32_t> want(wanted.begin(), wanted.end());
  std::size_t pos = newer ? 16 : 8;
  while (true) {
    const auto app_id = le32(file, pos);
    if (!app_id || *app_id == 0) break;
    const auto size = le32(file, pos + 4);
    if (!size) break;
    const std::uint64_t end = static_cast<std::uint64_t>(pos) + 8 + *size;
    if (end > file.size()) break;
    if (want.contains(*app_id) && 8 + static_cast<std::uint64_t>(*size) >= 68) {
      BinaryReader r{file.subspan(pos + 68, static_cast<std::size_t>(end) - (pos + 68)), 0, keys ? &*keys : nullptr};
      std::vector<std::string> enclosing;
      if (auto type = find_app_type(r, enclosing)) types[*app_id] = ascii_lower(*type);
    }
    pos = static_cast<std::size_t>(end);
  }
  return types;
}

}  // namespace quorblend::host
