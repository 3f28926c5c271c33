#include "stream_capture/capture.hpp"

#include <cstdio>

namespace quorblend::capture {

TextureFormat texture_format_from_dxgi(std::uint32_t dxgi_format) {
  switch (dxgi_format) {
    case 87: return {TextureFormat::Kind::Bgra8, 0};
    case 10: return {TextureFormat::Kind::Rgba16Float, 0};
    case 24: return {TextureFormat::Kind::Rgb10A2, 0};
    default: return {TextureFormat::Kind::Other, dxgi_format};
  }
}

std::string texture_format_text(TextureFormat format) {
  switch (format.kind) {
    case TextureFormat::Kind::Bgra8: return "Bgra8";
    case TextureFormat::Kind::Rgba16Float: return "Rgba16Float";
    case TextureFormat::Kind::Rgb10A2: return "Rgb10A2";
    case TextureFormat::Kind::Other: break;
  }
  return "Other(" + std::to_string(format.other) + ")";
}

std::string_view capture_error_key(const CaptureError& error) {
  switch (error.kind) {
    case CaptureErrorKind::NoSuchOutput: return "capture.error.noSuchOutput";
    case CaptureErrorKind::OutputNotAttached: return "capture.error.outputNotAttached";
    case CaptureErrorKind::AccessLost:
    case CaptureErrorKind::ModeChanged: return "capture.error.accessLost";
    case CaptureErrorKind::AccessDenied: return "capture.error.accessDenied";
    case CaptureErrorKind::OutputBusy: return "capture.error.outputBusy";
    case CaptureErrorKind::UnsupportedFormat: return "capture.error.unsupportedFormat";
    case CaptureErrorKind::Unsupported: return "capture.error.unsupported";
    case CaptureErrorKind::System: break;
  }
  return "capture.error.system";
}

std::string capture_error_text(const CaptureError& error) {
  std::string out(capture_error_key(error));
  if (error.kind == CaptureErrorKind::UnsupportedFormat) {
    out += " (" + texture_format_text(error.format) + ")";
  } else if (error.kind == CaptureErrorKind::System) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(error.hresult));
    out += std::string(" (0x") + digits + ")";
  }
  return out;
}

CaptureError capture_error_from_hresult(std::int32_t hresult) {
  switch (static_cast<std::uint32_t>(hresult)) {
    case 0x887A0002u:
    case 0x80070057u: return {CaptureErrorKind::NoSuchOutput};
    case 0x887A0004u: return {CaptureErrorKind::Unsupported};
    case 0x887A0022u: return {CaptureErrorKind::OutputBusy};
    case 0x887A0026u: return {CaptureErrorKind::AccessLost};
    case 0x80070005u: return {CaptureErrorKind::AccessDenied};
    default: break;
  }
  return {CaptureErrorKind::System, {}, hresult};
}

bool is_access_loss(const CaptureError& error) {
  return error.kind == CaptureErrorKind::AccessLost || error.kind == CaptureErrorKind::AccessDenied ||
         error.kind == CaptureErrorKind::OutputBusy;
}

PointerShapeKind pointer_kind_from_dxgi(std::uint32_t type) {
  if (type == 1) return PointerShapeKind::Monochrome;
  if (type == 4) return PointerShapeKind::MaskedColor;
  return PointerShapeKind::Color;
}

}  // namespace quorblend::capture
