/*
 * Checks, on byte arrays written out by hand, how an Annex-B stream is cut at its start codes:
 * dropping access unit delimiters, spotting the parameter set that opens a stream, and finding
 * where slices begin. The NAL type comes from the byte after 00 00 01, the low five bits in H.264
 * and bits 1 to 6 in HEVC. AV1 has no start codes, so its bytes must pass through as one piece.
 */
#include <gtest/gtest.h>

#include "stream_encode/annexb.hpp"

namespace quorblend::encode {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(AnnexB, strips_delimiters_and_keeps_the_four_byte_start_of_the_next_unit) {
  // The delimiter covers offsets 0 to 5. The cut ends before the extra zero at offset 6, so the
  // SPS keeps 00 00 00 01.
  const Bytes in{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x65, 0xBB};
  EXPECT_EQ(strip_access_unit_delimiters(in, Codec::H264), (Bytes{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x65, 0xBB}));
  const Bytes hevc{0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 1, 0x40, 0x01, 0x0C};
  EXPECT_EQ(strip_access_unit_delimiters(hevc, Codec::Hevc), (Bytes{0, 0, 1, 0x40, 0x01, 0x0C}));
}

TEST(AnnexB, a_unit_without_delimiters_comes_back_whole) {
  const Bytes in{0xEE, 0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x65, 0xBB};
  EXPECT_EQ(strip_access_unit_delimiters(in, Codec::H264), in);
  EXPECT_EQ(strip_access_unit_delimiters(Bytes{}, Codec::H264), Bytes{});
  // 00 00 01 09 would be a delimiter in H.264; here it is plain payload.
  const Bytes av1{0x12, 0x00, 0x0A, 0x0B, 0, 0, 1, 0x09};
  EXPECT_EQ(strip_access_unit_delimiters(av1, Codec::Av1), av1);
  // A start code in the last three bytes is no unit.
  const Bytes tail{0x11, 0, 0, 1};
  EXPECT_EQ(strip_access_unit_delimiters(tail, Codec::H264), tail);
}

TEST(AnnexB, parameter_sets_that_open_a_stream) {
  EXPECT_TRUE(has_parameter_set(Bytes{0, 0, 0, 1, 0x67, 1}, Codec::H264));
  EXPECT_FALSE(has_parameter_set(Bytes{0, 0, 1, 0x68, 1}, Codec::H264));
  EXPECT_TRUE(has_parameter_set(Bytes{0, 0, 1, 0x40, 1}, Codec::Hevc));
  EXPECT_FALSE(has_parameter_set(Bytes{0, 0, 1, 0x42, 1}, Codec::Hevc));  // an SPS alone
  EXPECT_FALSE(has_parameter_set(Bytes{0, 0, 1}, Codec::H264));
  EXPECT_TRUE(has_parameter_set(Bytes{0, 0, 1, 0x67}, Codec::H264));
}

TEST(AnnexB, slice_offsets) {
  const Bytes h264{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC, 0, 0, 1, 0x41, 0xDD};
  // The slices start at 12 and 17, yet the first offset is 0: the first piece takes the parameter
  // sets along.
  EXPECT_EQ(vcl_nal_offsets(h264, Codec::H264), (std::vector<std::size_t>{0, 17}));
  const Bytes hevc{0, 0, 1, 0x26, 0x01, 0xAA, 0, 0, 1, 0x02, 0x01, 0xBB, 0, 0, 1, 0x4E, 0x01};
  EXPECT_EQ(vcl_nal_offsets(hevc, Codec::Hevc), (std::vector<std::size_t>{0, 6}));
  EXPECT_EQ(vcl_nal_offsets(Bytes{0, 0, 1, 0x12, 0}, Codec::Av1), (std::vector<std::size_t>{0}));
  EXPECT_EQ(vcl_nal_offsets(Bytes{0, 0, 1, 0x67, 0}, Codec::H264), (std::vector<std::size_t>{0}));
  EXPECT_EQ(vcl_nal_offsets(Bytes{0x11, 0, 0, 1}, Codec::H264), (std::vector<std::size_t>{0}));
}

}  // namespace
}  // namespace quorblend::encode
