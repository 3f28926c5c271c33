#pragma once
// The OS seam of the encoders: each back end's opening, implemented for Windows in win32/ and for the
// simulated PC in sim/. `open_encoder_backend` is their only caller.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "stream_encode/gpu.hpp"
#include "stream_encode/video_encoder.hpp"

namespace quorblend::encode::backend {

EncodeResult<std::unique_ptr<VideoEncoder>> open_nvenc(GpuDevice& device, const EncoderSettings& settings);
EncodeResult<std::unique_ptr<VideoEncoder>> open_amf(GpuDevice& device, const EncoderSettings& settings);
EncodeResult<std::unique_ptr<VideoEncoder>> open_mf(bool hardware, GpuDevice& device,
                                                    const EncoderSettings& settings);

// The probe's own device, on the adapter of the first output attached to the desktop that is not a
// software adapter (adapter 0 without one). The error is a capture error's display text.
std::expected<std::shared_ptr<GpuDevice>, std::string> open_probe_device();

// The clock the probe's encode loop is bounded on: the steady clock on Windows; on the simulated PC its
// own time, which the PC's encoding does not move (only sim::advance_probe_clock does).
std::chrono::steady_clock::time_point probe_clock_now();

// The process-wide Media Foundation notes (index by hardware); written only by open_mf.
void set_mf_open_note(bool hardware, std::string note);
// The process-wide AMF note; written only by the AMF opening.
void set_amf_open_note(std::string note);

}  // namespace quorblend::encode::backend
