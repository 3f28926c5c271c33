#pragma once
// The GPU compositor (Windows): the three passes of the CPU compositor (scale and letterbox into a
// canvas, the pointer layers, Y'CbCr with dither and quantisation) as draws on the capture's D3D11
// device, from one built-in HLSL program compiled at run time with D3DCompile (vs_5_0, ps_5_0). The
// target is NV12 for SDR and P010 for HDR, written through its two plane views. Windows only; used on
// the video thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "stream_capture/capture.hpp"
#include "stream_capture/compose.hpp"

namespace quorblend::capture {

// The built-in HLSL program.
std::string_view compositor_hlsl();
// Compiles every entry of the program; the compiler's message for the first one it refuses.
std::expected<void, std::string> compile_compositor_program();

class D3d11Compositor {
 public:
  // `device` is the capture's ID3D11Device*. With `separate_planes` the luma and chroma passes write
  // two textures (R8/R8G8, or R16/R16G16 for HDR) instead of the planes of one NV12/P010 texture, for
  // devices that cannot render into planar formats. `target_count` targets are made, so that one is
  // composed while the encoder still reads another.
  static std::expected<std::unique_ptr<D3d11Compositor>, CaptureError> create(void* device, std::uint32_t source_width,
                                                                              std::uint32_t source_height,
                                                                              TextureFormat source_format,
                                                                              std::uint32_t stream_width,
                                                                              std::uint32_t stream_height,
                                                                              const CscParams& csc, float dither_amplitude,
                                                                              bool separate_planes = false,
                                                                              std::size_t target_count = 1);
  ~D3d11Compositor();

  std::uint32_t width() const;
  std::uint32_t height() const;
  const Placement& placement() const;
  std::uint64_t cursor_draws() const;
  std::expected<void, CaptureError> update_cursor_layers(const PointerUpdate& update, std::int32_t x, std::int32_t y,
                                                         bool visible);
  // `source` is the ID3D11Texture2D* holding the newest image (a ring slot of the capture), composed
  // into target `target`.
  std::expected<void, CaptureError> compose_frame(void* source, std::size_t target = 0);
  std::size_t target_count() const;
  // The NV12/P010 target (ID3D11Texture2D*), or with separate planes the luma texture; null past the last.
  void* target(std::size_t index = 0) const;
  void* chroma_target(std::size_t index = 0) const;  // separate planes only
  // Reads a target back as a tightly packed 4:2:0 picture: luma rows, then the interleaved chroma rows,
  // each `width` samples (1 byte each, 2 little-endian bytes for HDR). Where the device cannot render
  // into planar formats, this is how the picture reaches an encoder; tests read targets with it too.
  std::expected<std::vector<std::uint8_t>, CaptureError> read_back(std::size_t target = 0);
  // The same into `out`, which must be exactly the picture's size (Unsupported otherwise).
  std::expected<void, CaptureError> read_back_into(std::size_t target, std::span<std::uint8_t> out);

  struct Impl;

 private:
  explicit D3d11Compositor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorblend::capture
