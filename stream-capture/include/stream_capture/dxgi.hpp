#pragma once
// Desktop duplication (Windows): the outputs and adapters of the PC, and the capture of one output on
// its own D3D11 device with a ring of 3 textures. Declared on every build so that portable code can
// name it; on the simulated PC the listing comes from the simulated screen set and opening fails.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "stream_capture/capture.hpp"

namespace quorblend::capture {

std::expected<std::vector<CaptureOutput>, CaptureError> list_capture_outputs();
std::expected<std::vector<GpuAdapter>, CaptureError> list_gpu_adapters();

// Opens duplication of output `output_index` of adapter `adapter_index`.
std::expected<std::unique_ptr<ScreenCapture>, CaptureError> open_desktop_capture(std::uint32_t adapter_index,
                                                                                std::uint32_t output_index);

}  // namespace quorblend::capture
