#pragma once
// The few facts the streaming side needs from an H.264 or HEVC sequence parameter set: whether the
// stream promises not to reorder pictures, how large a picture buffer it asks for, and whether its VUI
// carries a bitstream restriction. Not a general parser: elements are read in the standards' order,
// nothing is range-checked, and any read past the end makes the whole result absent.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorblend::encode {

struct SpsInfo {
  std::optional<std::uint32_t> sps_max_num_reorder;         // HEVC: of the highest sub-layer read
  std::optional<std::uint32_t> vui_max_num_reorder_frames;  // H.264, with bitstream_restriction_flag
  std::optional<std::uint32_t> vui_max_dec_frame_buffering; // H.264, with bitstream_restriction_flag
  std::uint32_t max_ref_frames = 0;  // H.264 max_num_ref_frames; HEVC max_dec_pic_buffering_minus1 + 1
  bool bitstream_restriction = false;
  std::optional<bool> restricted_ref_pic_lists;             // HEVC, with bitstream_restriction_flag
  friend bool operator==(const SpsInfo&, const SpsInfo&) = default;
};

// Reads an unescaped payload bit by bit, most significant bit first. Every read that needs a bit at
// or past the end fails; skips may reach the end exactly.
class BitReader {
 public:
  explicit BitReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::optional<std::uint32_t> read_bit();
  bool skip(std::uint64_t n);
  std::optional<std::uint32_t> read_bits(unsigned n);  // n 0..32; 0 gives 0
  std::optional<std::uint32_t> read_ue();               // at most 31 leading zeros
  std::optional<std::int64_t> read_se();
  // AV1's uvlc(), passed over: up to 32 zeros, then as many value bits.
  bool skip_uvlc();

  std::uint64_t position() const { return pos_; }
  std::uint64_t size_bits() const { return std::uint64_t{bytes_.size()} * 8; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

// A copy without emulation-prevention bytes (an 0x03 after two or more zeros).
std::vector<std::uint8_t> remove_emulation_prevention(std::span<const std::uint8_t> bytes);

// One NAL unit, header included (one byte for H.264, two for HEVC).
std::optional<SpsInfo> parse_h264_sps(std::span<const std::uint8_t> nal);
std::optional<SpsInfo> parse_hevc_sps(std::span<const std::uint8_t> nal);

// The Spanish line the video thread logs after "vídeo: " for the first SPS of a run.
std::optional<std::string> describe_sps_reordering(const std::optional<SpsInfo>& info);

namespace sps_detail {
// Passes over the HEVC sub-layer part of profile_tier_level after the 104 bits of the general part.
bool skip_hevc_sub_layers(BitReader& r, std::uint32_t max_sub_layers_minus1);
}  // namespace sps_detail

}  // namespace quorblend::encode
