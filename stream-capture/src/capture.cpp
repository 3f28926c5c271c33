/*
 * Maps the numbers the graphics system reports (texture formats, HRESULTs, pointer types) to the
 * capture's own kinds, and those kinds to text keys. The error text is built from the key plus,
 * for two kinds, the format's name or the HRESULT. The second half rebuilds an 8-bit desktop
 * picture in the pixel layout of another texture format, using the half-float conversion for the
 * floating-point one. The functions share no state, so they can be called in any order.
 */
#include "stream_capture/capture.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace quorblend::capture {

// An unknown format keeps its number in `other`, which texture_format_text later prints, so 28
// becomes "Other(28)".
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

// The keys are string literals, so the returned view never dangles.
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
    // The cast to unsigned makes a negative HRESULT print as its eight hex digits, such as
    // 80004003.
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

// ModeChanged is not counted here, although it shares its text key with AccessLost.
bool is_access_loss(const CaptureError& error) {
  return error.kind == CaptureErrorKind::AccessLost || error.kind == CaptureErrorKind::AccessDenied ||
         error.kind == CaptureErrorKind::OutputBusy;
}

PointerShapeKind pointer_kind_from_dxgi(std::uint32_t type) {
  if (type == 1) return PointerShapeKind::Monochrome;
  if (type == 4) return PointerShapeKind::MaskedColor;
  return PointerShapeKind::Color;
}

std::uint16_t float_to_half(float value) {
  std::uint32_t f = 0;
  std::memcpy(&f, &value, 4);
  const std::uint32_t sign = (f >> 16) & 0x8000;
  const std::uint32_t abs = f & 0x7FFFFFFF;
  // A NaN gets a mantissa bit so that it does not turn into infinity; its payload is dropped.
  if (abs >= 0x7F800000) return static_cast<std::uint16_t>(sign | 0x7C00 | (abs > 0x7F800000 ? 0x200 : 0));
  if (abs >= 0x477FF000) return static_cast<std::uint16_t>(sign | 0x7C00);  // rounds past the largest half
  if (abs < 0x38800000) {
    // A subnormal half (or zero): the value in units of 2^-24, rounded to nearest even.
    if (abs < 0x33000000) return static_cast<std::uint16_t>(sign);
    const std::uint32_t mant = (abs & 0x7FFFFF) | 0x800000;
    // The shift runs from 14 just below 2^-14 to 24 at 2^-25. For 2^-24 it is 23, which leaves
    // half = 1 and rest = 0.
    const int shift = 126 - static_cast<int>(abs >> 23);  // 14 + (113 - exponent)
    const std::uint32_t half = mant >> shift;
    const std::uint32_t rest = mant & ((1u << shift) - 1);
    const std::uint32_t midpoint = 1u << (shift - 1);
    const std::uint32_t rounded = half + (rest > midpoint || (rest == midpoint && (half & 1)) ? 1 : 0);
    // Rounding up may give 0x400, which is already the correct encoding of the smallest normal
    // half.
    return static_cast<std::uint16_t>(sign | rounded);
  }
  // For 1.0f, 0x3F800000 becomes 0x07800000, and the shift by 13 gives 0x3C00.
  const std::uint32_t rebased = abs - 0x38000000;  // exponent from 127 to 15 bias
  const std::uint32_t rest = rebased & 0x1FFF;
  std::uint32_t half = rebased >> 13;
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;  // a carry moves into the exponent
  return static_cast<std::uint16_t>(sign | half);
}

// `bgrx` holds tightly packed rows. The half-float and 10-bit branches index it unchecked, so it
// must have width × height × 4 bytes; they ignore the fourth byte and write full alpha.
CpuImage desktop_picture_in_format(std::span<const std::uint8_t> bgrx, std::uint32_t width, std::uint32_t height,
                                   TextureFormat format, float sdr_white_nits) {
  CpuImage out;
  out.width = width;
  out.height = height;
  out.format = format;
  const std::size_t pixels = std::size_t{width} * height;
  switch (format.kind) {
    case TextureFormat::Kind::Rgba16Float: {
      std::array<std::uint16_t, 256> table{};
      // In scRGB 1.0 stands for 80 nits, so with SDR white at 200 nits byte 255 is stored as 2.5.
      // The table limits the power function to 256 calls per picture.
      const float scale = sdr_white_nits / 80.0f;
      for (int c = 0; c < 256; ++c) {
        const float v = static_cast<float>(c) / 255.0f;
        const float linear = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
        table[c] = float_to_half(linear * scale);
      }
      out.pitch = 8 * width;
      out.pixels.resize(pixels * 8);
      for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint16_t px[4] = {table[bgrx[i * 4 + 2]], table[bgrx[i * 4 + 1]], table[bgrx[i * 4]], 0x3C00};
        for (int k = 0; k < 4; ++k) {
          out.pixels[i * 8 + k * 2] = static_cast<std::uint8_t>(px[k] & 0xFF);
          out.pixels[i * 8 + k * 2 + 1] = static_cast<std::uint8_t>(px[k] >> 8);
        }
      }
      break;
    }
    case TextureFormat::Kind::Rgb10A2: {
      out.pitch = 4 * width;
      out.pixels.resize(pixels * 4);
      // Repeating the top two bits at the bottom spans the whole 10-bit range: 255 gives 1020 + 3
      // = 1023, and 128 gives 514.
      auto widen = [](std::uint32_t c) { return c * 4 + c / 64; };
      for (std::size_t i = 0; i < pixels; ++i) {
        // Red takes the lowest ten bits, and the bytes are then written lowest first.
        const std::uint32_t v = widen(bgrx[i * 4 + 2]) | widen(bgrx[i * 4 + 1]) << 10 | widen(bgrx[i * 4]) << 20 | 3u << 30;
        for (int k = 0; k < 4; ++k) out.pixels[i * 4 + k] = static_cast<std::uint8_t>(v >> (8 * k));
      }
      break;
    }
    default:
      out.pitch = 4 * width;
      // Copies no more than the picture needs; the resize fills what a short input lacks with
      // zeros.
      out.pixels.assign(bgrx.begin(), bgrx.begin() + static_cast<std::ptrdiff_t>(std::min(bgrx.size(), pixels * 4)));
      out.pixels.resize(pixels * 4);
      break;
  }
  return out;
}

}  // namespace quorblend::capture
