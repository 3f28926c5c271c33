#pragma once
// The AMF back end: AMD's hardware encoder through the AMF runtime (amfrt64.dll from the system
// folder). The opening's search for a property set the runtime accepts, the frame loop with its
// output matching, and the live changes are portable code over amf_api.hpp.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "amf/amf_api.hpp"
#include "stream_encode/gpu.hpp"
#include "stream_encode/video_encoder.hpp"

namespace quorblend::encode::amf {

// Loads the runtime (once per process); the error is the opening note of the failure.
using AmfLoader = std::function<std::expected<AmfRuntime*, std::string>()>;

EncodeResult<std::unique_ptr<VideoEncoder>> open_amf_encoder(const AmfLoader& load, GpuDevice& device,
                                                             const EncoderSettings& settings);

// "AMF_OK", "AMF_INVALID_ARG", ...; "AMF_RESULT 7" for a code without a name.
std::string describe_amf_result(AmfResult code);

// Speed 0, balanced 1, quality 2, high quality 3, as the codec's quality-preset value.
std::int64_t quality_preset_value(Codec codec, int level);

// Intra-refresh blocks per slot: none without a period, and for AV1.
std::optional<std::int64_t> intra_refresh_per_slot(Codec codec, std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t period);

// A runtime version (four 16-bit parts, major highest) as "1.4.0.0".
std::string amf_version_text(std::uint64_t version);

}  // namespace quorblend::encode::amf
