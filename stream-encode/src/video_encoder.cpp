/*
 * Gives names to codecs, backends and encode errors, and works out the VBV buffer size for the
 * encoder settings. vbv_buffer_bits computes the wanted size; capped_vbv_buffer_bits limits it to
 * kMaxFrameBytes, and vbv_cap_note tells in words when that limit applies. Those last two must
 * keep using the same inputs and limit, or the note would not match the size in use.
 */
#include "stream_encode/video_encoder.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace quorblend::encode {
namespace {

// The longest output is eight digits, so the buffer has room. For 26 the result is "1a", or
// "0000001a" when padded.
std::string hex_lower(std::uint32_t v, bool pad8) {
  char buf[16];
  std::snprintf(buf, sizeof buf, pad8 ? "%08x" : "%x", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

std::string_view codec_name(Codec codec) {
  switch (codec) {
    case Codec::H264: return "H264";
    case Codec::Hevc: return "Hevc";
    case Codec::Av1: return "Av1";
  }
  return "H264";
}

std::string_view backend_display_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::Nvenc: return "NVENC";
    case BackendKind::Amf: return "AMF";
    case BackendKind::QuickSync: return "Quick Sync";
    case BackendKind::MfHardware: return "Media Foundation (tarjeta)";
    case BackendKind::MfSoftware: return "Media Foundation (software)";
  }
  return "NVENC";
}

std::string_view backend_short_id(BackendKind kind) {
  switch (kind) {
    case BackendKind::Nvenc: return "nvenc";
    case BackendKind::Amf: return "amf";
    case BackendKind::QuickSync: return "qsv";
    case BackendKind::MfHardware: return "mft-hw";
    case BackendKind::MfSoftware: return "mft-sw";
  }
  return "nvenc";
}

// The result starts with a message key; some kinds add details in parentheses, so it cannot be
// looked up as a bare key.
std::string display_encode_error(const EncodeError& e) {
  switch (e.kind) {
    case EncodeErrorKind::Unavailable: return "encode.error.unavailable";
    case EncodeErrorKind::DriverTooOld:
      return "encode.error.driverTooOld (driver 0x" + hex_lower(e.driver_version, false) + " < required 0x" +
             hex_lower(e.required_version, false) + ")";
    case EncodeErrorKind::UnsupportedCodec:
      return "encode.error.unsupportedCodec (" + std::string(codec_name(e.codec)) + ")";
    case EncodeErrorKind::InvalidConfig: return "encode.error.invalidConfig";
    case EncodeErrorKind::Busy: return "encode.error.busy";
    case EncodeErrorKind::Backend: return "encode.error.backend (" + std::to_string(e.code) + ")";
    case EncodeErrorKind::System:
      // The unsigned cast gives the usual form of a failure code: -2147024809 prints as
      // 0x80070057.
      return "encode.error.system (0x" + hex_lower(static_cast<std::uint32_t>(e.hresult), true) + ")";
  }
  return "encode.error.backend (0)";
}

// The size is one average frame times a percentage held to 100 to 400. At 20,000,000 bit/s, 60/1
// fps and 200 percent, a frame is 333,333 bits and the result 666,666. A zero in either part of
// the frame rate counts as 1, which avoids dividing by zero.
std::uint32_t vbv_buffer_bits(std::uint32_t bitrate, std::uint32_t fps_num, std::uint32_t fps_den,
                              std::uint32_t vbv_percent) {
  const std::uint64_t den = fps_den == 0 ? 1 : fps_den;
  const std::uint64_t q = std::uint64_t{bitrate} * den / std::max<std::uint64_t>(fps_num, 1);
  const std::uint64_t p = q * std::clamp<std::uint32_t>(vbv_percent, 100, 400);
  // When the average frame rounds down to 0 bits, the answer is 1, not 0.
  if (p < 100) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(p / 100, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t capped_vbv_buffer_bits(const EncoderSettings& s) {
  return std::min<std::uint32_t>(vbv_buffer_bits(s.bitrate, s.fps_num, s.fps_den, s.vbv_percent), kMaxFrameBytes * 8);
}

std::optional<std::string> vbv_cap_note(const EncoderSettings& s) {
  const std::uint32_t full = vbv_buffer_bits(s.bitrate, s.fps_num, s.fps_den, s.vbv_percent);
  // A size exactly at the limit is not reduced, so it gets no note.
  if (full <= kMaxFrameBytes * 8) return std::nullopt;
  return "el búfer VBV de " + std::to_string(full) + " bits se limita a " + std::to_string(kMaxFrameBytes * 8) +
         " para que un fotograma clave quepa en " + std::to_string(kMaxFrameBytes) + " bytes";
}

}  // namespace quorblend::encode
