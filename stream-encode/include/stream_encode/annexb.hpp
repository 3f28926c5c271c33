#pragma once
// Byte-level shaping of one H.264 or HEVC access unit in Annex-B form (NAL units behind 00 00 01 or
// 00 00 00 01 start codes) before it becomes an `EncodedFrame`. AV1 data passes through untouched.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stream_encode/video_encoder.hpp"

namespace quorblend::encode {

// A copy without access-unit delimiters (H.264 type 9, HEVC type 35). When there is none the copy is
// whole; otherwise bytes before the first start code go too.
std::vector<std::uint8_t> strip_access_unit_delimiters(std::span<const std::uint8_t> unit, Codec codec);

// Whether the unit holds the parameter set that opens a stream: an SPS for H.264 (and any codec but
// HEVC), a VPS for HEVC.
bool has_parameter_set(std::span<const std::uint8_t> unit, Codec codec);

// Offsets of the start codes of the coded slices, the first replaced by 0 (the first slice also spans
// the parameter sets and SEI before it); [0] when there is no slice, and always for AV1.
std::vector<std::size_t> vcl_nal_offsets(std::span<const std::uint8_t> unit, Codec codec);

}  // namespace quorblend::encode
