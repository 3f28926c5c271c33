#pragma once
// Knobs of the simulated PC's GPU and encoders that tests (and the simulated video pipeline) turn.
// Not compiled into the Windows build.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "stream_encode/gpu.hpp"
#include "stream_encode/video_encoder.hpp"

namespace quorblend::encode::sim {

// A simulated GPU whose textures are CPU images; `vendor_id` is what choose_encoder_order sees.
std::shared_ptr<GpuDevice> make_gpu_device(std::uint32_t vendor_id = 0);

// The adapter the encoder probe creates its device on. Nothing: the PC has no adapter (creating the
// device fails). Default: one hardware adapter of vendor 0 attached to the desktop.
struct SimAdapter {
  std::uint32_t vendor_id = 0;
};
void set_probe_adapter(std::optional<SimAdapter> adapter);

// Replaces what open_encoder_backend opens for `kind` on the simulated PC; an empty function gives
// the simulated PC's own back end back (Media Foundation software: libavcodec; the others: none).
using Opener = std::function<EncodeResult<std::unique_ptr<VideoEncoder>>(GpuDevice&, const EncoderSettings&)>;
void set_backend(BackendKind kind, Opener opener);

// The simulated PC's time as the encoder probe reads it to bound its encode loop. Encoding on this PC
// takes none of it, however long the host machine takes to run the encoder; only this call moves it
// (a scripted back end that stands for a slow encoder calls it from its encode).
void advance_probe_clock(std::chrono::nanoseconds by);

}  // namespace quorblend::encode::sim
