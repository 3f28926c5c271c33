/*
 * Reads the title, artist and cover picture from an ID3v2 tag at the very start of a file.
 * read_id3_tags checks the ten-byte header, loads the tag into memory and walks its frames,
 * handing text bodies to decode_id3_text, which goes through code points so that every encoding
 * ends up as trimmed UTF-8. A missing marker, a short read or certain malformed picture frames
 * give no result at all, while a frame that overruns the tag only ends the walk.
 */
#include <fstream>

#include "platform/text.hpp"
#include "stream_audio/stage.hpp"

namespace quorblend::audio {

namespace {

// Tag text as UTF-8, each byte that starts no character read as U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> b) {
  return platform::utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                              platform::Utf8Replacement::kEachByte);
}

// A surrogate without its partner becomes the replacement character, and an odd last byte is
// ignored.
std::u32string utf16_units(std::span<const std::uint8_t> b, bool big_endian) {
  std::u32string out;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    const char16_t u = big_endian ? static_cast<char16_t>(b[i] << 8 | b[i + 1]) : static_cast<char16_t>(b[i + 1] << 8 | b[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
      const char16_t lo =
          big_endian ? static_cast<char16_t>(b[i + 2] << 8 | b[i + 3]) : static_cast<char16_t>(b[i + 3] << 8 | b[i + 2]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // For the units D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    out.push_back(u >= 0xD800 && u <= 0xDFFF ? platform::kReplacementChar : u);
  }
  return out;
}

// Seven bits count in each byte, the top one being masked off: 00 00 02 01 is 2 * 128 + 1 = 257.
std::uint32_t syncsafe(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] & 0x7F) << 21 | static_cast<std::uint32_t>(p[1] & 0x7F) << 14 |
         static_cast<std::uint32_t>(p[2] & 0x7F) << 7 | (p[3] & 0x7F);
}

}  // namespace

std::string decode_id3_text(std::span<const std::uint8_t> body) {
  if (body.empty()) return {};
  const std::uint8_t encoding = body[0];
  auto text = body.subspan(1);
  std::u32string chars;
  if (encoding == 3) {
    const std::string s = lossy_utf8(text);
    for (std::size_t pos = 0; pos < s.size();) chars.push_back(platform::next_code_point(s, pos));
  } else if (encoding == 1 || encoding == 2) {
    bool big = encoding == 2;
    // A byte order mark overrides the order implied by the encoding byte; without one, encoding 1
    // is read as little-endian. The size test guarantees the two bytes looked at.
    if (body.size() > 2 && text[0] == 0xFE && text[1] == 0xFF) {
      big = true;
      text = text.subspan(2);
    } else if (body.size() > 2 && text[0] == 0xFF && text[1] == 0xFE) {
      big = false;
      text = text.subspan(2);
    }
    chars = utf16_units(text, big);
  } else {
    // Latin-1 byte values are their own code points.
    for (const std::uint8_t b : text) chars.push_back(b);
  }
  while (!chars.empty() && chars.back() == 0) chars.pop_back();
  std::size_t begin = 0, end = chars.size();
  while (begin < end && platform::is_unicode_whitespace(chars[begin])) ++begin;
  while (end > begin && platform::is_unicode_whitespace(chars[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) platform::append_utf8(out, chars[i]);
  return out;
}

std::optional<TrackTags> read_id3_tags(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::uint8_t head[10];
  if (!in.read(reinterpret_cast<char*>(head), 10)) return std::nullopt;
  if (head[0] != 'I' || head[1] != 'D' || head[2] != '3') return std::nullopt;
  const std::uint8_t version = head[3];
  // The cap bounds the allocation whatever the header claims. Frames beyond it are not read, and
  // one cut by it fails the size test below.
  const std::size_t n = std::min<std::size_t>(syncsafe(head + 6), kId3TagCapBytes);
  std::vector<std::uint8_t> tag(n);
  if (n > 0 && !in.read(reinterpret_cast<char*>(tag.data()), static_cast<std::streamsize>(n))) return std::nullopt;

  TrackTags out;
  std::size_t at = 0;
  // The size test in the loop keeps `at` within the tag, so this subtraction cannot wrap.
  while (tag.size() - at >= 10) {
    const std::uint8_t* f = tag.data() + at;
    // A zero where an id should start is padding.
    if (f[0] == 0) break;
    // The same bytes differ by version: 00 00 01 00 is 128 from version 4 on and 256 before.
    const std::uint32_t size = version >= 4 ? syncsafe(f + 4)
                                            : static_cast<std::uint32_t>(f[4]) << 24 | static_cast<std::uint32_t>(f[5]) << 16 |
                                                  static_cast<std::uint32_t>(f[6]) << 8 | f[7];
    if (size > tag.size() - at - 10) break;
    const std::span<const std::uint8_t> body(f + 10, size);
    const std::string_view id(reinterpret_cast<const char*>(f), 4);
    if (id == "TIT2") {
      out.title = decode_id3_text(body);
    } else if (id == "TPE1") {
      out.artist = decode_id3_text(body);
    } else if (id == "APIC" && !body.empty()) {
      if (body.size() == 1) return std::nullopt;
      std::size_t zero = 1;
      while (zero < body.size() && body[zero] != 0) ++zero;
      if (zero >= body.size()) return std::nullopt;
      std::string mime = lossy_utf8(body.subspan(1, zero - 1));
      // Past the MIME type's zero comes one picture type byte, then the description. With
      // "image/png" the zero is at 10 and the description at 12.
      const std::size_t desc = (zero - 1) + 3;
      std::optional<std::size_t> picture_start;
      if (body[0] == 1 || body[0] == 2) {
        // Steps by whole units, so zero bytes from two neighbouring characters are not taken for
        // the terminator. Without a terminator only the picture is left out.
        for (std::size_t u = desc; u + 1 < body.size(); u += 2) {
          if (body[u] == 0 && body[u + 1] == 0) {
            picture_start = u + 2;
            break;
          }
        }
      } else {
        if (body.size() <= desc) return std::nullopt;
        std::size_t z = desc;
        while (z < body.size() && body[z] != 0) ++z;
        if (z >= body.size()) return std::nullopt;
        picture_start = z + 1;
      }
      if (picture_start && *picture_start < body.size()) {
        if (mime.find('/') == std::string::npos) mime = "image/" + mime;
        out.picture = TrackPicture{mime, std::vector<std::uint8_t>(body.begin() + static_cast<std::ptrdiff_t>(*picture_start), body.end())};
      }
    }
    at += 10 + size;
  }
  return out;
}

}  // namespace quorblend::audio
