/*
 * Turns AudioError values into text and raw HRESULTs into AudioError values. error_key gives the
 * bare message key of a kind; to_text gives the same key and adds the numeric code for encoder and
 * system errors. A kind outside the listed ones falls back to the system key.
 */
#include <cstdio>

#include "stream_audio/audio_error.hpp"

namespace quorblend::audio {

std::string_view error_key(const AudioError& error) {
  switch (error.kind) {
    case AudioErrorKind::Unavailable: return "audio.error.unavailable";
    case AudioErrorKind::DeviceLost: return "audio.error.deviceLost";
    case AudioErrorKind::UnsupportedFormat: return "audio.error.unsupportedFormat";
    case AudioErrorKind::Encoder: return "audio.error.encoder";
    case AudioErrorKind::System: return "audio.error.system";
    case AudioErrorKind::EmptyMusic: return "audio.error.emptyMusic";
    case AudioErrorKind::NoMediaFoundation: return "audio.error.noMediaFoundation";
  }
  return "audio.error.system";
}

std::string to_text(const AudioError& error) {
  switch (error.kind) {
    case AudioErrorKind::Unavailable: return "audio.error.unavailable";
    case AudioErrorKind::DeviceLost: return "audio.error.deviceLost";
    case AudioErrorKind::UnsupportedFormat: return "audio.error.unsupportedFormat";
    case AudioErrorKind::Encoder: return "audio.error.encoder (" + std::to_string(error.code) + ")";
    case AudioErrorKind::EmptyMusic: return "audio.error.emptyMusic";
    case AudioErrorKind::NoMediaFoundation: return "audio.error.noMediaFoundation";
    case AudioErrorKind::System: {
      char hex[16];
      // The unsigned cast prints a negative HRESULT in its usual form: -2147467259 gives 80004005,
      // nine bytes with the terminator.
      std::snprintf(hex, sizeof hex, "%08x", static_cast<std::uint32_t>(error.code));
      return std::string("audio.error.system (0x") + hex + ")";
    }
  }
  return "audio.error.system (0x00000000)";
}

AudioError audio_error_from_hresult(std::int32_t hr) {
  // 0x88890004 is WASAPI's AUDCLNT_E_DEVICE_INVALIDATED. Other values stay System errors and keep
  // the HRESULT as their code.
  if (static_cast<std::uint32_t>(hr) == 0x88890004u) return {AudioErrorKind::DeviceLost, 0};
  return {AudioErrorKind::System, hr};
}

}  // namespace quorblend::audio
