#pragma once
// Screen capture: the vocabulary every capture back end shares (outputs, adapters, texture formats,
// capture errors) and the one interface the video pipeline polls. The Windows back end is desktop
// duplication on a D3D11 device; the simulated PC's back end is a generated moving screen. Both hand
// out frames the same way: a new image, a pointer change, or nothing new, never waiting.
//
// Threads: a capture is opened, polled, reopened and dropped on the video thread only.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quorblend::capture {

// A captured texture's format; Other carries the DXGI format number.
struct TextureFormat {
  enum class Kind { Bgra8, Rgba16Float, Rgb10A2, Other } kind = Kind::Bgra8;
  std::uint32_t other = 0;
  bool operator==(const TextureFormat&) const = default;
};
// DXGI numbers 87, 10 and 24 map to the named formats, any other number to Other.
TextureFormat texture_format_from_dxgi(std::uint32_t dxgi_format);
// "Bgra8", "Rgba16Float", "Rgb10A2", "Other(n)".
std::string texture_format_text(TextureFormat format);

enum class CaptureErrorKind {
  NoSuchOutput,
  OutputNotAttached,
  AccessLost,
  ModeChanged,
  AccessDenied,
  OutputBusy,
  UnsupportedFormat,
  Unsupported,
  System,
};

struct CaptureError {
  CaptureError() = default;
  CaptureError(CaptureErrorKind k) : kind(k) {}  // NOLINT: a kind alone is an error
  CaptureError(CaptureErrorKind k, TextureFormat f, std::int32_t hr = 0) : kind(k), format(f), hresult(hr) {}
  bool operator==(const CaptureError&) const = default;

  CaptureErrorKind kind = CaptureErrorKind::System;
  TextureFormat format;  // UnsupportedFormat
  std::int32_t hresult = 0;  // System
};
// The page's message key with its details: "capture.error.system (0x887a0005)".
std::string capture_error_text(const CaptureError& error);
// The key alone (the text without details), as a fatal session error carries it.
std::string_view capture_error_key(const CaptureError& error);
// The one mapping of Windows error codes; a platform error without an HRESULT is System with 0.
CaptureError capture_error_from_hresult(std::int32_t hresult);
// Failures the pipeline answers by reopening the duplication in place.
bool is_access_loss(const CaptureError& error);

struct DesktopRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
};

struct CaptureOutput {
  std::string adapter_name;
  std::string output_name;  // the GDI name, \\.\DISPLAY1
  DesktopRect desktop;
  std::uint32_t adapter_index = 0;
  std::uint32_t output_index = 0;
  bool software_adapter = false;
  bool attached = false;
  bool hdr = false;
};

struct GpuAdapter {
  std::string name;
  std::uint32_t index = 0;
  std::uint32_t vendor_id = 0;
  std::uint32_t attached_outputs = 0;
  bool software = false;
};

// What the pointer looks like, as the duplication reports it.
enum class PointerShapeKind : std::uint8_t { Monochrome = 0, Color = 1, MaskedColor = 2 };
struct PointerShape {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // Monochrome: half the reported height (AND rows, then XOR rows)
  std::uint32_t pitch = 0;
  std::int32_t hotspot_x = 0;
  std::int32_t hotspot_y = 0;
  PointerShapeKind kind = PointerShapeKind::Color;
};
// DXGI shape type 1 is monochrome, 4 masked colour, anything else colour.
PointerShapeKind pointer_kind_from_dxgi(std::uint32_t type);

struct PointerPosition {};
using PointerUpdate = std::variant<std::monostate, PointerPosition, PointerShape>;  // none, position, shape

// One image in memory the CPU can read (the simulated PC's frames, the GDI snapshot, readbacks).
struct CpuImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pitch = 0;  // bytes per row
  TextureFormat format;
  std::vector<std::uint8_t> pixels;
};

struct MoveRect {
  std::int32_t source_x = 0, source_y = 0;
  DesktopRect destination;
};

struct CapturedFrame {
  std::vector<DesktopRect> dirty_rects;
  std::vector<MoveRect> move_rects;
  PointerUpdate pointer;
  std::int32_t pointer_x = 0;
  std::int32_t pointer_y = 0;
  bool pointer_visible = false;
  std::int64_t acquired_at_ns = 0;
  // The image (a ring texture on Windows, pixels on the simulated PC); 0 present time: only the
  // pointer changed and the image is the previous one.
  std::shared_ptr<const CpuImage> image;
  void* texture = nullptr;  // ID3D11Texture2D of the ring slot (Windows)
  std::uint32_t slot = 0;
  std::uint64_t present_time = 0;
  std::uint32_t accumulated_frames = 1;
};

// An output's HDR description (DXGI_OUTPUT_DESC1): chromaticities as CIE x, y; luminances in nits.
// Unknown: the output could not describe itself, and the other fields are not set.
enum class HdrState { Off, On, Unknown };
struct OutputHdrInfo {
  std::uint32_t bits_per_color = 0;
  float red_x = 0, red_y = 0, green_x = 0, green_y = 0, blue_x = 0, blue_y = 0, white_x = 0, white_y = 0;
  float min_luminance = 0, max_luminance = 0, max_full_frame_luminance = 0;
  HdrState state = HdrState::Unknown;
};

// How a capture gets its images: desktop duplication (with Windows Graphics Capture beside it for an
// HDR desktop), Windows Graphics Capture alone, or GDI pictures (the last two where duplication does not
// open).
enum class CaptureMethod : std::uint8_t { Duplication = 0, GraphicsCapture = 1, Gdi = 2 };

// The polled capture of one output.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // A frame, nothing new (std::nullopt), or an error. Never waits.
  virtual std::expected<std::optional<CapturedFrame>, CaptureError> next_frame() = 0;
  // Reopens after a loss of access keeping size and format; ModeChanged when they changed.
  virtual std::expected<void, CaptureError> reopen() = 0;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual TextureFormat format() const = 0;
  // Why a companion capture could not be opened (shown in the start report); empty when none.
  virtual std::string notice() const { return {}; }
  // When desktop duplication could not be opened and the capture runs on a fall-back (Windows Graphics
  // Capture alone, or GDI pictures): the line saying which and why, logged once a run. Empty on
  // duplication.
  virtual std::string fallback_line() const { return {}; }
  virtual CaptureMethod method() const { return CaptureMethod::Duplication; }
  virtual std::uint64_t empty_polls() const = 0;
  // The D3D11 device everything of the run shares (Windows); null on the simulated PC.
  virtual void* d3d_device() const { return nullptr; }
  // Asks the desktop to paint itself again, so that a still desktop presents an image.
  virtual void request_repaint() = 0;
  // A picture of the output taken by the host itself (a GDI picture on Windows) for a run that has had
  // no image yet: converted to the capture's format into the next ring slot and handed out like a new
  // image, without dirty or move rectangles or pointer update. The SDR white scales an HDR format.
  virtual std::expected<CapturedFrame, CaptureError> snapshot(float sdr_white_nits) = 0;
  // Windows Graphics Capture runs beside the duplication (an HDR desktop).
  virtual bool uses_wgc() const { return false; }
  // The captured output's HDR description, read when the capture opened.
  virtual OutputHdrInfo output_hdr() const { return {}; }
  // The GDI name of the output captured now (\\.\DISPLAY1): a reopen after a display change may have
  // found the monitor under another name. Empty when it cannot be read.
  virtual std::string output_name() const { return {}; }
};

// The GDI picture's pixels (B, G, R, unused; `width` pixels per row, top row first) in the capture's
// format: Bgra8 and unknown formats as they are; Rgba16Float as linear light where the SDR white of
// `sdr_white_nits` is 1.0 per 80 nits, alpha 1; Rgb10A2 with each channel widened to 10 bits, alpha 3.
CpuImage desktop_picture_in_format(std::span<const std::uint8_t> bgrx, std::uint32_t width, std::uint32_t height,
                                   TextureFormat format, float sdr_white_nits);
// Single to half precision, rounding to nearest with ties to even.
std::uint16_t float_to_half(float value);

}  // namespace quorblend::capture
