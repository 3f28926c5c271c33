/*
 * Turns encoded audio frames into RTP packets, AES-128-CBC encrypted when a key is given, and
 * follows four equal-length payloads with two Reed-Solomon parity packets. The factory sets up the
 * key once; packetise then numbers a frame, encrypts it, wraps it in a header and keeps the
 * payload until its block of four is full. Parity is computed over the payloads as sent, so
 * encryption has to come first. Counters, pending block and cipher context change without a lock,
 * so an instance takes one call at a time.
 */
#include <openssl/evp.h>

#include <cstring>

#include "core/openssl_ptr.hpp"
#include "stream_host/transport/audio_tx.hpp"
#include "core/byte_order.hpp"
#include "stream_host/transport/rs.hpp"

namespace quorblend::host {

// Present only when a key was given; a null cbc_ is what makes packetise send plain payloads.
struct AudioPacketiser::Cbc {
  detail::CipherCtxPtr ctx;
};

AudioPacketiser::AudioPacketiser(AudioPacketiser&&) noexcept = default;
AudioPacketiser& AudioPacketiser::operator=(AudioPacketiser&&) noexcept = default;
AudioPacketiser::~AudioPacketiser() = default;

std::vector<std::uint8_t> build_rtp_packet(std::uint8_t payload_type, std::uint16_t sequence, std::uint32_t timestamp,
                                           std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> packet(kRtpHeaderBytes + payload.size());
  packet[0] = 0x80;
  packet[1] = payload_type;
  put_be16(packet, 2, sequence);
  put_be32(packet, 4, timestamp);
  put_be32(packet, 8, 0);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(packet.data() + kRtpHeaderBytes, payload.data(), payload.size());
  return packet;
}

std::expected<AudioPacketiser, MediaCryptoError> new_audio_packetiser(
    std::uint32_t packet_ms, const std::optional<AudioEncryption>& encryption) {
  AudioPacketiser p;
  // A duration of 0 still steps the timestamp by 1, so successive packets differ.
  p.timestamp_step_ = packet_ms == 0 ? 1 : packet_ms;
  if (encryption) {
    detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // The key schedule is expanded here, once; each packet only sets its IV.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption->key.data(), nullptr) != 1) {
      return std::unexpected(MediaCryptoError::Setup);
    }
    p.cbc_ = std::make_unique<AudioPacketiser::Cbc>(AudioPacketiser::Cbc{std::move(ctx)});
    p.key_id_ = encryption->key_id;
  }
  return p;
}

// Needs cbc_ to be set. The init call passes no cipher or key, so the expanded key stays and only
// the IV is replaced, which lets each packet be decrypted on its own. A 40-byte frame becomes 48
// bytes, and so does a 32-byte one, which gains a whole padding block.
void AudioPacketiser::encrypt_payload(std::uint16_t sequence, std::span<const std::uint8_t> in,
                                      std::vector<std::uint8_t>& out) {
  std::array<std::uint8_t, 16> iv{};
  put_be32(iv, 0, key_id_ + sequence);
  // PKCS#7 always adds 1..16 bytes.
  out.resize((in.size() / 16) * 16 + 16);
  EVP_CIPHER_CTX* ctx = cbc_->ctx.get();
  int n = 0, tail = 0;
  // CBC with a fixed-size key and an in-memory buffer has no failure mode at these sizes; a failure would
  // leave a short payload, which the length check of the block below then keeps out of the parity.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + n, &tail) != 1) {
    out.clear();
    return;
  }
  out.resize(static_cast<std::size_t>(n + tail));
}

std::vector<std::vector<std::uint8_t>> AudioPacketiser::packetise(std::span<const std::uint8_t> opus_frame) {
  const std::uint16_t sequence = sequence_;
  const std::uint32_t timestamp = timestamp_;
  sequence_ = static_cast<std::uint16_t>(sequence_ + 1);
  timestamp_ += timestamp_step_;

  Pending& entry = pending_[pending_count_++];
  entry.timestamp = timestamp;
  entry.sequence = sequence;
  if (cbc_) {
    encrypt_payload(sequence, opus_frame, entry.payload);
  } else {
    entry.payload.assign(opus_frame.begin(), opus_frame.end());
  }

  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(3);
  out.push_back(build_rtp_packet(kAudioPayloadType, sequence, timestamp, entry.payload));
  if (pending_count_ < 4) return out;

  // Reset before the length check, so a block refused parity is still closed and the next call
  // starts at slot 0.
  pending_count_ = 0;
  // Lengths are compared after encryption: frames of 40 and 45 bytes both pad to 48 and can share
  // parity, but in plain form they cannot.
  const std::size_t len = pending_[0].payload.size();
  for (const Pending& p : pending_) {
    if (p.payload.size() != len) {
      blocks_without_parity_ += 1;
      return out;
    }
  }
  static const ParityMatrix matrix = [] {
    ParityMatrix m{2, 4, {}};
    for (const auto& row : kAudioParityRows) m.coef.insert(m.coef.end(), row.begin(), row.end());
    return m;
  }();
  const std::uint16_t base_sequence = pending_[0].sequence;
  const std::uint32_t base_timestamp = pending_[0].timestamp;
  std::array<ConstByteSpan, 4> data;
  for (std::size_t i = 0; i < 4; ++i) data[i] = pending_[i].payload;
  for (std::uint8_t shard = 0; shard < 2; ++shard) {
    std::vector<std::uint8_t> packet(kRtpHeaderBytes + kAudioFecHeaderBytes + len);
    packet[0] = 0x80;
    packet[1] = kAudioFecPayloadType;
    // Parity numbers follow the block's four without advancing sequence_. From base 65534 the data
    // packets are 65534, 65535, 0 and 1, and the cast wraps parity to 2 and 3.
    put_be16(packet, 2, static_cast<std::uint16_t>(base_sequence + 4 + shard));
    put_be32(packet, 4, base_timestamp);
    put_be32(packet, 8, 0);
    packet[12] = shard;
    packet[13] = kAudioPayloadType;
    put_be16(packet, 14, base_sequence);
    put_be32(packet, 16, base_timestamp);
    put_be32(packet, 20, 0);
    out.push_back(std::move(packet));
  }
  // These spans point into the packets already in out, so parity lands behind the headers without
  // a copy.
  std::array<MutableByteSpan, 2> parity = {
      MutableByteSpan(out[1]).subspan(kRtpHeaderBytes + kAudioFecHeaderBytes),
      MutableByteSpan(out[2]).subspan(kRtpHeaderBytes + kAudioFecHeaderBytes)};
  // Four equal lengths and the fixed 2×4 matrix: nothing to fail.
  (void)encode_parity_into(matrix, data, parity);
  return out;
}

}  // namespace quorblend::host
