#pragma once
// The frame compositor a video run draws each captured image and the pointer with, into the encoder's
// input textures; and the CPU one over a device whose textures live in memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "stream_capture/capture.hpp"
#include "stream_capture/compose.hpp"
#include "stream_encode/gpu.hpp"

namespace quorblend::host {

// The compositor's targets: one is composed while the encoder still reads the one before (the frame
// loop's encode stage, encode_stage.hpp). They are the encoder's inputs kFirstInputIndex and on.
inline constexpr std::size_t kCompositorTargets = 2;
inline constexpr unsigned kFirstInputIndex = 3;

// Composes a captured image with the pointer into one of the encoder's input textures.
class FrameCompositor {
 public:
  virtual ~FrameCompositor() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual capture::Placement placement() const = 0;
  virtual std::expected<void, capture::CaptureError> update_cursor(const capture::CapturedFrame& frame) = 0;
  // The newest frame that carried an image, into target `target` (< kCompositorTargets).
  virtual std::expected<void, capture::CaptureError> compose(const capture::CapturedFrame& newest, std::size_t target) = 0;
  virtual std::shared_ptr<encode::Texture> target(std::size_t index) = 0;
  // How the picture reaches the encoder on this device, said once a run in the log; empty where there
  // is only one way.
  virtual std::string layout_line() const { return {}; }
};

// The CPU compositor writing into a texture of the device (the simulated PC's GPU keeps its textures
// in memory).
std::expected<std::unique_ptr<FrameCompositor>, capture::CaptureError> make_cpu_frame_compositor(
    const capture::ScreenCapture& capture, encode::GpuDevice& device, std::uint32_t width, std::uint32_t height,
    const capture::CscParams& csc);

}  // namespace quorblend::host
