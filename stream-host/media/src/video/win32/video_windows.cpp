// The Windows PC's video: desktop duplication of the chosen monitor, the D3D11 compositor on the
// capture's device, and the encoders on that device, through the one pipeline.
#include <d3d10.h>
#include <d3d11.h>

#include <cstring>
#include <span>
#include <string>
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

// How the compositor's picture reaches the encoder, chosen once per run by what the device takes.
enum class TargetLayout {
  Planar,    // the luma and chroma passes draw into the two planes of each NV12/P010 target
  Nv12Copy,  // they draw into plane textures of their own, whose picture is read back and copied into an
             // NV12/P010 texture for the encoder (the software encoder takes the read-back itself)
  ReadBack,  // the same plane textures, and the encoder gets the picture read back into memory: the device
             // makes no NV12/P010 texture, or none whose copies come back as written (only Media
             // Foundation's encoders take such an input)
};

std::string planar_name(bool hdr) { return hdr ? "P010" : "NV12"; }

// The line that says which layout a run composes in.
std::string layout_line(TargetLayout layout, bool hdr, const std::string& refused, const std::string& no_texture) {
  const std::string name = planar_name(hdr);
  switch (layout) {
    case TargetLayout::Planar:
      return "vídeo: el compositor dibuja en la tarjeta directamente en " + name;
    case TargetLayout::Nv12Copy:
      return "vídeo: la tarjeta no dibuja en " + name + " (" + refused +
             "): el compositor dibuja la luma y el croma en texturas aparte, se leen a la memoria y se copian a una "
             "textura " + name + " para el codificador (el de software toma la lectura directamente)";
    case TargetLayout::ReadBack:
      return "vídeo: la tarjeta no dibuja en " + name + " (" + refused + ") y no se puede usar una textura " + name +
             " para el codificador (" + no_texture +
             "): el compositor dibuja la luma y el croma en texturas aparte y el codificador recibe la imagen leída a la "
             "memoria (solo la toman los codificadores de Media Foundation)";
  }
  return {};
}

// A target of the plane layouts: the picture read back into memory (tightly packed 4:2:0), and in the
// copy layout the NV12/P010 texture it is copied into for the encoders that read textures.
class PlanesTarget final : public encode::Texture {
 public:
  PlanesTarget(encode::TextureDesc desc, ComPtr<ID3D11Texture2D> texture)
      : desc_(desc), texture_(std::move(texture)), pixels_(encode::tight_picture_size(desc)) {}
  encode::TextureDesc desc() const override { return desc_; }
  std::span<std::uint8_t> cpu_pixels() override { return pixels_; }
  void* native() const override { return texture_.get(); }

 private:
  encode::TextureDesc desc_;
  ComPtr<ID3D11Texture2D> texture_;
  std::vector<std::uint8_t> pixels_;
};

D3D11_TEXTURE2D_DESC planar_desc(std::uint32_t width, std::uint32_t height, bool hdr, D3D11_USAGE usage, UINT cpu_access) {
  D3D11_TEXTURE2D_DESC d{};
  d.Width = width;
  d.Height = height;
  d.MipLevels = 1;
  d.ArraySize = 1;
  d.Format = hdr ? DXGI_FORMAT_P010 : DXGI_FORMAT_NV12;
  d.SampleDesc.Count = 1;
  d.Usage = usage;
  d.CPUAccessFlags = cpu_access;
  return d;
}

// The NV12/P010 texture a read-back picture is copied into, without any binding (a device that renders
// into no planar format may still hold one), and the staging texture it is written through.
struct PlanarCopy {
  ComPtr<ID3D11Texture2D> texture, upload;
};

// The error is the text the log line gives.
std::expected<PlanarCopy, std::string> make_planar_copy(ID3D11Device* device, std::uint32_t width, std::uint32_t height,
                                                        bool hdr) {
  PlanarCopy copy;
  D3D11_TEXTURE2D_DESC d = planar_desc(width, height, hdr, D3D11_USAGE_DEFAULT, 0);
  HRESULT hr = device->CreateTexture2D(&d, nullptr, copy.texture.put());
  if (SUCCEEDED(hr) && copy.texture) {
    d = planar_desc(width, height, hdr, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_WRITE);
    hr = device->CreateTexture2D(&d, nullptr, copy.upload.put());
  }
  if (FAILED(hr)) return std::unexpected(capture::capture_error_text(capture::capture_error_from_hresult(static_cast<std::int32_t>(hr))));
  if (!copy.texture || !copy.upload) return std::unexpected(capture::capture_error_text(capture::CaptureErrorKind::Unsupported));
  return copy;
}

void upload_picture(ID3D11DeviceContext* context, const PlanarCopy& copy, std::span<const std::uint8_t> picture,
                    std::uint32_t width, std::uint32_t height, bool hdr);

// Whether pictures copied into the planar texture read back as they were written, twice with two
// patterns. Wine's device makes NV12 textures whose copies come back empty at first and stale later; the
// encoder would get wrong pictures from them.
bool copies_faithfully(ID3D11Device* device, ID3D11DeviceContext* context, const PlanarCopy& copy, std::uint32_t width,
                       std::uint32_t height, bool hdr) {
  ComPtr<ID3D11Texture2D> check;
  D3D11_TEXTURE2D_DESC d = planar_desc(width, height, hdr, D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ);
  if (FAILED(device->CreateTexture2D(&d, nullptr, check.put())) || !check) return false;
  const std::size_t row_bytes = std::size_t{width} * (hdr ? 2 : 1);
  const std::uint32_t rows = height * 3 / 2;
  std::vector<std::uint8_t> picture(row_bytes * rows);
  for (const std::uint8_t seed : {std::uint8_t{0x5A}, std::uint8_t{0xA5}}) {
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(seed + i / row_bytes);
    upload_picture(context, copy, picture, width, height, hdr);
    context->CopySubresourceRegion(check.get(), 0, 0, 0, 0, copy.texture.get(), 0, nullptr);
    D3D11_MAPPED_SUBRESOURCE map{};
    if (FAILED(context->Map(check.get(), 0, D3D11_MAP_READ, 0, &map))) return false;
    bool same = true;
    for (std::uint32_t r = 0; r < rows && same; ++r) {
      same = std::memcmp(static_cast<const std::uint8_t*>(map.pData) + std::size_t{r} * map.RowPitch,
                         picture.data() + r * row_bytes, row_bytes) == 0;
    }
    context->Unmap(check.get(), 0);
    if (!same) return false;
  }
  return true;
}

// The picture into the planar texture: written into the staging copy (the chroma rows follow the luma
// rows at the mapping's pitch), then copied on the GPU. A region copy, since Wine's CopyResource
// between planar textures of default usage copies nothing.
void upload_picture(ID3D11DeviceContext* context, const PlanarCopy& copy, std::span<const std::uint8_t> picture,
                    std::uint32_t width, std::uint32_t height, bool hdr) {
  D3D11_MAPPED_SUBRESOURCE map{};
  if (FAILED(context->Map(copy.upload.get(), 0, D3D11_MAP_WRITE, 0, &map))) return;
  const std::size_t row_bytes = std::size_t{width} * (hdr ? 2 : 1);
  for (std::uint32_t r = 0; r < height * 3 / 2; ++r) {
    std::memcpy(static_cast<std::uint8_t*>(map.pData) + std::size_t{r} * map.RowPitch, picture.data() + r * row_bytes,
                row_bytes);
  }
  context->Unmap(copy.upload.get(), 0);
  context->CopySubresourceRegion(copy.texture.get(), 0, 0, 0, 0, copy.upload.get(), 0, nullptr);
}

// The D3D11 compositor with one target per slot; every frame is drawn again (the GPU does it in well
// under a millisecond). In the plane layouts each frame is then read back, and copied into its planar
// texture where there is one.
class GpuFrameCompositor final : public FrameCompositor {
 public:
  GpuFrameCompositor(std::unique_ptr<capture::D3d11Compositor> c, std::vector<std::shared_ptr<encode::Texture>> t,
                     std::string layout_line)
      : c_(std::move(c)), targets_(std::move(t)), layout_line_(std::move(layout_line)) {}
  GpuFrameCompositor(std::unique_ptr<capture::D3d11Compositor> c, std::vector<std::shared_ptr<PlanesTarget>> planes,
                     std::vector<PlanarCopy> copies, std::shared_ptr<encode::ContextLock> lock, ID3D11Device* device,
                     bool hdr, std::string layout_line)
      : c_(std::move(c)), planes_(std::move(planes)), copies_(std::move(copies)), lock_(std::move(lock)), hdr_(hdr),
        layout_line_(std::move(layout_line)) {
    targets_.assign(planes_.begin(), planes_.end());
    device->GetImmediateContext(context_.put());
  }
  std::uint32_t width() const override { return c_->width(); }
  std::uint32_t height() const override { return c_->height(); }
  capture::Placement placement() const override { return c_->placement(); }
  std::string layout_line() const override { return layout_line_; }
  std::expected<void, capture::CaptureError> update_cursor(const capture::CapturedFrame& f) override {
    return c_->update_cursor_layers(f.pointer, f.pointer_x, f.pointer_y, f.pointer_visible);
  }
  std::expected<void, capture::CaptureError> compose(const capture::CapturedFrame& f, std::size_t index) override {
    if (planes_.empty()) return c_->compose_frame(f.texture, index);
    if (index >= planes_.size()) return std::unexpected(capture::CaptureError{capture::CaptureErrorKind::Unsupported});
    // Drawn, read and copied as one section: the encoder of the frame before works on the same context.
    encode::ContextSection section(lock_.get());
    if (auto r = c_->compose_frame(f.texture, index); !r) return r;
    if (auto r = c_->read_back_into(index, planes_[index]->cpu_pixels()); !r) return r;
    if (index < copies_.size()) upload_picture(context_.get(), copies_[index], planes_[index]->cpu_pixels(), width(), height(), hdr_);
    return {};
  }
  std::shared_ptr<encode::Texture> target(std::size_t index) override {
    return index < targets_.size() ? targets_[index] : nullptr;
  }

 private:
  std::unique_ptr<capture::D3d11Compositor> c_;
  std::vector<std::shared_ptr<PlanesTarget>> planes_;
  std::vector<PlanarCopy> copies_;
  std::shared_ptr<encode::ContextLock> lock_;
  ComPtr<ID3D11DeviceContext> context_;
  bool hdr_ = false;
  std::vector<std::shared_ptr<encode::Texture>> targets_;
  std::string layout_line_;
};

using CompositorResult = std::expected<std::unique_ptr<FrameCompositor>, capture::CaptureError>;

CompositorResult planar_compositor(std::unique_ptr<capture::D3d11Compositor> c, bool hdr) {
  std::vector<std::shared_ptr<encode::Texture>> targets;
  for (std::size_t i = 0; i < kCompositorTargets; ++i) {
    auto texture = encode::win32::wrap_d3d11_texture(c->target(i));
    if (!texture) return std::unexpected(capture::CaptureError{capture::CaptureErrorKind::Unsupported});
    targets.push_back(std::move(texture));
  }
  return std::make_unique<GpuFrameCompositor>(std::move(c), std::move(targets),
                                              layout_line(TargetLayout::Planar, hdr, {}, {}));
}

// The plane layouts, for a device that refused planar render targets (`refused`).
CompositorResult plane_compositor(std::unique_ptr<capture::D3d11Compositor> c, ID3D11Device* device,
                                  encode::GpuDevice& gpu, bool hdr, const capture::CaptureError& refused) {
  const encode::TextureDesc desc{c->width(), c->height(), hdr ? encode::TextureFormat::P010 : encode::TextureFormat::Nv12};
  std::vector<PlanarCopy> copies;
  std::string no_texture;
  ComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(context.put());
  for (std::size_t i = 0; i < kCompositorTargets; ++i) {
    auto copy = make_planar_copy(device, desc.width, desc.height, hdr);
    if (copy && context) {
      encode::ContextSection section(gpu.context_lock().get());
      if (!copies_faithfully(device, context.get(), *copy, desc.width, desc.height, hdr)) {
        copy = std::unexpected(std::string("lo que se copia en ella no vuelve igual"));
      }
    }
    if (!copy) {
      copies.clear();
      no_texture = copy.error();
      break;
    }
    copies.push_back(std::move(*copy));
  }
  std::vector<std::shared_ptr<PlanesTarget>> planes;
  for (std::size_t i = 0; i < kCompositorTargets; ++i) {
    planes.push_back(std::make_shared<PlanesTarget>(desc, i < copies.size() ? copies[i].texture : ComPtr<ID3D11Texture2D>{}));
  }
  const TargetLayout layout = copies.empty() ? TargetLayout::ReadBack : TargetLayout::Nv12Copy;
  return std::make_unique<GpuFrameCompositor>(std::move(c), std::move(planes), std::move(copies), gpu.context_lock(),
                                              device, hdr,
                                              layout_line(layout, hdr, capture::capture_error_text(refused), no_texture));
}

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
  CompositorResult create_compositor(capture::ScreenCapture& capture, encode::GpuDevice& gpu, std::uint32_t width,
                                     std::uint32_t height, const capture::CscParams& csc) override {
    auto* device = static_cast<ID3D11Device*>(capture.d3d_device());
    const auto make = [&](bool separate_planes) {
      return capture::D3d11Compositor::create(device, capture.width(), capture.height(), capture.format(), width, height,
                                              csc, capture::dither_amplitude_from_env(), separate_planes,
                                              kCompositorTargets);
    };
    // The compositor draws on the immediate context on the video thread while the encoder works on the
    // encode stage's thread: the context's own lock keeps the two from interleaving calls.
    protect_immediate_context(device);
    auto planar = make(false);
    if (planar) return planar_compositor(std::move(*planar), csc.hdr);
    // Only a refused planar format has a way round it.
    if (planar.error().kind != capture::CaptureErrorKind::UnsupportedFormat) return std::unexpected(planar.error());
    auto planes = make(true);
    if (!planes) return std::unexpected(planes.error());
    return plane_compositor(std::move(*planes), device, gpu, csc.hdr, planar.error());
  }
  float sdr_white_nits(const std::string& output_name) override { return display_sdr_white_nits(output_name); }
  capture::VblankClock spawn_vblank(const std::string& output_name) override {
    return capture::spawn_vblank_clock(output_name);
  }
};

}  // namespace

std::unique_ptr<VideoPlatform> make_windows_video_platform() { return std::make_unique<WindowsVideoPlatform>(); }

}  // namespace quorblend::host
