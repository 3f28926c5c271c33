#pragma once
// The audio packetiser: every Opus frame becomes one RTP datagram (payload type 97, millisecond
// timestamps, SSRC 0), optionally AES-128-CBC encrypted, and every four consecutive data packets are
// followed by two Reed-Solomon parity packets (payload type 127, 12-byte FEC header). One per stream,
// owned by the audio thread; never reset, so numbering runs on across capture reopens.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "stream_host/transport/media_crypto.hpp"

namespace quorblend::host {

inline constexpr std::uint8_t kAudioPayloadType = 97;
inline constexpr std::uint8_t kAudioFecPayloadType = 127;
inline constexpr std::size_t kRtpHeaderBytes = 12;
inline constexpr std::size_t kAudioFecHeaderBytes = 12;

struct AudioEncryption {
  std::array<std::uint8_t, 16> key{};  // the session's AES key
  std::uint32_t key_id = 0;            // the session's key id, base of every IV
};

// The 12-byte RTP header followed by the payload.
std::vector<std::uint8_t> build_rtp_packet(std::uint8_t payload_type, std::uint16_t sequence, std::uint32_t timestamp,
                                           std::span<const std::uint8_t> payload);

class AudioPacketiser {
 public:
  AudioPacketiser(AudioPacketiser&&) noexcept;
  AudioPacketiser& operator=(AudioPacketiser&&) noexcept;
  ~AudioPacketiser();

  // The datagrams for one Opus frame in send order: the data packet, followed by FEC packets 0 and 1 when
  // it completed a block of four.
  std::vector<std::vector<std::uint8_t>> packetise(std::span<const std::uint8_t> opus_frame);

  // Blocks sent without parity because their four payloads differed in length.
  std::uint64_t blocks_without_parity() const { return blocks_without_parity_; }
  std::uint16_t next_sequence() const { return sequence_; }
  std::uint32_t next_timestamp() const { return timestamp_; }

 private:
  friend std::expected<AudioPacketiser, MediaCryptoError> new_audio_packetiser(
      std::uint32_t packet_ms, const std::optional<AudioEncryption>& encryption);
  AudioPacketiser() = default;
  void encrypt_payload(std::uint16_t sequence, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);

  struct Cbc;
  std::unique_ptr<Cbc> cbc_;  // present when every payload is encrypted
  std::uint32_t key_id_ = 0;
  struct Pending {
    std::uint32_t timestamp = 0;
    std::uint16_t sequence = 0;
    std::vector<std::uint8_t> payload;  // kept between blocks so its capacity is reused
  };
  std::array<Pending, 4> pending_{};
  std::size_t pending_count_ = 0;
  std::uint64_t blocks_without_parity_ = 0;
  std::uint32_t timestamp_ = 0;
  std::uint32_t timestamp_step_ = 1;
  std::uint16_t sequence_ = 0;
};

// packet_ms is the stream's packet duration (the timestamp step; 0 counts as 1). Fails only when the
// cipher cannot be set up.
std::expected<AudioPacketiser, MediaCryptoError> new_audio_packetiser(
    std::uint32_t packet_ms, const std::optional<AudioEncryption>& encryption);

inline std::vector<std::vector<std::uint8_t>> packetise_audio_frame(AudioPacketiser& packetiser,
                                                                    std::span<const std::uint8_t> opus_frame) {
  return packetiser.packetise(opus_frame);
}

}  // namespace quorblend::host
