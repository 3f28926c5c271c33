// The last way to capture a monitor: a GDI picture of it every poll, for a PC where neither desktop
// duplication nor Windows Graphics Capture opens (some virtual machines and remote sessions, Wine). The
// picture carries the pointer (drawn into it here), is 8-bit BGRA, and counts as new only when it
// differs from the one before, as duplication reports only a changed desktop.

#include "gdi_capture.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/com_ptr.hpp"
#include "platform/text.hpp"
#include "stream_capture/graphics_capture.hpp"

namespace quorblend::capture {
namespace {

using platform::ComPtr;

CaptureError mapped(HRESULT hr) { return capture_error_from_hresult(static_cast<std::int32_t>(hr)); }

// Counted on the steady clock, so a change of the PC's time never makes a later frame look older.
std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The screen's device context, released with it.
class ScreenDc {
 public:
  // Null asks for the whole screen rather than one window. The result may be null, so users check
  // get() first.
  ScreenDc() : dc_(GetDC(nullptr)) {}
  ~ScreenDc() {
    if (dc_) ReleaseDC(nullptr, dc_);
  }
  // A copy would release the same device context twice.
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

// start() has to succeed before the first picture. From then on take_picture() draws into the DIB,
// next_frame() or snapshot() copies its bytes to last_, and into_ring() uploads last_ to the next
// texture. The methods share this state without a lock, so calls must not overlap.
class GdiCapture final : public ScreenCapture {
 public:
  GdiCapture(ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context, ComPtr<IDXGIOutput> output,
             DesktopRect desktop, std::string notice)
      : device_(std::move(device)), context_(std::move(context)), output_(std::move(output)), desktop_(desktop),
        width_(static_cast<std::uint32_t>(desktop.width())), height_(static_cast<std::uint32_t>(desktop.height())),
        notice_(std::move(notice)) {}
  // A bitmap cannot be deleted while a device context has it selected, so the object selected
  // first goes back in before the DC and the bitmap are deleted.
  ~GdiCapture() override {
    if (memory_dc_) {
      SelectObject(memory_dc_, previous_);
      DeleteDC(memory_dc_);
    }
    if (bitmap_) DeleteObject(bitmap_);
  }

  // Makes once, at a fixed size, all that a picture needs. An error may leave some of it made; the
  // destructor frees that part.
  std::expected<void, CaptureError> start() {
    for (auto& slot : ring_) {
      D3D11_TEXTURE2D_DESC td{};
      td.Width = width_;
      td.Height = height_;
      td.MipLevels = 1;
      td.ArraySize = 1;
      td.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
      td.SampleDesc.Count = 1;
      td.Usage = D3D11_USAGE_DEFAULT;
      td.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
      if (const HRESULT hr = device_->CreateTexture2D(&td, nullptr, slot.put()); FAILED(hr)) return std::unexpected(mapped(hr));
      if (!slot) return std::unexpected(CaptureError{CaptureErrorKind::Unsupported});
    }
    ScreenDc screen;
    if (!screen.get()) return std::unexpected(mapped(HRESULT_FROM_WIN32(GetLastError())));
    memory_dc_ = CreateCompatibleDC(screen.get());
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = static_cast<LONG>(width_);
    info.bmiHeader.biHeight = -static_cast<LONG>(height_);  // rows top-down
    info.bmiHeader.biPlanes = 1;
    // Four bytes a pixel leave no padding between the DIB's rows, so a picture is one block of
    // width × height × 4 bytes.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    // The section's memory belongs to the bitmap: bits_ can be read until bitmap_ is deleted.
    if (memory_dc_) bitmap_ = CreateDIBSection(memory_dc_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
    if (!memory_dc_ || !bitmap_ || !bits_) return std::unexpected(mapped(E_FAIL));
    previous_ = SelectObject(memory_dc_, bitmap_);
    return {};
  }

  std::expected<std::optional<CapturedFrame>, CaptureError> next_frame() override {
    if (auto taken = take_picture(); !taken) return std::unexpected(taken.error());
    const auto* picture = static_cast<const std::uint8_t*>(bits_);
    const std::size_t bytes = std::size_t{width_} * height_ * 4;
    if (!last_.empty() && std::memcmp(last_.data(), picture, bytes) == 0) {
      cursor_.empty_polls++;
      return std::optional<CapturedFrame>{};
    }
    // into_ring() uploads from last_ and not from the DIB, so the copy has to come first.
    last_.assign(picture, picture + bytes);
    return std::optional<CapturedFrame>(into_ring());
  }

  // Reopening keeps everything when the monitor still has the picture's size.
  std::expected<void, CaptureError> reopen() override {
    DXGI_OUTPUT_DESC desc{};
    if (const HRESULT hr = output_->GetDesc(&desc); FAILED(hr)) return std::unexpected(mapped(hr));
    const RECT& r = desc.DesktopCoordinates;
    // The textures and the DIB were made for one size, so a monitor turned from 1920 × 1080 to
    // 1080 × 1920 needs a new capture.
    if (static_cast<std::uint32_t>(r.right - r.left) != width_ || static_cast<std::uint32_t>(r.bottom - r.top) != height_) {
      return std::unexpected(CaptureError{CaptureErrorKind::ModeChanged});
    }
    // Only the position can differ here; take_picture() takes its source corner from desktop_.
    desktop_ = {r.left, r.top, r.right, r.bottom};
    return {};
  }

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  TextureFormat format() const override { return {TextureFormat::Kind::Bgra8}; }
  std::string notice() const override { return notice_; }
  std::string fallback_line() const override { return notice_; }
  CaptureMethod method() const override { return CaptureMethod::Gdi; }
  std::uint64_t empty_polls() const override { return cursor_.empty_polls; }
  void* d3d_device() const override { return device_.get(); }
  // The windows are only marked for repainting and draw when they handle their messages, so the
  // result shows in a later picture, not on return.
  void request_repaint() override {
    RedrawWindow(GetDesktopWindow(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
  }
  // Every poll is a GDI picture already: the first image is one more.
  std::expected<CapturedFrame, CaptureError> snapshot(float) override {
    // Nothing is compared here, so a still screen gives a frame too. It takes a ring slot like any
    // other frame.
    if (auto taken = take_picture(); !taken) return std::unexpected(taken.error());
    const auto* picture = static_cast<const std::uint8_t*>(bits_);
    last_.assign(picture, picture + std::size_t{width_} * height_ * 4);
    return into_ring();
  }
  OutputHdrInfo output_hdr() const override { return {}; }
  std::string output_name() const override {
    DXGI_OUTPUT_DESC d{};
    if (FAILED(output_->GetDesc(&d))) return {};
    return platform::from_wide_buffer_lossy(d.DeviceName, 32);
  }

 private:
  // The monitor's part of the screen into the DIB, with the pointer drawn where it is.
  std::expected<void, CaptureError> take_picture() {
    ScreenDc screen;
    if (!screen.get()) return std::unexpected(mapped(HRESULT_FROM_WIN32(GetLastError())));
    const int w = static_cast<int>(width_), h = static_cast<int>(height_);
    // The source corner is in virtual-screen coordinates, negative for a monitor left of or above
    // the primary one. CAPTUREBLT brings layered windows into the picture.
    if (!BitBlt(memory_dc_, 0, 0, w, h, screen.get(), desktop_.left, desktop_.top, SRCCOPY | CAPTUREBLT)) {
      return std::unexpected(mapped(HRESULT_FROM_WIN32(GetLastError())));
    }
    CURSORINFO cursor{};
    cursor.cbSize = sizeof cursor;
    // A hidden or unreadable pointer is no error: the picture goes out without it.
    if (GetCursorInfo(&cursor) && (cursor.flags & CURSOR_SHOWING) && cursor.hCursor) {
      ICONINFO icon{};
      if (GetIconInfo(cursor.hCursor, &icon)) {
        // The hotspot, not the image's corner, sits at the pointer's position. With the pointer at
        // x 2000, a monitor starting at 1920 and a hotspot of 4, drawing starts at 2000 − 1920 − 4
        // = 76. Zero width and height without DI_DEFAULTSIZE keep the cursor's own size.
        DrawIconEx(memory_dc_, cursor.ptScreenPos.x - desktop_.left - static_cast<int>(icon.xHotspot),
                   cursor.ptScreenPos.y - desktop_.top - static_cast<int>(icon.yHotspot), cursor.hCursor, 0, 0, 0,
                   nullptr, DI_NORMAL);
        // GetIconInfo makes new bitmaps that the caller owns; left alone, they would use up GDI
        // handles picture by picture. A monochrome cursor has no colour bitmap.
        if (icon.hbmMask) DeleteObject(icon.hbmMask);
        if (icon.hbmColor) DeleteObject(icon.hbmColor);
      }
    }
    // GDI batches its calls, so the drawing has to be finished before bits_ is read directly.
    GdiFlush();
    return {};
  }

  // Expects last_ to hold a whole picture, which it changes in place and uploads to the next slot.
  CapturedFrame into_ring() {
    // GDI leaves the fourth byte of each pixel undefined: the ring holds opaque BGRA.
    for (std::size_t i = 3; i < last_.size(); i += 4) last_[i] = 0xFF;
    CapturedFrame f;
    f.slot = cursor_.next_slot;
    f.texture = ring_[cursor_.next_slot].get();
    context_->UpdateSubresource(ring_[cursor_.next_slot].get(), 0, nullptr, last_.data(), width_ * 4, 0);
    // The slots run 0, 1, 2, 0, so a frame's texture is overwritten by the third frame after it.
    cursor_.next_slot = (cursor_.next_slot + 1) % 3;
    cursor_.frames_copied++;
    // BitBlt does not tell when the desktop was composed, so the present time is the counter read
    // after the upload.
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    f.present_time = static_cast<std::uint64_t>(now.QuadPart);
    f.acquired_at_ns = monotonic_ns();
    return f;
  }

  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<IDXGIOutput> output_;
  DesktopRect desktop_;
  std::uint32_t width_, height_;
  std::string notice_;
  std::array<ComPtr<ID3D11Texture2D>, 3> ring_;
  RingCursor cursor_;
  HDC memory_dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  void* bits_ = nullptr;
  std::vector<std::uint8_t> last_;
};

}  // namespace

std::expected<std::unique_ptr<ScreenCapture>, CaptureError> open_gdi_capture(ComPtr<ID3D11Device> device,
                                                                            ComPtr<ID3D11DeviceContext> context,
                                                                            ComPtr<IDXGIOutput> output, DesktopRect desktop,
                                                                            std::string notice) {
  // Checked before the constructor casts the sides to unsigned, where −1 would become 4 294 967
  // 295.
  if (desktop.width() <= 0 || desktop.height() <= 0) return std::unexpected(CaptureError{CaptureErrorKind::NoSuchOutput});
  auto capture = std::make_unique<GdiCapture>(std::move(device), std::move(context), std::move(output), desktop,
                                              std::move(notice));
  if (auto started = capture->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<ScreenCapture>(std::move(capture));
}

}  // namespace quorblend::capture
