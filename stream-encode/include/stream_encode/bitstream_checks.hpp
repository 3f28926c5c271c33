#pragma once
// Structural checks of encoded frames, for the encoder probe, which must tell a good stream from a bad
// one without a decoder: H.264 and HEVC frames are Annex-B byte streams whose key frames carry their
// parameter sets and an IDR/IRAP slice; AV1 frames are well-formed OBU sequences whose key frames carry
// a sequence header. Every failure is a short Spanish text for the probe's report.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stream_encode/sps.hpp"
#include "stream_encode/video_encoder.hpp"

namespace quorblend::encode {

// NAL units in stream order, header included, without the zeros that trail each (the leading zero
// of a four-byte start code); empty when there is no start code.
std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> frame);

struct Obu {
  std::uint8_t obu_type = 0;
  std::span<const std::uint8_t> payload;  // after header, extension byte and size field
};
std::expected<std::vector<Obu>, std::string> parse_obus(std::span<const std::uint8_t> frame);

struct KeyframeInfo {
  std::string profile;
  std::optional<SpsInfo> sps;            // absent for AV1
  std::optional<std::uint8_t> bit_depth;  // luma
};

std::expected<KeyframeInfo, std::string> inspect_keyframe(Codec codec, std::span<const std::uint8_t> frame);
KeyframeInfo inspect_hevc_sps(std::span<const std::uint8_t> sps_nal);

// Every frame: H.264 without B slices; some picture inside.
std::expected<void, std::string> check_picture(Codec codec, std::span<const std::uint8_t> frame);

}  // namespace quorblend::encode
