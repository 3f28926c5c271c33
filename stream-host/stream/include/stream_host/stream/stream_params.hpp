#pragma once
// The stream parameters a client announces over RTSP. "Client" fields come from the ANNOUNCE body;
// "start" fields keep the values below until session start completes them for the media threads.

#include <array>
#include <cstdint>
#include <string>

#include "stream_host/state/host_config.hpp"

namespace quorblend::host {

struct LaunchMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh = 0;
  bool operator==(const LaunchMode&) const = default;
};

// A display's place on the desktop, in pixels.
struct DesktopRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Bits of encryption_enabled and of the SDP masks.
inline constexpr std::uint32_t kEncryptControl = 1;
inline constexpr std::uint32_t kEncryptVideo = 2;
inline constexpr std::uint32_t kEncryptAudio = 4;
inline constexpr std::uint32_t kFeatureAudioEncryption = 0x20;

// Field by field: a non-zero field of `over` replaces the one in `base`.
inline EncoderTuning merge_tuning(EncoderTuning base, const EncoderTuning& over) {
  if (over.preset) base.preset = over.preset;
  if (over.two_pass) base.two_pass = over.two_pass;
  if (over.aq) base.aq = over.aq;
  if (over.vbv_percent) base.vbv_percent = over.vbv_percent;
  if (over.min_qp) base.min_qp = over.min_qp;
  return base;
}

// Input kinds in the order mouse, keyboard, gamepad, touch, one byte each.
struct InputFlags {
  std::uint8_t mouse = 1;
  std::uint8_t keyboard = 1;
  std::uint8_t gamepad = 1;
  std::uint8_t touch = 1;
  bool operator==(const InputFlags&) const = default;
};

inline InputFlags input_flags(const InputAllow& a) {
  return InputFlags{static_cast<std::uint8_t>(a.mouse), static_cast<std::uint8_t>(a.keyboard),
                    static_cast<std::uint8_t>(a.gamepad), static_cast<std::uint8_t>(a.touch)};
}

struct StreamParams {
  std::string capture_display;                 // start
  std::string gpu;                             // start
  std::string extensions;                      // client: the x-qb- lines joined with " · "
  std::array<std::uint8_t, 16> media_key{};    // start
  InputFlags input_allow;                      // start
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t packet_size = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t min_fec_packets = 2;
  std::uint32_t slices_per_frame = 0;
  std::uint32_t max_ref_frames = 0;
  EncoderTuning encoder_tuning;                // start
  std::uint32_t nv_split = 0;                  // start
  std::uint32_t key_id = 0;                    // start
  std::uint32_t frame_times = 0;
  std::uint32_t encryption_enabled = 0;
  std::uint32_t audio_channels = 0;
  std::uint32_t channel_mask = 0;
  std::uint32_t audio_packet_ms = 5;
  std::uint32_t csc_mode = 0;
  std::uint32_t client_feature_flags = 0;
  bool hdr = false;
  bool ten_bit = false;                        // start
  bool nv_realtime_hags = false;               // start
  bool telemetry = false;
  bool high_quality_audio = false;
  std::uint8_t codec = 0;                      // 0 H.264, 1 HEVC, 2 AV1
  std::uint8_t video_encoder = 255;            // start

  bool video_encrypted() const { return (encryption_enabled & kEncryptVideo) != 0; }
  bool audio_encrypted() const {
    return (encryption_enabled & kEncryptAudio) != 0 || (client_feature_flags & kFeatureAudioEncryption) != 0;
  }
};

}  // namespace quorblend::host
