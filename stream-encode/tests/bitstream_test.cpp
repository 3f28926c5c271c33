// SPS parsing and the probe's frame checks: hand-made units for the corner cases, and streams made by
// ffmpeg (libx264, libx265, libaom, SVT-AV1) whose fields ffprobe and trace_headers read into
// fixtures/expected.txt.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "stream_encode/annexb.hpp"
#include "stream_encode/bitstream_checks.hpp"
#include "stream_encode/sps.hpp"

namespace quorblend::encode {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes syntax elements MSB first, for hand-made parameter sets.
struct BitWriter {
  Bytes bytes;
  // Bits taken in the last byte. 8 means there is no room, which also holds for the empty buffer,
  // so the first bit() opens a byte.
  int used = 8;
  void bit(unsigned b) {
    if (used == 8) {
      bytes.push_back(0);
      used = 0;
    }
    bytes.back() |= static_cast<std::uint8_t>((b & 1) << (7 - used));
    ++used;
  }
  void bits(std::uint64_t v, int n) {
    // Callers pad with up to 88 zero bits in one call. Shifting a 64-bit value by 64 or more is
    // undefined, so the positions above bit 63 are written as 0 without a shift.
    for (int i = n - 1; i >= 0; --i) bit(i < 64 ? static_cast<unsigned>((v >> i) & 1) : 0u);
  }
  void ue(std::uint32_t v) {
    // Exp-Golomb code: as many zeros as v + 1 has bits after its leading one, then v + 1 itself.
    // For v = 4 that is 5, or 101 in binary, so 00101 is written. The sum is made in 64 bits so
    // that the largest v does not wrap to 0.
    const std::uint64_t x = std::uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    bits(x, len + 1);
  }
  void se(std::int64_t v) { ue(static_cast<std::uint32_t>(v > 0 ? 2 * v - 1 : -2 * v)); }
  Bytes finish() {  // rbsp_trailing_bits
    // The stop bit is written even on a byte boundary, where it adds a whole 0x80 byte. The last
    // byte is therefore not zero, and a reader can find the end of the payload.
    bit(1);
    while (used != 8) bit(0);
    return bytes;
  }
};

// Inserts emulation-prevention bytes after the header byte(s), as an encoder does.
Bytes escaped(const Bytes& raw, std::size_t header) {
  Bytes out(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(header));
  // Zeros in a row since the header or the last inserted 3. Header bytes are copied as they are
  // and do not count.
  int zeros = 0;
  for (std::size_t i = header; i < raw.size(); ++i) {
    // After two zeros a byte of 0 to 3 could look like a start code or an escape, so a 3 goes in
    // front of it. The count restarts there: 00 00 00 00 00 becomes 00 00 03 00 00 03 00.
    if (zeros >= 2 && raw[i] <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(raw[i]);
    zeros = raw[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

// The fields a test varies. The defaults give an 8-bit High profile SPS whose VUI states no
// reordering and a buffer of one frame.
struct H264Sps {
  unsigned profile_idc = 100;
  bool vui = true;
  bool restriction = true;
  unsigned reorder = 0, buffering = 1, max_refs = 1, depth_minus8 = 0;
};

// Writes the elements in the order the H.264 syntax demands. They have no markers between them, so
// one field too many or too few shifts the reading of everything after it.
Bytes h264_sps(const H264Sps& p) {
  BitWriter w;
  w.bits(0x67, 8);
  w.bits(p.profile_idc, 8);
  w.bits(0, 8);
  w.bits(31, 8);
  w.ue(0);
  // These two profiles carry chroma format (1 is 4:2:0), both bit depths and two flags. Baseline
  // (66) goes straight on to the frame number field, so writing them there would misalign the
  // rest.
  if (p.profile_idc == 100 || p.profile_idc == 110) {
    w.ue(1);
    w.ue(p.depth_minus8);
    w.ue(p.depth_minus8);
    w.bit(0);
    w.bit(0);
  }
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(2);  // pic_order_cnt_type
  // Order count type 2 has no fields of its own, so the reference frame count follows at once.
  w.ue(p.max_refs);
  w.bit(0);
  // Sizes are in macroblocks minus one: 80 x 16 = 1280 wide and 45 x 16 = 720 high.
  w.ue(79);
  w.ue(44);
  w.bit(1);  // frame_mbs_only
  w.bit(1);
  w.bit(0);  // no cropping
  w.bit(p.vui);
  if (p.vui) {
    // The optional VUI blocks below stand before the restriction flag, so the parser has to step
    // over each of them with the right length to reach it.
    w.bit(1);
    w.bits(255, 8);
    w.bits(0x00010001, 32);  // Extended_SAR
    w.bit(0);
    w.bit(1);
    // Three bits of video format (5), one for full range (0) and one announcing the colour
    // description, which is the next 24 bits.
    w.bits(0b10101, 5);
    w.bits(0x010101, 24);
    w.bit(0);
    w.bit(1);
    w.bits(1, 32);
    // H.264 ticks count fields, two to a frame: 120 / (2 x 1) is 60 frames per second.
    w.bits(120, 32);
    w.bit(1);
    w.bit(1);  // NAL HRD
    w.ue(0);
    w.bits(0, 8);
    w.ue(1000);
    w.ue(2000);
    w.bit(1);
    // Four lengths of five bits each close the NAL HRD; the next bit says there is no VCL HRD.
    w.bits(0, 20);
    w.bit(0);
    w.bit(0);  // low_delay_hrd_flag
    w.bit(0);
    w.bit(p.restriction);
    if (p.restriction) {
      w.bit(1);
      w.ue(2);
      w.ue(1);
      w.ue(16);
      w.ue(16);
      // The two values under test come last, after five fields that the parser has to consume
      // first.
      w.ue(p.reorder);
      w.ue(p.buffering);
    }
  }
  return escaped(w.finish(), 1);
}

TEST(SpsParse, h264_reordering_forms) {
  H264Sps base;
  auto info = parse_h264_sps(h264_sps(base));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->bitstream_restriction);
  EXPECT_EQ(info->vui_max_num_reorder_frames, 0u);
  EXPECT_EQ(describe_sps_reordering(info), "SPS con reordenación 0 y búfer 1");

  H264Sps two = base;
  two.reorder = 2;
  // Any count other than 0 gets its own wording, and the buffer size is left out of it.
  EXPECT_EQ(describe_sps_reordering(parse_h264_sps(h264_sps(two))), "SPS con reordenación 2 (no 0)");

  H264Sps baseline;
  baseline.profile_idc = 66;
  baseline.vui = false;
  baseline.max_refs = 3;
  info = parse_h264_sps(h264_sps(baseline));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->max_ref_frames, 3u);
  // Without a VUI the counts must stay empty. A 0 here would claim that the stream promises no
  // reordering, which it does not say.
  EXPECT_FALSE(info->vui_max_num_reorder_frames);
  EXPECT_FALSE(info->vui_max_dec_frame_buffering);
  EXPECT_EQ(describe_sps_reordering(info),
            "SPS SIN restricción de reordenación en el VUI (reordenación sin decir, referencias 3)");
}

TEST(SpsParse, h264_refusals_and_escapes) {
  EXPECT_FALSE(parse_h264_sps(Bytes{0x67, 100, 0, 31}));  // 3 bytes after the header
  EXPECT_FALSE(parse_h264_sps(Bytes{}));
  EXPECT_FALSE(parse_h264_sps(Bytes{0x68, 1, 2, 3, 4}));
  // A failed parse goes through as no text, so the two calls can be nested without a check between
  // them.
  EXPECT_FALSE(describe_sps_reordering(std::nullopt));
  // 32 leading zeros in seq_parameter_set_id.
  EXPECT_FALSE(parse_h264_sps(Bytes{0x67, 66, 0, 31, 0, 0, 0, 0, 0x80}));
  // An emulation-prevention byte inside a ue is dropped before reading.
  EXPECT_EQ(remove_emulation_prevention(Bytes{0, 0, 3, 1}), (Bytes{0, 0, 1}));
  // Just the first 3 is an escape; the second is the data it protects.
  EXPECT_EQ(remove_emulation_prevention(Bytes{0, 0, 3, 3}), (Bytes{0, 0, 3}));
  // A 3 is dropped after three zeros as well as after two, and also when it is the last byte.
  EXPECT_EQ(remove_emulation_prevention(Bytes{0, 0, 0, 3, 0, 0, 3}), (Bytes{0, 0, 0, 0, 0}));
  // max_num_ref_frames = 2^k-1+... coded so that the bits hold 00 00 01: 23 zeros then a one.
  BitWriter w;
  w.bits(0x67, 8);
  w.bits(66, 8);
  w.bits(0, 16);
  w.ue(0);
  w.ue(0);
  w.ue(2);
  // Five bits are already used in the current byte, so three of the zeros complete it as D8. The
  // next bytes are 00 00 00 40, which escaped() turns into 00 00 03 00 40, putting the inserted
  // byte in the middle of this number.
  w.ue(1u << 28);  // 28 leading zeros: 00 00 0x in the payload
  w.bit(0);
  w.ue(0);
  w.ue(0);
  w.bit(1);
  w.bit(1);
  w.bit(0);
  w.bit(0);
  const Bytes raw = w.finish();
  const Bytes with_escapes = escaped(raw, 1);
  // Without an inserted byte the parse below would prove nothing about escapes.
  ASSERT_NE(with_escapes.size(), raw.size());
  auto info = parse_h264_sps(with_escapes);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->max_ref_frames, 1u << 28);
}

// The fields a test varies. dpb_minus1 is coded minus one, so the default 3 is reported as 4
// reference frames.
struct HevcSps {
  unsigned sub_layers_minus1 = 0;
  bool ordering_all = true;
  unsigned reorder = 0, dpb_minus1 = 3;
  unsigned profile_idc = 1, depth_minus8 = 0;
  bool scaling_data = false, vui = true, hrd = false, restriction = true, restricted_lists = true;
};

// Writes an HEVC SPS in syntax order, escaped after its two-byte header. With scaling_data or hrd
// set it ends early, right where that block would begin.
Bytes hevc_sps(const HevcSps& p) {
  BitWriter w;
  w.bits(0x4201, 16);
  w.bits(0, 4);
  w.bits(p.sub_layers_minus1, 3);
  w.bit(1);
  w.bits(0, 3);  // profile space, tier
  w.bits(p.profile_idc, 5);
  // 32 compatibility flags and 48 constraint bits. With the 8 bits before them this makes the
  // 88-bit profile block, and the level byte follows.
  w.bits(0, 32 + 48);
  w.bits(93, 8);
  for (unsigned i = 0; i < p.sub_layers_minus1; ++i) {
    w.bit(1);  // profile present
    w.bit(1);  // level present
  }
  // Once there is a sub-layer below the top one, the flag pairs are filled up to eight entries:
  // for sub_layers_minus1 = 2 that leaves 2 x 6 = 12 bits.
  if (p.sub_layers_minus1 > 0) w.bits(0, 2 * (8 - p.sub_layers_minus1));
  for (unsigned i = 0; i < p.sub_layers_minus1; ++i) {
    w.bits(0, 88);
    w.bits(0, 8);
  }
  w.ue(0);
  w.ue(1);
  w.ue(1280);
  w.ue(720);
  w.bit(0);
  w.ue(p.depth_minus8);
  w.ue(p.depth_minus8);
  w.ue(4);  // log2_max_pic_order_cnt_lsb_minus4
  w.bit(p.ordering_all);
  // One triple for each sub-layer, or a single one for the top. With sub_layers_minus1 = 2 that is
  // three triples or one, and a parser that miscounts loses its place in all that follows.
  for (unsigned i = p.ordering_all ? 0 : p.sub_layers_minus1; i <= p.sub_layers_minus1; ++i) {
    w.ue(p.dpb_minus1);
    w.ue(p.reorder);
    w.ue(0);
  }
  for (int i = 0; i < 6; ++i) w.ue(1);
  w.bit(p.scaling_data);
  // The list data itself is not written. The parser has the ordering info by now and is expected
  // to stop here and return it, not to fail.
  if (p.scaling_data) {
    w.bit(1);
    return escaped(w.finish(), 2);
  }
  w.bit(0);
  w.bit(1);
  w.bit(0);  // pcm
  w.ue(2);   // two short-term sets
  w.ue(1);   // set 0: one negative, no positive
  w.ue(0);
  w.ue(0);
  w.bit(1);
  w.bit(1);  // set 1 predicted from set 0
  // Set 0 has one entry, so the prediction carries flags for two: j = 0 and j = 1. The parser must
  // remember the size of the earlier set to know how many to read.
  w.bit(0);
  w.ue(0);
  w.bit(1);  // j = 0
  w.bit(0);  // j = 1: not used,
  w.bit(1);  // delta used
  w.bit(1);  // long-term refs
  w.ue(1);
  // The order count field is as long as the SPS said above, 4 + 4 = 8 bits, and one more bit marks
  // the picture as used. Changing the ue(4) there means changing this length too.
  w.bits(0, 4 + 4 + 1);
  w.bit(1);
  w.bit(1);
  w.bit(p.vui);
  if (!p.vui) return escaped(w.finish(), 2);
  w.bit(0);
  w.bit(0);
  w.bit(1);
  // Format 5, no full range and, unlike in the H.264 writer, no colour description, so no 24 bits
  // follow.
  w.bits(0b10100, 5);
  w.bit(0);
  w.bits(0, 3);
  w.bit(0);
  w.bit(1);  // timing
  w.bits(1, 32);
  w.bits(60, 32);
  w.bit(0);
  w.bit(p.hrd);
  // The parser is expected to stop at the HRD flag, so what follows is just filler.
  if (p.hrd) {
    w.bits(0xFFFF, 16);
    return escaped(w.finish(), 2);
  }
  w.bit(p.restriction);
  if (p.restriction) {
    w.bit(0);
    w.bit(1);
    w.bit(p.restricted_lists);
    // Each 1 bit reads as a ue of 0, which fills the remaining restriction fields.
    w.bits(0xFFFFF, 20);
  }
  return escaped(w.finish(), 2);
}

TEST(SpsParse, hevc_forms) {
  HevcSps base;
  auto info = parse_hevc_sps(hevc_sps(base));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->max_ref_frames, 4u);
  EXPECT_EQ(describe_sps_reordering(info), "SPS con reordenación 0 y búfer 4, listas restringidas sí");

  HevcSps hrd = base;
  hrd.hrd = true;
  // The reordering count comes from the ordering info ahead of the VUI, so it is still reported
  // when the HRD keeps the parser from reaching the restriction.
  hrd.reorder = 1;
  EXPECT_EQ(describe_sps_reordering(parse_hevc_sps(hevc_sps(hrd))),
            "SPS SIN restricción de reordenación en el VUI (reordenación 1, referencias 4)");
  HevcSps scaling = base;
  scaling.scaling_data = true;
  EXPECT_EQ(describe_sps_reordering(parse_hevc_sps(hevc_sps(scaling))),
            "SPS SIN restricción de reordenación en el VUI (reordenación 0, referencias 4)");

  // Three sub-layers with ordering info for the top one only: one triple after 12 reserved bits.
  HevcSps layers = base;
  layers.sub_layers_minus1 = 2;
  layers.ordering_all = false;
  layers.dpb_minus1 = 5;
  info = parse_hevc_sps(hevc_sps(layers));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->max_ref_frames, 6u);
  EXPECT_EQ(info->restricted_ref_pic_lists, true);

  EXPECT_FALSE(parse_hevc_sps(Bytes{0x40, 0x01, 0x0C, 0x01}));  // a VPS
  Bytes cut = hevc_sps(base);
  // 20 bytes are 2 of header, 1 with the sub-layer count, 12 of profile and level, 4 escapes and
  // one more, which ends inside the picture width. What comes before the ordering info is not
  // enough for a result.
  cut.resize(20);
  EXPECT_FALSE(parse_hevc_sps(cut));
}

TEST(KeyframeChecks, hand_made_frames) {
  const Bytes sps = h264_sps({});
  Bytes frame{0, 0, 0, 1};
  frame.insert(frame.end(), sps.begin(), sps.end());
  const Bytes rest{0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x41, 0x9A, 0x02};
  frame.insert(frame.end(), rest.begin(), rest.end());
  // Type 1 is a slice but not an IDR one. The message lists the unit types in stream order.
  EXPECT_EQ(inspect_keyframe(Codec::H264, frame).error(), "clave sin slice IDR (NAL [7, 8, 1])");
  // Four-byte start codes: the units come without the extra zero.
  const auto units = split_annexb(frame);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0][0], 0x67);
  EXPECT_EQ(units[1].size(), 4u);
  EXPECT_EQ(inspect_keyframe(Codec::H264, Bytes{1, 2, 3}).error(), "no es Annex-B (sin código de inicio)");

  H264Sps high10;
  high10.profile_idc = 110;
  // The depth is coded as an offset from 8, so 2 means 10 bits.
  high10.depth_minus8 = 2;
  Bytes ten{0, 0, 1};
  const Bytes ten_sps = h264_sps(high10);
  ten.insert(ten.end(), ten_sps.begin(), ten_sps.end());
  const Bytes idr{0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84};
  ten.insert(ten.end(), idr.begin(), idr.end());
  auto info = inspect_keyframe(Codec::H264, ten);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->profile, "High 10");
  EXPECT_EQ(info->bit_depth, 10);

  // Baseline: depth 8 without reading further, even from a cut SPS.
  info = inspect_keyframe(Codec::H264, Bytes{0, 0, 1, 0x67, 66, 0, 0, 1, 0x68, 1, 0, 0, 1, 0x65, 1});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->profile, "Baseline");
  EXPECT_EQ(info->bit_depth, 8);

  // HEVC without a VPS.
  HevcSps main10;
  main10.profile_idc = 2;
  main10.depth_minus8 = 2;
  const Bytes hsps = hevc_sps(main10);
  Bytes h{0, 0, 1};
  h.insert(h.end(), hsps.begin(), hsps.end());
  const Bytes pps_idr{0, 0, 1, 0x44, 0x01, 0xC1, 0, 0, 1, 0x26, 0x01, 0xAF};
  h.insert(h.end(), pps_idr.begin(), pps_idr.end());
  // SPS, PPS and IDR slice are all there. The same bytes pass below once a VPS stands in front, so
  // its absence alone causes the refusal.
  EXPECT_EQ(inspect_keyframe(Codec::Hevc, h).error(), "clave sin VPS");
  const Bytes vps{0, 0, 1, 0x40, 0x01, 0x0C};
  h.insert(h.begin(), vps.begin(), vps.end());
  info = inspect_keyframe(Codec::Hevc, h);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->profile, "Main 10");
  EXPECT_EQ(info->bit_depth, 10);
  // 12 payload bytes: the profile is read, the depth is not.
  const KeyframeInfo short_sps = inspect_hevc_sps(std::span(hsps).first(14));
  EXPECT_EQ(short_sps.profile, "Main 10");
  EXPECT_FALSE(short_sps.bit_depth);
}

TEST(KeyframeChecks, obu_walk) {
  // Temporal delimiter, a reduced still-picture sequence header (profile 0), a frame.
  const Bytes tu{0x12, 0x00, 0x0A, 0x03, 0x18, 0x00, 0x00, 0x32, 0x01, 0xAA};
  // 0x18 is profile 000, then the still-picture and reduced-header bits. 0x32 holds type 6 in bits
  // 3 to 6, which is the frame.
  auto info = inspect_keyframe(Codec::Av1, tu);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->profile, "Main");
  EXPECT_TRUE(check_picture(Codec::Av1, tu));
  // Eight size bytes in a row ask for another one, so the reader must give up before the ninth,
  // though that one would end the number.
  Bytes nine{0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  EXPECT_EQ(parse_obus(nine).error(), "tamaño de OBU de más de 8 bytes");
  EXPECT_EQ(parse_obus(Bytes{0x32, 0x80}).error(), "tamaño de OBU cortado");
  // The first unit takes its header, its size and 3 bytes, so the next header is at offset 5,
  // where 0x80 sets the top bit.
  EXPECT_EQ(parse_obus(Bytes{0x12, 0x03, 1, 2, 3, 0x80}).error(), "OBU con el bit prohibido en el byte 5");
  EXPECT_EQ(parse_obus(Bytes{0x32, 0x05, 0x00}).error(), "OBU de tipo 6 más larga que el fotograma");
  EXPECT_EQ(inspect_keyframe(Codec::Av1, Bytes{0x12, 0x00, 0x32, 0x00}).error(), "clave sin cabecera de secuencia");
  EXPECT_EQ(check_picture(Codec::Av1, Bytes{0x12, 0x00}).error(), "fotograma sin imagen dentro");
}

// In the B slice 1010 0000 starts with 1, a ue of 0, and goes on with 010, a ue of 1.
TEST(PictureChecks, slices_and_b_frames) {
  // A P slice too short for its two ue: not judged, and the frame holds a slice.
  EXPECT_TRUE(check_picture(Codec::H264, Bytes{0, 0, 1, 0x41, 0x00}));
  // first_mb_in_slice 0, slice_type 1 (B).
  EXPECT_EQ(check_picture(Codec::H264, Bytes{0, 0, 1, 0x01, 0b1010'0000}).error(), "usa fotogramas B");
  EXPECT_EQ(check_picture(Codec::H264, Bytes{0, 0, 1, 0x67, 0x42}).error(), "fotograma sin imagen dentro");
  EXPECT_TRUE(check_picture(Codec::Hevc, Bytes{0, 0, 1, 0x02, 0x01, 0xD0}));
  EXPECT_EQ(check_picture(Codec::Hevc, Bytes{0, 0, 1, 0x4E, 0x01}).error(), "fotograma sin imagen dentro");
}

// ---- ffmpeg-made streams ----

std::filesystem::path fixtures() { return QB_ENCODE_FIXTURES; }

// A file that cannot be opened gives an empty vector, so callers have to check for that.
Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Fixture {
  std::string name;
  Codec codec;
  std::map<std::string, std::string> kv;
};

// Each line is a name, a codec and key=value words. Blanks separate the words, so values use
// underscores, as in High_10. A missing file yields an empty list, which the minimum count in the
// test catches.
std::vector<Fixture> expected_fixtures() {
  std::ifstream in(fixtures() / "expected.txt");
  std::vector<Fixture> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    Fixture f;
    std::string codec, pair;
    words >> f.name >> codec;
    // Any codec word other than h264 and hevc is taken as AV1.
    f.codec = codec == "h264" ? Codec::H264 : codec == "hevc" ? Codec::Hevc : Codec::Av1;
    while (words >> pair) f.kv[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    out.push_back(f);
  }
  return out;
}

// Access units: the streams were written with delimiters (H.264, HEVC) or temporal delimiters (AV1).
std::vector<Bytes> access_units(const Bytes& stream, Codec codec) {
  std::vector<Bytes> out;
  if (codec == Codec::Av1) {
    auto obus = parse_obus(stream);
    EXPECT_TRUE(obus);
    std::size_t begin = 0;
    for (const Obu& o : *obus) {
      if (o.obu_type != 2) continue;
      // A temporal delimiter is its header and a size byte of 0.
      const auto at = static_cast<std::size_t>(o.payload.data() - stream.data()) - 2;
      // The delimiter that opens the stream is at offset 0, equal to begin, and must not produce
      // an empty unit.
      if (at > begin) {
        out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin), stream.begin() + static_cast<std::ptrdiff_t>(at));
        begin = at;
      }
    }
    out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin), stream.end());
    return out;
  }
  std::size_t begin = 0;
  // p is the NAL header byte after a start code. Starting at 4 passes over a delimiter with a
  // three-byte code at offset 0, which is harmless because begin is 0 already.
  for (std::size_t p = 4; p + 4 < stream.size(); ++p) {
    const bool aud = stream[p - 1] == 1 && stream[p - 2] == 0 && stream[p - 3] == 0 &&
                     (codec == Codec::H264 ? (stream[p] & 0x1F) == 9 : (stream[p] & 0x7E) == 0x46);
    if (!aud) continue;
    std::size_t start = p - 3;
    // The extra zero of a four-byte start code belongs to the new unit, not to the end of the one
    // before.
    if (start > 0 && stream[start - 1] == 0) --start;
    if (start > begin) out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin), stream.begin() + static_cast<std::ptrdiff_t>(start));
    begin = start;
  }
  out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin), stream.end());
  return out;
}

// at() throws when the key is missing, so a gap in expected.txt fails the test instead of reading
// as 0.
std::uint32_t num(const Fixture& f, const char* key) { return static_cast<std::uint32_t>(std::stoul(f.kv.at(key))); }

TEST(FfmpegStreams, agree_with_ffprobe_and_trace_headers) {
  const auto all = expected_fixtures();
  ASSERT_GE(all.size(), 10u);
  for (const Fixture& f : all) {
    SCOPED_TRACE(f.name);
    const Bytes stream = read_file(fixtures() / f.name);
    ASSERT_FALSE(stream.empty());
    const auto units = access_units(stream, f.codec);
    ASSERT_GE(units.size(), 6u);
    const Bytes key = strip_access_unit_delimiters(units[0], f.codec);
    EXPECT_TRUE(has_parameter_set(key, f.codec) || f.codec == Codec::Av1);
    auto info = inspect_keyframe(f.codec, key);
    ASSERT_TRUE(info) << info.error();

    const std::string& profile = f.kv.at("profile");
    const bool ten = f.kv.at("pix_fmt").find("10") != std::string::npos;
    EXPECT_EQ(info->bit_depth, ten ? 10 : 8);
    if (f.codec == Codec::H264) {
      // ffprobe's variants of Baseline all map to the one name the probe uses.
      EXPECT_EQ(info->profile, profile.find("Baseline") != std::string::npos ? "Baseline"
                               : profile == "High_10"                       ? "High 10"
                                                                             : profile);
      ASSERT_TRUE(info->sps);
      EXPECT_EQ(info->sps->max_ref_frames, num(f, "max_ref_frames"));
      EXPECT_EQ(info->sps->bitstream_restriction, num(f, "bitstream_restriction") == 1);
      if (info->sps->bitstream_restriction) {
        EXPECT_EQ(info->sps->vui_max_num_reorder_frames, num(f, "reorder"));
        EXPECT_EQ(info->sps->vui_max_dec_frame_buffering, num(f, "dec_buffering"));
      }
    } else if (f.codec == Codec::Hevc) {
      EXPECT_EQ(info->profile, profile == "Main_10" ? "Main 10" : profile);
      ASSERT_TRUE(info->sps);
      EXPECT_EQ(info->sps->max_ref_frames, num(f, "max_dec_pic_buffering_minus1") + 1);
      EXPECT_EQ(info->sps->sps_max_num_reorder, num(f, "max_num_reorder"));
      // The parser stops at an HRD, so a stream that has one reports no restriction even when
      // trace_headers found it.
      EXPECT_EQ(info->sps->bitstream_restriction, num(f, "bitstream_restriction") == 1 && num(f, "hrd") == 0);
    } else {
      EXPECT_EQ(info->profile, profile);
      EXPECT_FALSE(info->sps);
    }
    // B slices: H.264 is judged per frame; every frame has a picture.
    bool saw_b = false;
    for (const Bytes& unit : units) {
      const auto checked = check_picture(f.codec, strip_access_unit_delimiters(unit, f.codec));
      // A B slice is a finding to compare later, not a failure. Any other refusal fails the test.
      if (!checked && checked.error() == "usa fotogramas B") {
        saw_b = true;
      } else {
        EXPECT_TRUE(checked) << checked.error();
      }
    }
    if (f.codec == Codec::H264) {
      EXPECT_EQ(saw_b, num(f, "b_slices") == 1);
    }
    if (f.codec == Codec::Av1) {
      EXPECT_EQ(info->bit_depth, num(f, "high_bitdepth") ? 10 : 8);
    }
  }
}

}  // namespace
}  // namespace quorblend::encode
