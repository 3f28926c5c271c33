#pragma once
// The OS seam of the encoders: each back end's opening, implemented for Windows in win32/ and for the
// simulated PC in sim/. `open_encoder_backend` is their only caller.

#include <memory>
#include <string>

#include "stream_encode/gpu.hpp"
#include "stream_encode/video_encoder.hpp"

namespace quorblend::encode::backend {

EncodeResult<std::unique_ptr<VideoEncoder>> open_nvenc(GpuDevice& device, const EncoderSettings& settings);
EncodeResult<std::unique_ptr<VideoEncoder>> open_amf(GpuDevice& device, const EncoderSettings& settings);
EncodeResult<std::unique_ptr<VideoEncoder>> open_mf(bool hardware, GpuDevice& device,
                                                    const EncoderSettings& settings);

// The process-wide Media Foundation notes (index by hardware); written only by open_mf.
void set_mf_open_note(bool hardware, std::string note);

}  // namespace quorblend::encode::backend
