#pragma once
// An audio failure. Its display text is the page's message key, with the codec error code or the
// HRESULT where the variant carries one.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorblend::audio {

enum class AudioErrorKind {
  Unavailable,
  DeviceLost,
  UnsupportedFormat,
  Encoder,  // code: a libopus error code
  System,   // code: an HRESULT
  EmptyMusic,  // the music file decoded to no samples at all
  NoMediaFoundation,  // the music file cannot be read: this Windows has no Media Foundation (N and KN editions)
};

struct AudioError {
  AudioErrorKind kind = AudioErrorKind::System;
  std::int32_t code = 0;

  bool operator==(const AudioError&) const = default;
};

// The page's message key alone: "audio.error.deviceLost", "audio.error.system", …
std::string_view error_key(const AudioError& error);

// "audio.error.encoder (-1)", "audio.error.system (0x88890004)", "audio.error.deviceLost", …
std::string to_text(const AudioError& error);

// AUDCLNT_E_DEVICE_INVALIDATED gives DeviceLost, any other failing HRESULT System with that code.
AudioError audio_error_from_hresult(std::int32_t hr);

}  // namespace quorblend::audio
