// ID3v2 tags of the speaker test's music file: fixtures written by ffmpeg (-metadata, v2.3 and v2.4), and
// hand-built tags for the size rules, the text encodings, the picture frame and the 16 MiB cap.
#include <gtest/gtest.h>

#include <fstream>

#include "qbtest/temp_dir.hpp"
#include "stream_audio/stage.hpp"

namespace quorblend::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;
const std::filesystem::path kFixtures = QB_AUDIO_FIXTURES;

Bytes frame(std::string_view id, const Bytes& body, int version) {
  Bytes f(id.begin(), id.end());
  const std::uint32_t n = static_cast<std::uint32_t>(body.size());
  if (version >= 4) {
    f.insert(f.end(), {static_cast<std::uint8_t>(n >> 21 & 0x7F), static_cast<std::uint8_t>(n >> 14 & 0x7F),
                       static_cast<std::uint8_t>(n >> 7 & 0x7F), static_cast<std::uint8_t>(n & 0x7F)});
  } else {
    f.insert(f.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                       static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  f.insert(f.end(), {0, 0});
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

std::filesystem::path write_tag(const qbtest::TempDir& dir, int version, const std::vector<Bytes>& frames,
                                std::size_t declared_extra = 0) {
  Bytes body;
  for (const auto& f : frames) body.insert(body.end(), f.begin(), f.end());
  const std::uint32_t n = static_cast<std::uint32_t>(body.size() + declared_extra);
  Bytes file{'I', 'D', '3', static_cast<std::uint8_t>(version), 0, 0, static_cast<std::uint8_t>(n >> 21 & 0x7F),
             static_cast<std::uint8_t>(n >> 14 & 0x7F), static_cast<std::uint8_t>(n >> 7 & 0x7F),
             static_cast<std::uint8_t>(n & 0x7F)};
  file.insert(file.end(), body.begin(), body.end());
  const auto path = dir / ("tag" + std::to_string(version) + "-" + std::to_string(frames.size()) + ".mp3");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return path;
}

Bytes text(std::uint8_t encoding, std::string_view s) {
  Bytes b{encoding};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

TEST(Id3Tags, fixtures_written_by_ffmpeg) {
  const auto v3 = read_id3_tags(kFixtures / "tags_v23.mp3");
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->title, "Canción de prueba");
  EXPECT_EQ(v3->artist, "Ñandú");
  ASSERT_TRUE(v3->picture);
  EXPECT_EQ(v3->picture->mime, "image/jpeg");
  ASSERT_GE(v3->picture->bytes.size(), 4u);
  EXPECT_EQ(v3->picture->bytes[0], 0xFF);  // a JPEG's start-of-image marker
  EXPECT_EQ(v3->picture->bytes[1], 0xD8);
  const auto v4 = read_id3_tags(kFixtures / "tags_v24.mp3");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->title, "Título v4");
  EXPECT_EQ(v4->artist, "Artista");
  EXPECT_FALSE(v4->picture);
}

TEST(Id3Tags, text_encodings_table) {
  struct Case {
    Bytes body;
    std::string want;
  };
  const Case cases[] = {
      {{1, 0xFF, 0xFE, 'A', 0}, "A"},
      {{1, 0xFE, 0xFF, 0, 'B'}, "B"},
      {{2, 0, 'C', 0, 'D'}, "CD"},
      {{1, 'E', 0, 'F'}, "E"},                // no mark: little-endian, the odd byte ignored
      {{1, 0x00, 0xD8, 'x', 0}, "\xEF\xBF\xBDx"},  // an unpaired surrogate
      {text(3, "caf\xC3\xA9 \xFF"), "café \xEF\xBF\xBD"},
      {text(0, "Se\xF1or \0\0"), "Señor"},
      {text(3, "  hola \t\0\0"), "hola"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_id3_text(c.body), c.want);
}

TEST(Id3Tags, frame_sizes_by_version_and_the_walk) {
  qbtest::TempDir dir;
  // 00 00 01 00 is 256 bytes in v2.3 and 128 in v2.4: a v2.4 frame of 128 bytes then a title.
  Bytes body128(128, 'x');
  body128[0] = 0;
  const auto v4 = write_tag(dir, 4, {frame("TXXX", body128, 4), frame("TIT2", text(0, "uno"), 4)});
  EXPECT_EQ(read_id3_tags(v4)->title, "uno");
  Bytes v3_body(256, 'y');
  const auto v3 = write_tag(dir, 3, {frame("TXXX", v3_body, 3), frame("TPE1", text(0, "dos"), 3)});
  EXPECT_EQ(read_id3_tags(v3)->artist, "dos");
  // Padding ends the walk; a later frame replaces an earlier value.
  const auto padded = write_tag(dir, 3, {frame("TIT2", text(0, "a"), 3), frame("TIT2", text(0, "b"), 3), Bytes(20, 0),
                                         frame("TPE1", text(0, "never"), 3)});
  const auto p = read_id3_tags(padded);
  EXPECT_EQ(p->title, "b");
  EXPECT_EQ(p->artist, "");
  // A file shorter than its tag, and a file that is not a tag.
  EXPECT_FALSE(read_id3_tags(write_tag(dir, 3, {frame("TIT2", text(0, "z"), 3)}, 10)));
  const auto plain = dir / "plain.mp3";
  std::ofstream(plain) << "RIFF....";
  EXPECT_FALSE(read_id3_tags(plain));
  EXPECT_FALSE(read_id3_tags(dir / "missing.mp3"));
}

TEST(Id3Tags, picture_frames) {
  qbtest::TempDir dir;
  auto apic = [](std::uint8_t enc, std::string_view mime, Bytes desc, Bytes pic) {
    Bytes b{enc};
    b.insert(b.end(), mime.begin(), mime.end());
    b.push_back(0);
    b.push_back(3);  // front cover
    b.insert(b.end(), desc.begin(), desc.end());
    b.insert(b.end(), pic.begin(), pic.end());
    return b;
  };
  const auto two = write_tag(dir, 3, {frame("APIC", apic(0, "jpeg", {'d', 0}, {1, 2, 3}), 3),
                                      frame("APIC", apic(1, "image/png", {'d', 0, 0, 0}, {9, 8}), 3),
                                      frame("TIT2", text(0, "t"), 3)});
  const auto t = read_id3_tags(two);
  ASSERT_TRUE(t && t->picture);
  EXPECT_EQ(*t->picture, (TrackPicture{"image/png", {9, 8}}));
  const auto one = write_tag(dir, 4, {frame("APIC", apic(0, "jpeg", {'d', 0}, {1, 2, 3}), 4)});
  EXPECT_EQ(read_id3_tags(one)->picture, (TrackPicture{"image/jpeg", {1, 2, 3}}));
  // Encoding 0 without the description's terminator: no answer at all; with UTF-16 only no picture.
  EXPECT_FALSE(read_id3_tags(write_tag(dir, 2, {frame("APIC", apic(0, "jpeg", {'d', 'e'}, {}), 3)})));
  const auto u16 = read_id3_tags(write_tag(dir, 5, {frame("TIT2", text(0, "t"), 3), frame("APIC", apic(1, "jpeg", {'d', 0, 'e'}, {}), 3)}));
  ASSERT_TRUE(u16);
  EXPECT_EQ(u16->title, "t");
  EXPECT_FALSE(u16->picture);
  EXPECT_FALSE(read_id3_tags(write_tag(dir, 6, {frame("APIC", Bytes{0}, 3)})));
}

TEST(Id3Tags, only_the_first_16_mib_of_a_tag_are_read) {
  qbtest::TempDir dir;
  const std::size_t big = kId3TagCapBytes - 10 - 5;
  Bytes filler(big, 'f');
  // TIT2 inside the cap, then a frame that crosses it, then TPE1 beyond it.
  const auto path = write_tag(dir, 3, {frame("TIT2", text(0, "dentro"), 3), frame("TXXX", filler, 3),
                                       frame("TPE1", text(0, "fuera"), 3)});
  const auto t = read_id3_tags(path);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->title, "dentro");
  EXPECT_EQ(t->artist, "");
}

}  // namespace
}  // namespace quorblend::audio
