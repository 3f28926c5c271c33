#pragma once
// The session stream's Opus encoder: constant bitrate, full band, music, complexity 10, restricted low
// delay, no Opus-level FEC, so every packet of a stream has the same size (the audio parity relies on
// it). One and two channels use the plain encoder, six and eight the multistream encoder with the layout
// the session announces to the client. Used on the audio thread only.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "stream_audio/audio_error.hpp"

namespace quorblend::audio {

inline constexpr std::size_t kOpusMaxPacketBytes = 4000;

struct OpusLayout {
  int streams = 1;
  int coupled_streams = 0;
  std::vector<unsigned char> mapping;
};

// 6 channels: 4 streams, 2 coupled (FL/FR, C/LFE; BL and BR mono); 8 channels: 5 streams, 3 coupled
// (FL/FR, C/LFE, BL/BR; SL and SR mono). Identity mappings. One stream for 1 and 2 channels.
OpusLayout opus_layout_for(std::uint32_t channels);

class OpusStreamEncoder {
 public:
  OpusStreamEncoder(OpusStreamEncoder&&) noexcept;
  OpusStreamEncoder& operator=(OpusStreamEncoder&&) noexcept;
  ~OpusStreamEncoder();

  bool multistream() const;
  std::uint32_t channels() const { return channels_; }
  std::uint64_t frame_samples() const { return frame_samples_; }  // per channel: duration in ms × 48
  std::uint32_t bitrate() const { return bitrate_; }

  // One libopus encoder control (OPUS_SET_… request with an int value) on either kind of encoder.
  std::expected<void, AudioError> set_option(int request, std::int32_t value);

  // Encodes one frame of interleaved samples into out (resized to the packet's length); the buffer keeps
  // its capacity from frame to frame.
  std::expected<std::size_t, AudioError> encode(std::span<const std::int16_t> pcm, std::vector<std::uint8_t>& out);

  // The libopus encoder (OpusEncoder* or OpusMSEncoder*), for tests that query it.
  void* native_handle() const;

 private:
  friend std::expected<OpusStreamEncoder, AudioError> open_opus_encoder(std::uint32_t channels,
                                                                        std::uint32_t packet_ms,
                                                                        std::uint32_t bitrate);
  struct Impl;
  explicit OpusStreamEncoder(std::unique_ptr<Impl> impl, std::uint32_t channels, std::uint64_t frame_samples,
                             std::uint32_t bitrate);
  std::unique_ptr<Impl> impl_;
  std::uint32_t channels_ = 0;
  std::uint64_t frame_samples_ = 0;
  std::uint32_t bitrate_ = 0;
};

// channels 1, 2, 6 or 8 and packet_ms 5, 10 or 20, else UnsupportedFormat; a libopus failure is Encoder
// with its code, and nothing is kept.
std::expected<OpusStreamEncoder, AudioError> open_opus_encoder(std::uint32_t channels, std::uint32_t packet_ms,
                                                               std::uint32_t bitrate);

inline std::expected<std::size_t, AudioError> encode_opus_frame(OpusStreamEncoder& encoder,
                                                                std::span<const std::int16_t> pcm,
                                                                std::vector<std::uint8_t>& out) {
  return encoder.encode(pcm, out);
}

inline std::expected<void, AudioError> set_opus_option(OpusStreamEncoder& encoder, int request, std::int32_t value) {
  return encoder.set_option(request, value);
}

}  // namespace quorblend::audio
