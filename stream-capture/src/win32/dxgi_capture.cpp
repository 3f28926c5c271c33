/*
 * Captures a monitor's image on Windows into a ring of three Direct3D 11 textures. Opening tries
 * DXGI desktop duplication first, adds Windows Graphics Capture for formats that want it, and
 * falls back to Windows Graphics Capture alone and then GDI when duplication is refused. Each poll
 * goes to the graphics pool if one is open, otherwise to the duplication through an adapter, and
 * hands back a slot number that is turned into a ring texture. Polls and GDI snapshots share one
 * ring cursor. Reopening keeps the device and the ring, so it accepts just a mode that still fits
 * them.
 */
#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>
#include <dxgi1_6.h>

#include <algorithm>
#include <array>
#include <span>
#include <chrono>

#include "platform/text.hpp"
#include "stream_capture/dxgi.hpp"
#include "stream_capture/duplication.hpp"
#include "stream_capture/graphics_capture.hpp"
#include "stream_capture/wgc_win32.hpp"
#include "platform/com_ptr.hpp"
#include "dxgi_walk.hpp"
#include "gdi_capture.hpp"

namespace quorblend::capture {
namespace {

using platform::ComPtr;

CaptureError mapped(HRESULT hr) { return capture_error_from_hresult(static_cast<std::int32_t>(hr)); }

// The steady clock does not jump when the wall clock is set, so differences between two readings
// are real durations. Its values are separate from the performance counter ticks used for present
// times.
std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Durations are clamped at both ends: 1,000,000 to 3,500,000 ns gives 2500, a reversed pair gives
// 0, and anything beyond 0xFFFFFFFF microseconds (about 71 minutes) stays at that maximum instead
// of wrapping.
std::uint32_t elapsed_us(std::int64_t from_ns, std::int64_t to_ns) {
  const std::int64_t us = to_ns > from_ns ? (to_ns - from_ns) / 1000 : 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(us, 0xFFFFFFFF));
}

// DXGI_OUTPUT_DESC1 of the output; Unknown when the output has no IDXGIOutput6 or cannot describe itself.
OutputHdrInfo read_output_hdr(IDXGIOutput* output) {
  OutputHdrInfo info;
  ComPtr<IDXGIOutput6> output6;
  // A null output, a missing interface and a failed query all end the same way: the caller gets
  // the default-constructed info, not an error.
  if (!output || FAILED(output->QueryInterface(__uuidof(IDXGIOutput6), output6.put_void())) || !output6) return info;
  DXGI_OUTPUT_DESC1 d{};
  if (FAILED(output6->GetDesc1(&d))) return info;
  info.bits_per_color = d.BitsPerColor;
  info.red_x = d.RedPrimary[0];
  info.red_y = d.RedPrimary[1];
  info.green_x = d.GreenPrimary[0];
  info.green_y = d.GreenPrimary[1];
  info.blue_x = d.BluePrimary[0];
  info.blue_y = d.BluePrimary[1];
  info.white_x = d.WhitePoint[0];
  info.white_y = d.WhitePoint[1];
  info.min_luminance = d.MinLuminance;
  info.max_luminance = d.MaxLuminance;
  info.max_full_frame_luminance = d.MaxFullFrameLuminance;
  // HDR is judged by the colour space alone, the PQ curve with BT.2020 primaries. Any other colour
  // space counts as Off, even if the output reports 10 bits per colour or a high peak luminance.
  info.state = d.ColorSpace == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020 ? HdrState::On : HdrState::Off;
  return info;
}

// IDXGIOutputDuplication and the ring behind the portable poll.
class DxgiDuplication final : public OutputDuplication {
 public:
  // Borrows everything it is given and takes no references, so the capture must outlive it.
  // next_frame builds one on the stack for a single poll, which means an acquired resource never
  // carries over to the next poll.
  DxgiDuplication(ID3D11DeviceContext* context, std::array<ComPtr<ID3D11Texture2D>, 3>& ring,
                  IDXGIOutputDuplication* duplication)
      : context_(context), ring_(ring), duplication_(duplication) {}

  std::int32_t acquire(DuplicationFrameInfo& out, bool& has_resource) override {
    DXGI_OUTDUPL_FRAME_INFO info{};
    resource_.reset();
    // The timeout of 0 makes this a poll: with nothing new it returns DXGI_ERROR_WAIT_TIMEOUT at
    // once. That is a failed HRESULT, so it leaves through the next line with `out` and
    // `has_resource` untouched, and the caller must read the code to tell it from a real error.
    const HRESULT hr = duplication_->AcquireNextFrame(0, &info, resource_.put());
    if (FAILED(hr)) return hr;
    out.last_present_time = static_cast<std::uint64_t>(info.LastPresentTime.QuadPart);
    out.last_mouse_update_time = static_cast<std::uint64_t>(info.LastMouseUpdateTime.QuadPart);
    out.accumulated_frames = info.AccumulatedFrames;
    out.total_metadata_bytes = info.TotalMetadataBufferSize;
    out.pointer_shape_bytes = info.PointerShapeBufferSize;
    out.pointer_x = info.PointerPosition.Position.x;
    out.pointer_y = info.PointerPosition.Position.y;
    out.pointer_visible = info.PointerPosition.Visible != 0;
    has_resource = static_cast<bool>(resource_);
    return hr;
  }
  // Valid only between an acquire that reported a resource and release_frame, because it
  // dereferences resource_ without a check. The slot must be 0 to 2.
  std::int32_t copy_image(std::uint32_t slot) override {
    ComPtr<ID3D11Texture2D> texture;
    const HRESULT hr = resource_->QueryInterface(__uuidof(ID3D11Texture2D), texture.put_void());
    if (FAILED(hr)) return hr;
    if (!texture) return E_POINTER;
    // The duplication's surface may be used just until ReleaseFrame, hence the copy into a texture
    // of our own. CopyResource needs equal dimensions and compatible formats, which is why the
    // ring takes its size and format from the duplication's mode when no pool runs.
    context_->CopyResource(ring_[slot].get(), texture.get());
    return S_OK;
  }
  std::int32_t move_rects(std::span<std::uint8_t> buffer, std::uint32_t& bytes) override {
    UINT written = 0;
    const HRESULT hr = duplication_->GetFrameMoveRects(static_cast<UINT>(buffer.size()),
                                                       reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(buffer.data()), &written);
    // Set on failure too: when the buffer is too small DXGI returns DXGI_ERROR_MORE_DATA and
    // writes the size it needs here, so the caller can grow the buffer and ask again. dirty_rects
    // and pointer_shape pass their sizes on in the same way.
    bytes = written;
    return hr;
  }
  std::int32_t dirty_rects(std::span<std::uint8_t> buffer, std::uint32_t& bytes) override {
    UINT written = 0;
    const HRESULT hr =
        duplication_->GetFrameDirtyRects(static_cast<UINT>(buffer.size()), reinterpret_cast<RECT*>(buffer.data()), &written);
    bytes = written;
    return hr;
  }
  std::int32_t pointer_shape(std::span<std::uint8_t> buffer, std::uint32_t& bytes, PointerShapeInfo& out) override {
    UINT returned = 0;
    DXGI_OUTDUPL_POINTER_SHAPE_INFO si{};
    const HRESULT hr = duplication_->GetFramePointerShape(static_cast<UINT>(buffer.size()), buffer.data(), &returned, &si);
    bytes = returned;
    // Filled by position, so the order must match the field order of PointerShapeInfo: type,
    // width, height, pitch, then the hot spot's x and y.
    out = {si.Type, si.Width, si.Height, si.Pitch, si.HotSpot.x, si.HotSpot.y};
    return hr;
  }
  std::int32_t release_frame() override {
    // Our reference to the desktop image goes first, since the surface is no longer ours to use
    // once the frame is released.
    resource_.reset();
    return duplication_->ReleaseFrame();
  }
  // The same counter DXGI uses for LastPresentTime and LastMouseUpdateTime, so these values can be
  // compared directly.
  std::uint64_t performance_counter() override {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return static_cast<std::uint64_t>(now.QuadPart);
  }
  // The qualifier matters: an unqualified call would find this member and recurse forever.
  std::int64_t monotonic_ns() override { return capture::monotonic_ns(); }

 private:
  ID3D11DeviceContext* context_;
  std::array<ComPtr<ID3D11Texture2D>, 3>& ring_;
  IDXGIOutputDuplication* duplication_;
  ComPtr<IDXGIResource> resource_;
};

// Which members are set decides the mode. With duplication alone, it is polled; with both, the
// pool is polled and the duplication is merely kept; with the pool alone, duplication was refused
// at opening. The object lives on the heap and must not move, because openers and the pool's
// WgcRing refer to its address.
class DesktopCapture final : public ScreenCapture {
 public:
  OutputHdrInfo hdr_info;
  OutputHdrInfo output_hdr() const override { return hdr_info; }
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ComPtr<IDXGIOutput> output;
  ComPtr<IDXGIOutputDuplication> duplication;
  // Slots are reused in rotation, so the picture in a returned frame lasts until the cursor comes
  // round to its slot again.
  std::array<ComPtr<ID3D11Texture2D>, 3> ring;
  TextureFormat format_;       // what the duplication reports
  TextureFormat ring_format_;  // what the ring holds: the graphics pool's format while it runs
  std::uint32_t dxgi_format = 0;
  // The ring cursor, the reused rectangle and pointer buffers, and the last acquire and hold durations.
  DuplicationState polled;
  std::uint32_t width_ = 0, height_ = 0;
  bool image_in_system_memory = false;
  // Windows Graphics Capture of the same monitor for an HDR or 10-bit desktop; while it is open the
  // duplication is not polled, and the pointer comes painted in its images.
  std::unique_ptr<GraphicsFramePool> wgc;
  std::string notice_;
  // Set when duplication did not open and Windows Graphics Capture alone delivers the images.
  std::string fallback_;

  // Returns a callable instead of opening at once, so the companion helpers can decide whether to
  // run it. It captures `this` and must not outlive the capture. The ring goes in by address
  // because open_desktop_capture runs the opener while the textures are still null.
  GraphicsPoolOpener wgc_opener(HMONITOR monitor, std::uint32_t width, std::uint32_t height) {
    return [this, monitor, width, height] {
      return open_wgc_capture(device.get(), monitor, width, height, WgcRing{context.get(), &ring});
    };
  }

  // Has three outcomes: an error, an empty optional when the poll brought no frame, or a frame.
  // The portable polls deal in slot numbers, so the texture is filled in here from the ring.
  std::expected<std::optional<CapturedFrame>, CaptureError> next_frame() override {
    if (wgc) {
      LARGE_INTEGER now{};
      QueryPerformanceCounter(&now);
      const std::int64_t started = monotonic_ns();
      auto polled_pool = poll_graphics_pool(*wgc, polled.cursor, static_cast<std::uint64_t>(now.QuadPart), monotonic_ns());
      polled.last_acquire_us = elapsed_us(started, monotonic_ns());
      // No duplication frame is held on this path; without the reset, the duration of an earlier
      // duplication poll would remain.
      polled.last_hold_us = 0;
      if (polled_pool && *polled_pool) (*polled_pool)->texture = ring[(*polled_pool)->slot].get();
      return polled_pool;
    }
    DxgiDuplication d(context.get(), ring, duplication.get());
    auto frame = poll_duplication(d, polled);
    if (frame && *frame) (*frame)->texture = ring[(*frame)->slot].get();
    return frame;
  }

  std::expected<void, CaptureError> reopen() override;

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  TextureFormat format() const override { return ring_format_; }
  std::string notice() const override { return notice_; }
  std::string fallback_line() const override { return fallback_; }
  // Depends on the duplication and not on the pool: a capture running with a companion pool still
  // reports Duplication, while uses_wgc tells whether the pool delivers the images.
  CaptureMethod method() const override { return duplication ? CaptureMethod::Duplication : CaptureMethod::GraphicsCapture; }
  bool uses_wgc() const override { return wgc != nullptr; }
  std::uint64_t empty_polls() const override { return polled.cursor.empty_polls; }
  void* d3d_device() const override { return device.get(); }
  std::string output_name() const override;

  // Invalidates the windows so that a still desktop produces a new image. The call asks for no
  // immediate update, so the result shows up in a later poll.
  void request_repaint() override {
    RedrawWindow(GetDesktopWindow(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
  }

  // Takes a GDI picture of the output, converts it to the ring's format and uploads it to the next
  // slot, without touching the duplication or the pool. It must share the context and cursor with
  // next_frame, so the two cannot run at the same time.
  std::expected<CapturedFrame, CaptureError> snapshot(float sdr_white_nits) override {
    DXGI_OUTPUT_DESC desc{};
    if (const HRESULT hr = output->GetDesc(&desc); FAILED(hr)) return std::unexpected(mapped(hr));
    // The screen DC spans the whole virtual desktop, so the copy starts at the output's own
    // corner. A monitor to the right of a 1920-wide primary starts at left = 1920; one to the left
    // of it has a negative value.
    const int left = desc.DesktopCoordinates.left, top = desc.DesktopCoordinates.top;
    const int w = static_cast<int>(width_), h = static_cast<int>(height_);
    HDC screen = GetDC(nullptr);
    if (!screen) return std::unexpected(mapped(HRESULT_FROM_WIN32(GetLastError())));
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;  // rows top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP dib = mem ? CreateDIBSection(mem, &info, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    // Also covers a failed CreateCompatibleDC, since `dib` is then null as well; that is why `mem`
    // is tested before it is deleted.
    if (!dib) {
      if (mem) DeleteDC(mem);
      ReleaseDC(nullptr, screen);
      return std::unexpected(mapped(E_FAIL));
    }
    HGDIOBJ previous = SelectObject(mem, dib);
    // CAPTUREBLT brings in layered windows, which a plain SRCCOPY may leave out.
    const BOOL copied = BitBlt(mem, 0, 0, w, h, screen, left, top, SRCCOPY | CAPTUREBLT);
    // GDI may batch its drawing; the flush makes sure the blit has finished before the CPU reads
    // `bits` directly.
    GdiFlush();
    if (copied && bits) {
      // Rows of 32-bit pixels need no padding, so the picture is exactly w * h * 4 bytes:
      // 8,294,400 for 1920 x 1080.
      const auto* bytes = static_cast<const std::uint8_t*>(bits);
      const CpuImage converted = desktop_picture_in_format(std::span(bytes, std::size_t(w) * std::size_t(h) * 4),
                                                           width_, height_, ring_format_, sdr_white_nits);
      // The null box means the whole texture. UpdateSubresource takes its copy of the pixels
      // before it returns, so `converted` may go out of scope right after.
      context->UpdateSubresource(ring[polled.cursor.next_slot].get(), 0, nullptr, converted.pixels.data(), converted.pitch, 0);
    }
    // A bitmap cannot be deleted while it is selected into a DC, so the previous object goes back
    // first.
    SelectObject(mem, previous);
    DeleteObject(dib);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    // Checked after the cleanup so that a failure leaks no GDI objects. The cursor has not moved
    // yet, so the next frame uses the same slot.
    if (!copied || !bits) return std::unexpected(mapped(E_FAIL));
    CapturedFrame f;
    RingCursor& cursor = polled.cursor;
    f.slot = cursor.next_slot;
    f.texture = ring[cursor.next_slot].get();
    // Goes 0, 1, 2 and back to 0. This must stay in step with the size of the ring.
    cursor.next_slot = (cursor.next_slot + 1) % 3;
    cursor.frames_copied++;
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    // GDI gives no present time, so the moment after the copy stands in, in the same counter units
    // as duplicated frames.
    f.present_time = static_cast<std::uint64_t>(now.QuadPart);
    f.acquired_at_ns = monotonic_ns();
    return f;
  }
};

// Returns an empty string for a null output or a failed description. The 32 is the length of the
// DeviceName array.
std::string device_name_of(IDXGIOutput* output) {
  DXGI_OUTPUT_DESC d{};
  if (!output || FAILED(output->GetDesc(&d))) return {};
  return platform::from_wide_buffer_lossy(d.DeviceName, 32);
}

std::string DesktopCapture::output_name() const { return device_name_of(output.get()); }

// Rebuilds the image source after it was lost, keeping the device, the ring and its cursor.
// Without a duplication it reopens the pool alone; otherwise it enumerates the outputs afresh,
// picks one, duplicates it, checks the mode and reopens the companion.
std::expected<void, CaptureError> DesktopCapture::reopen() {
  if (!duplication) {
    // Windows Graphics Capture alone: a new pool on the same monitor, if it still has the ring's size.
    DXGI_OUTPUT_DESC d{};
    if (const HRESULT hr = output->GetDesc(&d); FAILED(hr)) return std::unexpected(mapped(hr));
    const RECT& r = d.DesktopCoordinates;
    // The ring textures keep their size, so any change is reported as ModeChanged. Edges are
    // subtracted because coordinates can be negative: left -1920 and right 0 give 1920.
    if (static_cast<std::uint32_t>(r.right - r.left) != width_ || static_cast<std::uint32_t>(r.bottom - r.top) != height_) {
      return std::unexpected(CaptureError{CaptureErrorKind::ModeChanged});
    }
    wgc.reset();
    auto pool = wgc_opener(d.Monitor, width_, height_)();
    if (!pool) return std::unexpected(pool.error());
    wgc = std::move(*pool);
    return {};
  }
  // Read before the new walk: this name, and not an adapter or output index, is what
  // pick_reopen_output gets to find the same monitor.
  const std::string old_name = device_name_of(output.get());
  std::vector<win32::DxgiAdapterEntry> adapters;
  HRESULT hr = win32::walk_dxgi(adapters);
  if (FAILED(hr)) return std::unexpected(mapped(hr));
  std::vector<ReopenCandidate> candidates;
  std::vector<ComPtr<IDXGIOutput>> candidate_outputs;
  std::vector<HMONITOR> monitors;
  for (auto& adapter : adapters) {
    if (FAILED(adapter.desc_result)) return std::unexpected(mapped(adapter.desc_result));
    if (adapter.desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) continue;
    for (auto& out : adapter.outputs) {
      if (FAILED(out.desc_result)) return std::unexpected(mapped(out.desc_result));
      if (!out.desc.AttachedToDesktop) continue;
      const RECT& r = out.desc.DesktopCoordinates;
      // The three vectors grow together, one entry per attached hardware output, so the picked
      // index is valid in each. A `continue` or return placed between the pushes would break that.
      candidates.push_back({platform::from_wide_buffer_lossy(out.desc.DeviceName, 32), {r.left, r.top, r.right, r.bottom}});
      candidate_outputs.push_back(std::move(out.output));
      monitors.push_back(out.desc.Monitor);
    }
  }
  const auto picked = pick_reopen_output(old_name, candidates);
  if (!picked) return std::unexpected(picked.error());
  ComPtr<IDXGIOutput>& picked_output = candidate_outputs[*picked];
  const DesktopRect& rect = candidates[*picked].desktop;
  ComPtr<IDXGIOutput1> output1;
  if (FAILED(picked_output->QueryInterface(__uuidof(IDXGIOutput1), output1.put_void())) || !output1) {
    return std::unexpected(CaptureError{CaptureErrorKind::Unsupported});
  }
  ComPtr<IDXGIOutputDuplication> dup;
  // Uses the device made at opening, which must belong to the adapter that owns this output. If
  // the monitor now hangs on another GPU, the call fails and the caller gets the mapped error.
  hr = output1->DuplicateOutput(device.get(), dup.put());
  if (FAILED(hr)) return std::unexpected(mapped(hr));
  if (!dup) return std::unexpected(mapped(E_POINTER));
  DXGI_OUTDUPL_DESC dd{};
  dup->GetDesc(&dd);
  // Size and format must equal the old ones, because the existing ring textures go on receiving
  // the copies.
  if (auto mode = check_reopened_mode(width_, height_, format_, dd.ModeDesc.Width, dd.ModeDesc.Height,
                                      texture_format_from_dxgi(dd.ModeDesc.Format), rect);
      !mode) {
    return std::unexpected(mode.error());
  }
  // Up to here a failure has left the old pool, output and duplication in place; from here on the
  // old pool is gone.
  wgc.reset();
  auto companion = reopen_graphics_companion(
      format_, ring_format_,
      wgc_opener(monitors[*picked], static_cast<std::uint32_t>(rect.width()), static_cast<std::uint32_t>(rect.height())));
  if (!companion) return std::unexpected(companion.error());
  wgc = std::move(companion->pool);
  // An empty notice does not erase the one from an earlier opening.
  if (!companion->notice.empty()) notice_ = std::move(companion->notice);
  output = std::move(picked_output);
  duplication = std::move(dup);
  image_in_system_memory = dd.DesktopImageInSystemMemory != 0;
  return {};
}

// The capture's 3 ring textures in `format`.
std::expected<void, CaptureError> make_ring(DesktopCapture& cap, DXGI_FORMAT format) {
  // Needs width_ and height_ set beforehand. A failure can leave some slots filled; both callers
  // then return the error and drop the whole capture.
  for (auto& slot : cap.ring) {
    D3D11_TEXTURE2D_DESC td{};
    td.Width = cap.width();
    td.Height = cap.height();
    td.MipLevels = 1;
    td.ArraySize = 1;
    td.Format = format;
    td.SampleDesc.Count = 1;
    // Default usage lets the GPU copy into the texture and UpdateSubresource write to it.
    td.Usage = D3D11_USAGE_DEFAULT;
    td.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    if (const HRESULT hr = cap.device->CreateTexture2D(&td, nullptr, slot.put()); FAILED(hr)) return std::unexpected(mapped(hr));
    if (!slot) return std::unexpected(CaptureError{CaptureErrorKind::Unsupported});
  }
  return {};
}

// Duplication did not open (`refused`): Windows Graphics Capture alone on the monitor, else GDI pictures
// of it. Each says so in its fall-back line; neither runs where duplication opens.
std::expected<std::unique_ptr<ScreenCapture>, CaptureError> open_without_duplication(std::unique_ptr<DesktopCapture> cap,
                                                                                    ComPtr<IDXGIOutput> output,
                                                                                    const DXGI_OUTPUT_DESC& od,
                                                                                    const CaptureError& refused) {
  const RECT& r = od.DesktopCoordinates;
  const DesktopRect desktop{r.left, r.top, r.right, r.bottom};
  // With an empty rectangle there is nothing to capture by other means, so the caller gets the
  // original refusal.
  if (desktop.width() <= 0 || desktop.height() <= 0) return std::unexpected(refused);
  cap->width_ = static_cast<std::uint32_t>(desktop.width());
  cap->height_ = static_cast<std::uint32_t>(desktop.height());
  // The second pair of parentheses runs the opener at once. A failure is kept in `pool` for the
  // GDI line below and is not returned.
  auto pool = cap->wgc_opener(od.Monitor, cap->width_, cap->height_)();
  if (pool) {
    cap->wgc = std::move(*pool);
    // The pool delivers half-float images, so both formats are set to that. The duplication stays
    // null, which makes method() report GraphicsCapture and reopen take its pool-only branch.
    cap->format_ = cap->ring_format_ = {TextureFormat::Kind::Rgba16Float};
    cap->dxgi_format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    if (auto ring = make_ring(*cap, DXGI_FORMAT_R16G16B16A16_FLOAT); !ring) return std::unexpected(ring.error());
    cap->hdr_info = read_output_hdr(output.get());
    cap->output = std::move(output);
    cap->fallback_ = "vídeo: la duplicación de escritorio no abre (" + capture_error_text(refused) +
                     "): los fotogramas salen de Windows Graphics Capture (el cursor va pintado en ellos)";
    return std::unique_ptr<ScreenCapture>(std::move(cap));
  }
  std::string line = "vídeo: la duplicación de escritorio no abre (" + capture_error_text(refused) +
                     ") ni Windows Graphics Capture (" + capture_error_text(pool.error()) +
                     "): la captura es por GDI, una foto de la pantalla en cada fotograma (más lenta y sin HDR; el "
                     "cursor va pintado en ella)";
  // GDI capture takes over the device, the context and the output; the rest of `cap` is destroyed
  // on return.
  return open_gdi_capture(std::move(cap->device), std::move(cap->context), std::move(output), desktop, std::move(line));
}

}  // namespace

// Lists software adapters and detached outputs too, with flags so the caller can filter them. One
// adapter or output that cannot be described fails the whole list.
std::expected<std::vector<CaptureOutput>, CaptureError> list_capture_outputs() {
  std::vector<win32::DxgiAdapterEntry> adapters;
  if (const HRESULT hr = win32::walk_dxgi(adapters); FAILED(hr)) return std::unexpected(mapped(hr));
  std::vector<CaptureOutput> list;
  for (const auto& adapter : adapters) {
    if (FAILED(adapter.desc_result)) return std::unexpected(mapped(adapter.desc_result));
    const DXGI_ADAPTER_DESC1& ad = adapter.desc;
    for (const auto& out : adapter.outputs) {
      if (FAILED(out.desc_result)) return std::unexpected(mapped(out.desc_result));
      const DXGI_OUTPUT_DESC& od = out.desc;
      CaptureOutput c;
      c.adapter_name = platform::from_wide_buffer_lossy(ad.Description, 128);
      c.output_name = platform::from_wide_buffer_lossy(od.DeviceName, 32);
      c.desktop = {od.DesktopCoordinates.left, od.DesktopCoordinates.top, od.DesktopCoordinates.right,
                   od.DesktopCoordinates.bottom};
      c.adapter_index = adapter.index;
      c.output_index = out.index;
      c.software_adapter = (ad.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0;
      c.attached = od.AttachedToDesktop != 0;
      // An Unknown state becomes false here, so false does not prove that the output is in SDR.
      c.hdr = read_output_hdr(out.output.get()).state == HdrState::On;
      list.push_back(std::move(c));
    }
  }
  return list;
}

std::expected<std::vector<GpuAdapter>, CaptureError> list_gpu_adapters() {
  std::vector<win32::DxgiAdapterEntry> adapters;
  if (const HRESULT hr = win32::walk_dxgi(adapters); FAILED(hr)) return std::unexpected(mapped(hr));
  std::vector<GpuAdapter> list;
  for (const auto& adapter : adapters) {
    if (FAILED(adapter.desc_result)) return std::unexpected(mapped(adapter.desc_result));
    const DXGI_ADAPTER_DESC1& ad = adapter.desc;
    GpuAdapter g;
    g.name = platform::from_wide_buffer_lossy(ad.Description, 128);
    g.index = adapter.index;
    g.vendor_id = ad.VendorId;
    g.software = (ad.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0;
    for (const auto& out : adapter.outputs) {
      // An output that cannot be described is left out of the count, whereas list_capture_outputs
      // returns an error for it.
      if (SUCCEEDED(out.desc_result) && out.desc.AttachedToDesktop) g.attached_outputs++;
    }
    list.push_back(std::move(g));
  }
  return list;
}

// Finds the output, makes a device on its adapter, tries duplication, opens the companion pool if
// the format wants one, and creates the ring last. A partly built capture is freed by its
// unique_ptr on every early return.
std::expected<std::unique_ptr<ScreenCapture>, CaptureError> open_desktop_capture(std::uint32_t adapter_index,
                                                                                std::uint32_t output_index) {
  ComPtr<IDXGIFactory1> factory;
  HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), factory.put_void());
  if (FAILED(hr)) return std::unexpected(mapped(hr));
  ComPtr<IDXGIAdapter1> adapter1;
  if (FAILED(factory->EnumAdapters1(adapter_index, adapter1.put())) || !adapter1) {
    return std::unexpected(CaptureError{CaptureErrorKind::NoSuchOutput});
  }
  ComPtr<IDXGIOutput> output;
  if (FAILED(adapter1->EnumOutputs(output_index, output.put())) || !output) {
    return std::unexpected(CaptureError{CaptureErrorKind::NoSuchOutput});
  }
  DXGI_OUTPUT_DESC od{};
  hr = output->GetDesc(&od);
  if (FAILED(hr)) return std::unexpected(mapped(hr));
  if (!od.AttachedToDesktop) return std::unexpected(CaptureError{CaptureErrorKind::OutputNotAttached});
  ComPtr<IDXGIAdapter> adapter;
  hr = adapter1->QueryInterface(__uuidof(IDXGIAdapter), adapter.put_void());
  if (FAILED(hr)) return std::unexpected(mapped(hr));
  if (!adapter) return std::unexpected(mapped(E_POINTER));
  auto cap = std::make_unique<DesktopCapture>();
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
  D3D_FEATURE_LEVEL got{};
  // D3D_DRIVER_TYPE_UNKNOWN is required when an adapter is passed; D3D11CreateDevice rejects other
  // driver types then. The device has to sit on the output's own adapter for DuplicateOutput to
  // accept it.
  hr = D3D11CreateDevice(adapter.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 2,
                         D3D11_SDK_VERSION, cap->device.put(), &got, cap->context.put());
  if (FAILED(hr)) return std::unexpected(mapped(hr));
  if (!cap->device || !cap->context) return std::unexpected(CaptureError{CaptureErrorKind::Unsupported});
  ComPtr<IDXGIOutput1> output1;
  // Holds the reason duplication failed instead of returning it, so that the fall-backs can be
  // tried and can quote it.
  std::optional<CaptureError> refused;
  if (FAILED(output->QueryInterface(__uuidof(IDXGIOutput1), output1.put_void())) || !output1) {
    refused = CaptureError{CaptureErrorKind::Unsupported};
  } else if (hr = output1->DuplicateOutput(cap->device.get(), cap->duplication.put()); FAILED(hr)) {
    refused = mapped(hr);
  } else if (!cap->duplication) {
    refused = mapped(E_POINTER);
  }
  // Access denied is the secure desktop of the moment (a UAC prompt): the pipeline tries again later.
  if (refused && refused->kind == CaptureErrorKind::AccessDenied) return std::unexpected(*refused);
  if (refused) return open_without_duplication(std::move(cap), std::move(output), od, *refused);
  DXGI_OUTDUPL_DESC dd{};
  cap->duplication->GetDesc(&dd);
  cap->width_ = dd.ModeDesc.Width;
  cap->height_ = dd.ModeDesc.Height;
  cap->dxgi_format = dd.ModeDesc.Format;
  cap->format_ = texture_format_from_dxgi(dd.ModeDesc.Format);
  cap->image_in_system_memory = dd.DesktopImageInSystemMemory != 0;
  // The error carries the format so the caller can report it. Stopping here means no ring is
  // created for a format that cannot be named.
  if (cap->format_.kind == TextureFormat::Kind::Other) {
    return std::unexpected(CaptureError{CaptureErrorKind::UnsupportedFormat, cap->format_});
  }
  if (wants_graphics_capture(cap->format_)) {
    // Opened before the ring, whose format follows from whether it runs.
    DXGI_OUTPUT_DESC monitor_desc{};
    hr = output->GetDesc(&monitor_desc);
    if (FAILED(hr)) return std::unexpected(mapped(hr));
    // A companion that does not open is not an error: the pool stays null, the duplication
    // supplies the images, and the notice can tell the user.
    auto companion = open_graphics_companion(cap->format_, cap->wgc_opener(monitor_desc.Monitor, cap->width_, cap->height_));
    cap->wgc = std::move(companion.pool);
    cap->notice_ = std::move(companion.notice);
  }
  cap->ring_format_ = capture_ring_format(cap->format_, cap->wgc != nullptr);
  // This DXGI format and ring_format_ describe the same textures and must agree, since snapshot
  // converts its pixels to ring_format_ before uploading them.
  if (auto ring = make_ring(*cap, cap->wgc ? DXGI_FORMAT_R16G16B16A16_FLOAT : dd.ModeDesc.Format); !ring) {
    return std::unexpected(ring.error());
  }
  // Must come before the move below, which leaves `output` empty.
  cap->hdr_info = read_output_hdr(output.get());
  cap->output = std::move(output);
  return std::unique_ptr<ScreenCapture>(std::move(cap));
}

}  // namespace quorblend::capture
