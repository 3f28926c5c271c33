// The Windows PC's video: desktop duplication of the chosen monitor, the D3D11 compositor on the
// capture's device, and the encoders on that device, through the one pipeline.
#include <d3d10.h>
#include <d3d11.h>

#include <vector>

#include "platform/com_ptr.hpp"
#include "stream_capture/d3d11_compose.hpp"
#include "stream_capture/dxgi.hpp"
#include "stream_encode/win32/d3d11.hpp"
#include "stream_host/media/gpu_wait.hpp"
#include "stream_host/media/hdr_metadata.hpp"
#include "stream_host/pc/displays.hpp"
#include "stream_host/media/video_pipeline.hpp"
#include "video_windows.hpp"

namespace quorblend::host {
namespace {

using platform::ComPtr;

void protect_immediate_context(void* device) {
  if (!device) return;
  ComPtr<ID3D11DeviceContext> context;
  static_cast<ID3D11Device*>(device)->GetImmediateContext(context.put());
  ComPtr<ID3D10Multithread> multithread;
  if (context && SUCCEEDED(context->QueryInterface(__uuidof(ID3D10Multithread), multithread.put_void()))) {
    multithread->SetMultithreadProtected(TRUE);
  }
}

// The D3D11 compositor with one texture per target; every frame is drawn again (the GPU does it in
// well under a millisecond).
class GpuFrameCompositor final : public FrameCompositor {
 public:
  GpuFrameCompositor(std::unique_ptr<capture::D3d11Compositor> c, std::vector<std::shared_ptr<encode::Texture>> t)
      : c_(std::move(c)), targets_(std::move(t)) {}
  std::uint32_t width() const override { return c_->width(); }
  std::uint32_t height() const override { return c_->height(); }
  capture::Placement placement() const override { return c_->placement(); }
  std::expected<void, capture::CaptureError> update_cursor(const capture::CapturedFrame& f) override {
    return c_->update_cursor_layers(f.pointer, f.pointer_x, f.pointer_y, f.pointer_visible);
  }
  std::expected<void, capture::CaptureError> compose(const capture::CapturedFrame& f, std::size_t index) override {
    return c_->compose_frame(f.texture, index);
  }
  std::shared_ptr<encode::Texture> target(std::size_t index) override {
    return index < targets_.size() ? targets_[index] : nullptr;
  }

 private:
  std::unique_ptr<capture::D3d11Compositor> c_;
  std::vector<std::shared_ptr<encode::Texture>> targets_;
};

class WindowsVideoPlatform final : public VideoPlatform {
 public:
  std::expected<std::vector<capture::CaptureOutput>, capture::CaptureError> list_outputs() override {
    return capture::list_capture_outputs();
  }
  std::vector<capture::GpuAdapter> list_adapters() override {
    auto a = capture::list_gpu_adapters();
    return a ? *a : std::vector<capture::GpuAdapter>{};
  }
  std::expected<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError> open_capture(std::uint32_t adapter,
                                                                                            std::uint32_t output) override {
    return capture::open_desktop_capture(adapter, output);
  }
  GpuPriorityOutcome set_gpu_priority(capture::ScreenCapture& capture, bool nv_realtime_hags) override {
    return set_gpu_priority_at_start(*windows_gpu_priority_calls(capture.d3d_device()), nv_realtime_hags);
  }
  std::string set_gpu_priority_for_session(bool realtime, const std::string& reason) override {
    const std::uint32_t status =
        windows_gpu_priority_calls(nullptr)->set_process_class(realtime ? kGpuClassRealtime : kGpuClassHigh);
    return gpu_priority_session_line(realtime, status, reason);
  }
  std::shared_ptr<encode::GpuDevice> gpu_device(capture::ScreenCapture& capture) override {
    return encode::win32::wrap_d3d11_device(capture.d3d_device());
  }
  std::expected<std::unique_ptr<FrameCompositor>, capture::CaptureError> create_compositor(
      capture::ScreenCapture& capture, encode::GpuDevice&, std::uint32_t width, std::uint32_t height,
      const capture::CscParams& csc) override {
    auto c = capture::D3d11Compositor::create(capture.d3d_device(), capture.width(), capture.height(), capture.format(),
                                              width, height, csc, capture::dither_amplitude_from_env(), false,
                                              kCompositorTargets);
    if (!c) return std::unexpected(c.error());
    std::vector<std::shared_ptr<encode::Texture>> targets;
    for (std::size_t i = 0; i < kCompositorTargets; ++i) {
      auto texture = encode::win32::wrap_d3d11_texture((*c)->target(i));
      if (!texture) return std::unexpected(capture::CaptureError{capture::CaptureErrorKind::Unsupported});
      targets.push_back(std::move(texture));
    }
    // The compositor draws on the immediate context on the video thread while the encoder works on the
    // encode stage's thread: the context's own lock keeps the two from interleaving calls.
    protect_immediate_context(capture.d3d_device());
    return std::make_unique<GpuFrameCompositor>(std::move(*c), std::move(targets));
  }
  float sdr_white_nits(const std::string& output_name) override { return display_sdr_white_nits(output_name); }
  capture::VblankClock spawn_vblank(const std::string& output_name) override {
    return capture::spawn_vblank_clock(output_name);
  }
};

}  // namespace

std::unique_ptr<VideoPlatform> make_windows_video_platform() { return std::make_unique<WindowsVideoPlatform>(); }

}  // namespace quorblend::host
