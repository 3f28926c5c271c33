/*
 * Feeds payloads to an audio packetiser one at a time and compares what comes back byte for byte:
 * a 12-byte RTP header with the payload, and, when a fourth payload completes a block of equal
 * sizes, two parity datagrams with a 24-byte header. Sequence number, timestamp and block position
 * live in the packetiser, so each test opens its own and the order of its calls decides the
 * expected numbers. Encrypted payloads are opened again with OpenSSL directly, which checks the
 * cipher, the padding and the IV apart from the sending code.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "stream_host/transport/audio_tx.hpp"
#include "core/byte_order.hpp"
#include "stream_host/transport/rs.hpp"

namespace quorblend::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Byte i is seed * 31 + i * 7 modulo 256, so seed 1 starts 31, 38, 45. Frames of different seeds
// differ at each position, which shows up a payload put in the wrong place.
Bytes frame(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return b;
}

std::optional<Bytes> cbc_decrypt(std::span<const std::uint8_t> in, std::span<const std::uint8_t> iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size());
  int n = 0, tail = 0;
  // Final checks and strips the padding, so a wrong key or IV usually ends here as nullopt rather
  // than as garbage bytes.
  const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey.data(), iv.data()) == 1 &&
                  EVP_DecryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  // Update and Final each report their own count; the sum is the length without padding.
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

TEST(AudioPacketiser, first_block_numbers_and_fec_header_bytes) {
  auto p = new_audio_packetiser(5, std::nullopt);
  ASSERT_TRUE(p);
  std::vector<Bytes> payloads;
  for (std::uint8_t i = 0; i < 4; ++i) {
    payloads.push_back(frame(60, i));
    auto out = p->packetise(payloads.back());
    // The first three payloads return just their own datagram; the fourth returns its datagram
    // first and the two parity datagrams after it.
    ASSERT_EQ(out.size(), i < 3 ? 1u : 3u);
    const Bytes& d = out[0];
    ASSERT_EQ(d.size(), 72u);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 12),
              (Bytes{0x80, 97, 0x00, i, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(5 * i), 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(d.begin() + 12, d.end()), payloads.back());
    if (i == 3) {
      for (std::uint8_t s = 0; s < 2; ++s) {
        const Bytes& fec = out[1 + s];
        ASSERT_EQ(fec.size(), 24u + 60);
        // Parity continues the numbering after the block (4 and 5) with the block's first
        // timestamp. Its second header holds the shard index, the data payload type 97, then the
        // base sequence and base timestamp, both 0 here.
        EXPECT_EQ(Bytes(fec.begin(), fec.begin() + 24),
                  (Bytes{0x80, 127, 0x00, static_cast<std::uint8_t>(4 + s), 0, 0, 0, 0, 0, 0, 0, 0,  //
                         s, 97, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
      }
      // Parity is computed over the payloads alone, without their RTP headers: four data shards
      // out of six in total.
      std::vector<ConstByteSpan> data(payloads.begin(), payloads.end());
      auto parity = encode_parity(*vandermonde_parity_matrix(4, 6), data);
      EXPECT_EQ(Bytes(out[1].begin() + 24, out[1].end()), (*parity)[0]);
      EXPECT_EQ(Bytes(out[2].begin() + 24, out[2].end()), (*parity)[1]);
    }
  }
  // The two parity datagrams do not use up sequence numbers: the next data packet is 4 again, at
  // timestamp 4 * 5 = 20.
  EXPECT_EQ(p->next_sequence(), 4);
  EXPECT_EQ(p->next_timestamp(), 20u);
}

TEST(AudioPacketiser, timestamps_step_by_the_packet_duration) {
  // A duration of 0 still advances the timestamp, by 1.
  for (const auto& [ms, step] : {std::pair{20u, 20u}, {10u, 10u}, {0u, 1u}}) {
    auto p = new_audio_packetiser(ms, std::nullopt);
    for (int i = 0; i < 6; ++i) {
      auto out = p->packetise(frame(40, 1));
      EXPECT_EQ(get_be32(out[0], 4), step * i) << ms;
    }
  }
}

TEST(AudioPacketiser, sequence_wraps_and_blocks_stay_aligned) {
  auto p = new_audio_packetiser(5, std::nullopt);
  const Bytes f = frame(60, 2);
  // 65532 is 4 * 16383, so these calls end on a block boundary and the next four payloads take
  // 65532 to 65535 as one block, with its parity wrapping to 0 and 1.
  for (int i = 0; i < 65532; ++i) p->packetise(f);
  ASSERT_EQ(p->next_sequence(), 65532);
  std::vector<std::vector<Bytes>> outs;
  for (int i = 0; i < 4; ++i) outs.push_back(p->packetise(f));
  EXPECT_EQ(get_be16(outs[3][0], 2), 65535);
  ASSERT_EQ(outs[3].size(), 3u);
  EXPECT_EQ(get_be16(outs[3][1], 2), 0);
  EXPECT_EQ(get_be16(outs[3][2], 2), 1);
  EXPECT_EQ(get_be16(outs[3][1], 14), 65532);  // base sequence
  EXPECT_EQ(get_be32(outs[3][1], 4), get_be32(outs[0][0], 4));
  EXPECT_EQ(get_be32(outs[3][1], 16), get_be32(outs[0][0], 4));
  // Four equal payloads: both parity shards equal the payload.
  EXPECT_EQ(Bytes(outs[3][1].begin() + 24, outs[3][1].end()), f);
  EXPECT_EQ(Bytes(outs[3][2].begin() + 24, outs[3][2].end()), f);
}

TEST(AudioPacketiser, a_block_of_unequal_payloads_goes_without_parity) {
  auto p = new_audio_packetiser(5, std::nullopt);
  p->packetise(frame(60, 1));
  p->packetise(frame(59, 2));
  p->packetise(frame(60, 3));
  // The 59-byte second payload spoils the block, so its fourth call returns the data datagram
  // alone and the block is counted once.
  EXPECT_EQ(p->packetise(frame(60, 4)).size(), 1u);
  EXPECT_EQ(p->blocks_without_parity(), 1u);
  // The next block starts at sequence 4 and is protected again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p->packetise(frame(60, 5)).size(), 1u);
  auto out = p->packetise(frame(60, 6));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(get_be16(out[1], 14), 4);
  EXPECT_EQ(p->blocks_without_parity(), 1u);
}

TEST(AudioPacketiser, encryption_pads_and_derives_the_iv_from_key_id_and_sequence) {
  // Two packets before the 32-bit wrap: packet 1 uses 0xFFFFFFFF and packet 2 starts again from 0,
  // so packets 0 and 7 below lie on either side of it.
  auto p = new_audio_packetiser(5, AudioEncryption{kKey, 0xFFFFFFFEu});
  ASSERT_TRUE(p);
  std::vector<Bytes> sent;
  for (int i = 0; i < 8; ++i) sent.push_back(p->packetise(frame(i == 7 ? 64 : 60, static_cast<std::uint8_t>(i)))[0]);
  EXPECT_EQ(sent[0].size(), 12u + 64);  // 60 bytes encrypt to 64
  EXPECT_EQ(sent[7].size(), 12u + 80);  // 64 bytes to 80: a whole block of padding
  // Sequence 7 with key id 0xFFFFFFFE: IV is the big-endian value 5 and 12 zero bytes.
  const Bytes iv = {0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto plain = cbc_decrypt(std::span(sent[7]).subspan(12), iv);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, frame(64, 7));
  // The padding block alone: decrypting without removing padding shows sixteen 0x10 bytes.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes raw(80);
  int n = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey.data(), iv.data());
  // With padding on, Update would hold the last block back for Final; switched off, it writes out
  // the full 80 bytes, padding included.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, raw.data(), &n, sent[7].data() + 12, 80);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(Bytes(raw.begin() + 64, raw.end()), Bytes(16, 0x10));
  const Bytes iv0 = {0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(cbc_decrypt(std::span(sent[0]).subspan(12), iv0), frame(60, 0));
}

TEST(AudioPacketiser, build_rtp_packet_layout) {
  EXPECT_EQ(build_rtp_packet(97, 0x1234, 0xA0B0C0D0, Bytes{9, 8}),
            (Bytes{0x80, 97, 0x12, 0x34, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0, 0, 9, 8}));
}

}  // namespace
}  // namespace quorblend::host
