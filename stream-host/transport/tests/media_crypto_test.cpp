/*
 * Seals video datagrams in several ways and opens or recomputes them with plain OpenSSL calls, so
 * the code under test is not its own judge. A sealed datagram starts with a 12-byte nonce (a
 * 4-byte prefix and a little-endian 64-bit counter), followed by the frame index, the tag and the
 * ciphertext. The counter is shared by the ciphers of the process, so tests compare neighbouring
 * values or read the next one just before sealing instead of expecting fixed numbers. The later
 * tests take whole frames through the packetiser, with and without helper threads.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "core/byte_order.hpp"
#include "stream_host/transport/media_crypto.hpp"
#include "stream_host/transport/video_tx.hpp"

namespace quorblend::host {
namespace {

constexpr std::array<std::uint8_t, 16> kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                               0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// Opens a sealed datagram with OpenSSL directly: nonce at 0, tag at 16, ciphertext from 32.
std::optional<std::vector<std::uint8_t>> open_sealed(std::span<const std::uint8_t> sealed,
                                                     const std::array<std::uint8_t, 16>& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The input must hold at least the 32 bytes before the ciphertext; a shorter one would make this
  // subtraction wrap.
  std::vector<std::uint8_t> plain(sealed.size() - 32);
  int n = 0, tail = 0;
  std::array<std::uint8_t, 16> tag;
  // Copied because the control call takes a pointer to writable memory.
  std::copy(sealed.begin() + 16, sealed.begin() + 32, tag.begin());
  // GCM takes a 12-byte nonce by default, so bytes 0 to 11 are read and the frame index at 12 is
  // no part of it. The tag has to be set before Final, which compares it; the bytes Update wrote
  // are returned only once that has passed.
  const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
                  EVP_DecryptUpdate(ctx, plain.data(), &n, sealed.data() + 32, static_cast<int>(plain.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx, plain.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

TEST(VideoCipher, consecutive_datagrams_take_consecutive_counters_under_one_prefix) {
  auto cipher = open_video_cipher(kKey);
  ASSERT_TRUE(cipher);
  std::vector<std::uint8_t> plain(1040, 0x5A);
  auto a = seal_video_datagram(*cipher, 7, plain);
  auto b = seal_video_datagram(*cipher, 7, plain);
  ASSERT_TRUE(a && b);
  // 1040 plain bytes and the 32 in front of the ciphertext.
  ASSERT_EQ(a->size(), 1072u);
  EXPECT_TRUE(std::equal(a->begin(), a->begin() + 4, b->begin()));
  EXPECT_EQ(get_le64(*b, 4), get_le64(*a, 4) + 1);
  EXPECT_EQ(get_le32(*a, 12), 7u);
  EXPECT_EQ(open_sealed(*a, kKey), plain);
  EXPECT_EQ(open_sealed(*b, kKey), plain);
  // A changed byte anywhere in the ciphertext or the tag is refused.
  (*a)[40] ^= 1;
  // Offset 40 is byte 8 of the ciphertext, and 20 further down is byte 4 of the tag. The first
  // change is undone before the second is made, so each refusal has a single cause.
  EXPECT_FALSE(open_sealed(*a, kKey));
  (*a)[40] ^= 1;
  (*a)[20] ^= 1;
  EXPECT_FALSE(open_sealed(*a, kKey));
}

TEST(VideoCipher, provider_calls_and_the_evp_layer_seal_alike) {
  auto fast = detail::open_video_cipher_with(kKey, detail::SealPath::Provider);
  auto evp = detail::open_video_cipher_with(kKey, detail::SealPath::Evp);
  ASSERT_TRUE(fast && evp);
  // Confirms that each cipher really uses the path it was opened with; otherwise the comparison
  // could run one implementation against itself.
  EXPECT_EQ(detail::seal_path(*fast), detail::SealPath::Provider);
  EXPECT_EQ(detail::seal_path(*evp), detail::SealPath::Evp);
  for (const std::size_t n : {0u, 1u, 96u, 1040u, 1500u, 9000u}) {
    std::vector<std::uint8_t> plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 13);
    auto a = seal_video_datagram(*fast, 3, plain);
    auto b = seal_video_datagram(*evp, 3, plain);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(open_sealed(*a, kKey), plain) << n;
    EXPECT_EQ(open_sealed(*b, kKey), plain) << n;
    // Same key, nonces one apart: different bytes, and each tag only fits its own nonce.
    std::vector<std::uint8_t> swapped = *a;
    // Replaces just the 12 nonce bytes. The index after them is 3 in both datagrams, so the nonce
    // is the only thing that no longer fits the tag.
    std::copy(b->begin(), b->begin() + 12, swapped.begin());
    EXPECT_FALSE(open_sealed(swapped, kKey)) << n;
  }
}

// Seals `plain` under `nonce` with a fresh EVP context keyed for this one message: the reference.
std::vector<std::uint8_t> reference_seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plain,
                                         const std::array<std::uint8_t, 16>& key) {
  // GCM ciphertext is as long as its plaintext, and this order is the one a sealed datagram has
  // from offset 16, so the two can be compared in one go.
  std::vector<std::uint8_t> out(16 + plain.size());  // tag, then ciphertext
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  // The tag exists only after Final, so it is fetched last and written in front of the ciphertext.
  const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data() + 16, &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out.data() + 16 + n, &tail) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  return out;
}

// Every way of sealing gives, byte for byte, the tag and ciphertext of a one-message EVP seal under the
// nonce it wrote, at every length around the block and stitched-loop edges, in slots at any alignment,
// for two keys and for the same cipher reused across messages.
TEST(VideoCipher, every_seal_path_gives_the_bytes_of_a_one_message_evp_seal) {
  auto library = detail::open_video_cipher_with(kKey, detail::SealPath::Library);
  ASSERT_TRUE(library);
  EXPECT_EQ(detail::seal_path(*library), detail::SealPath::Library);
  auto opened = open_video_cipher(kKey);
  ASSERT_TRUE(opened);
  EXPECT_EQ(detail::seal_path(*opened), detail::SealPath::Library);  // what the sender gets

  std::array<std::uint8_t, 16> other_key{};
  // Runs from 0xF0 down to 0x87 in steps of 7, so it shares no pattern with kKey.
  for (std::size_t i = 0; i < other_key.size(); ++i) other_key[i] = static_cast<std::uint8_t>(0xF0 - 7 * i);
  const std::size_t lengths[] = {0,   1,   15,  16,  17,  31,  32,   95,   96,   97,   127,  128,  191,
                                 192, 255, 256, 287, 288, 383, 384,  767,  768,  1023, 1024, 1040, 1041,
                                 1056, 1423, 1424, 1500, 4095, 4096, 9000};
  std::mt19937 rng(43);
  const std::array<std::array<std::uint8_t, 16>, 2> keys = {kKey, other_key};
  for (const auto& key : keys) {
    for (const auto path : {detail::SealPath::Library, detail::SealPath::Provider, detail::SealPath::Evp}) {
      // One cipher seals 33 lengths at 3 offsets, 99 messages in a row, so state left over from an
      // earlier message would show as a mismatch.
      auto cipher = detail::open_video_cipher_with(key, path);
      ASSERT_TRUE(cipher);
      for (const std::size_t n : lengths) {
        for (const std::size_t offset : {0u, 1u, 8u}) {
          std::vector<std::uint8_t> plain(n);
          for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
          // The offset shifts the slot inside the buffer, so the cipher also gets addresses that
          // are not aligned.
          std::vector<std::uint8_t> buffer(offset + kSealPrefixBytes + n);
          // The plaintext is laid where its ciphertext will stand, as sealing overwrites it in
          // place; `plain` stays behind for the reference.
          std::copy(plain.begin(), plain.end(), buffer.begin() + offset + kSealPrefixBytes);
          const auto slot = std::span(buffer).subspan(offset);
          const std::uint32_t frame_index = static_cast<std::uint32_t>(rng());
          ASSERT_TRUE(cipher->seal_in_place(frame_index, slot, reserve_video_nonces(1)));
          // Must follow the seal, because it reads back the nonce the seal wrote. The reference
          // reserves no nonce of its own, so the counter is not moved.
          const auto want = reference_seal(slot.first(12), plain, key);
          ASSERT_TRUE(std::ranges::equal(slot.subspan(16), want))
              << "length " << n << " offset " << offset << " path " << static_cast<int>(path);
          EXPECT_EQ(get_le32(slot, 12), frame_index);
        }
      }
    }
  }
}

// The counter belongs to the process and not to a cipher or key: a cipher opened later, under
// another key, goes on where the first one stopped.
TEST(VideoCipher, a_second_session_continues_the_process_counter) {
  auto first = open_video_cipher(kKey);
  std::array<std::uint8_t, 16> other_key = kKey;
  other_key[0] ^= 0xFF;
  auto second = open_video_cipher(other_key);
  ASSERT_TRUE(first && second);
  std::vector<std::uint8_t> plain(96, 1);
  auto a = seal_video_datagram(*first, 1, plain);
  auto b = seal_video_datagram(*second, 1, plain);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(get_le64(*b, 4), get_le64(*a, 4) + 1);
  EXPECT_TRUE(std::equal(a->begin(), a->begin() + 4, b->begin()));
  EXPECT_EQ(open_sealed(*b, other_key), plain);
  // The peek gives the value the next seal will take.
  EXPECT_EQ(peek_video_nonce_counter(), get_le64(*b, 4) + 1);
}

TEST(VideoCipher, sealing_threads_never_share_a_nonce) {
  // Both ciphers have the same key, so a counter handed out twice would mean one nonce used twice
  // under one key, which GCM does not allow.
  auto cipher_a = open_video_cipher(kKey);
  auto cipher_b = open_video_cipher(kKey);
  std::vector<std::uint64_t> seen_a, seen_b;
  std::vector<std::uint8_t> plain(64, 3);
  // Each thread fills a vector of its own, so no lock is needed; both are read only after the
  // joins.
  auto seal_many = [&](VideoCipher& c, std::vector<std::uint64_t>& seen) {
    for (int i = 0; i < 2000; ++i) seen.push_back(get_le64(*seal_video_datagram(c, 1, plain), 4));
  };
  std::thread ta([&] { seal_many(*cipher_a, seen_a); });
  std::thread tb([&] { seal_many(*cipher_b, seen_b); });
  ta.join();
  tb.join();
  std::vector<std::uint64_t> all = seen_a;
  all.insert(all.end(), seen_b.begin(), seen_b.end());
  // Sorting brings equal values next to each other, so one pass over the 4000 counters finds a
  // repeat from either thread.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(VideoCipher, packetiser_seals_data_and_parity_in_send_order_with_the_frame_index) {
  VideoStreamSettings settings;
  settings.encryption_flags = 0x2;
  settings.video_key = kKey;
  const auto start = std::chrono::steady_clock::time_point(std::chrono::seconds(5));
  auto packetiser = VideoPacketiser::create(settings, start, nullptr);
  ASSERT_TRUE(packetiser);
  EXPECT_TRUE(packetiser->encrypts());
  std::vector<std::uint8_t> bytes(5000);
  std::mt19937 rng(9);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  VideoFrameInput in;
  in.bytes = bytes;
  in.compose_start = in.encode_done = in.packetise_time = start;
  // This frame is packetised and dropped so that the one under test has index 2.
  ASSERT_TRUE(packetiser->packetise(in));  // frame 1
  auto f = packetiser->packetise(in);      // frame 2
  ASSERT_TRUE(f);
  std::vector<std::vector<std::uint8_t>> plain;
  // Copied before seal() runs, so that the opened datagrams have an untouched original to be
  // compared with.
  for (std::size_t i = 0; i < f->datagrams.size(); ++i)
    plain.emplace_back(f->datagrams.plain(i).begin(), f->datagrams.plain(i).end());
  // Read directly before sealing: datagram i must then carry counter + i. A seal made elsewhere in
  // between would shift the numbers.
  const std::uint64_t counter = peek_video_nonce_counter();
  ASSERT_TRUE(packetiser->seal(*f));
  ASSERT_TRUE(f->datagrams.sealed());
  // Five data datagrams and two parity ones.
  ASSERT_EQ(f->datagrams.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    auto sealed = f->datagrams[i];
    ASSERT_EQ(sealed.size(), 1072u);
    EXPECT_EQ(get_le64(sealed, 4), counter + i);
    EXPECT_EQ(get_le32(sealed, 12), 2u) << i;  // parity datagrams (5, 6) carry their frame's index too
    EXPECT_EQ(open_sealed(sealed, kKey), plain[i]) << i;
  }
  EXPECT_EQ(f->datagrams.total_bytes(), 7u * 1072);
}

// The same frames through a packetiser that keeps everything on the calling thread and through one whose
// helpers seal every frame, however small, each sealing after packetising and in one pass: identical
// plain datagrams, and every sealed datagram opens with OpenSSL to its plain bytes, numbered in send
// order.
TEST(VideoCipher, helpers_seal_every_fec_shape_as_the_calling_thread_does) {
  struct FrameCase {
    std::size_t bytes;
    std::uint32_t pct;
  };
  // One datagram, one block, two and four blocks with parity, a frame sent without parity, high parity.
  const FrameCase cases[] = {{10, 20}, {5000, 20}, {60'000, 60}, {100'000, 20}, {300'000, 5}, {800'000, 20},
                             {1'000'000, 20}, {20'000, 60}};
  std::mt19937 rng(31);
  for (const std::uint32_t frame_times : {0u, 2u}) {
    VideoStreamSettings settings;
    settings.frame_times = frame_times;
    settings.encryption_flags = 0x2;
    settings.video_key = kKey;
    const auto start = std::chrono::steady_clock::time_point(std::chrono::seconds(5));
    VideoTxThreads alone;
    alone.helpers = 0;
    VideoTxThreads shared;
    shared.helpers = 3;
    // Lowers the threshold to a single datagram, so the helpers take part even in the 10-byte
    // frame.
    shared.from_datagrams = 1;
    // Four packetisers with the same settings and start time get the same frames in the same
    // order, so their frame indexes stay in step and their output can be compared slot by slot.
    auto one = VideoPacketiser::create(settings, start, nullptr, alone);
    auto many = VideoPacketiser::create(settings, start, nullptr, shared);
    auto one_pass = VideoPacketiser::create(settings, start, nullptr, alone);
    auto one_pass_shared = VideoPacketiser::create(settings, start, nullptr, shared);
    ASSERT_TRUE(one && many && one_pass && one_pass_shared);
    for (const FrameCase& c : cases) {
      std::vector<std::uint8_t> bytes(c.bytes);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      VideoFrameInput in;
      in.bytes = bytes;
      in.compose_start = in.encode_done = in.packetise_time = start;
      in.fec_percent = c.pct;
      auto a = one->packetise(in);
      auto b = many->packetise(in);
      ASSERT_TRUE(a && b);
      ASSERT_EQ(a->datagrams.size(), b->datagrams.size());
      std::vector<std::vector<std::uint8_t>> plain;
      for (std::size_t i = 0; i < a->datagrams.size(); ++i) {
        // Covers the parity slots too, so helpers must compute the same parity as the calling
        // thread.
        ASSERT_TRUE(std::ranges::equal(a->datagrams.plain(i), b->datagrams.plain(i))) << c.bytes << " slot " << i;
        plain.emplace_back(a->datagrams.plain(i).begin(), a->datagrams.plain(i).end());
      }
      for (auto* p : {&*one, &*many}) {
        // Each frame goes back to the packetiser that made it: `a` to `one`, `b` to `many`.
        PacketisedFrame& f = p == &*one ? *a : *b;
        // Read again for each packetiser, because the previous seal moved the shared counter on by
        // a whole frame.
        const std::uint64_t first = peek_video_nonce_counter();
        ASSERT_TRUE(p->seal(f));
        ASSERT_TRUE(f.datagrams.sealed());
        for (std::size_t i = 0; i < f.datagrams.size(); ++i) {
          const auto sealed = f.datagrams[i];
          // Helpers may finish in any order, yet slot i has to hold number first + i, so numbers
          // follow the slot and not the time of sealing.
          ASSERT_EQ(get_le64(sealed, 4), first + i) << c.bytes << " slot " << i;
          ASSERT_EQ(get_le32(sealed, 12), f.frame_index);
          ASSERT_EQ(open_sealed(sealed, kKey), plain[i]) << c.bytes << " slot " << i << (p == &*one ? " alone" : " shared");
        }
      }
      for (auto* p : {&*one_pass, &*one_pass_shared}) {
        const std::uint64_t first = peek_video_nonce_counter();
        // Packetises and seals in a single call, so no plain copy can be taken in between; the
        // plain datagrams from `one` serve as the expected content.
        auto f = p->packetise_sealed(in);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->datagrams.sealed());
        ASSERT_EQ(f->datagrams.size(), plain.size());
        // The same block split is needed for the slot-by-slot comparison below to mean anything.
        EXPECT_EQ(f->plan.blocks, a->plan.blocks);
        for (std::size_t i = 0; i < f->datagrams.size(); ++i) {
          const auto sealed = f->datagrams[i];
          ASSERT_EQ(get_le64(sealed, 4), first + i) << c.bytes << " slot " << i;
          // Compared with the index from `one`: the single-pass call must number its frames just
          // as the two-step calls do.
          ASSERT_EQ(get_le32(sealed, 12), a->frame_index);
          ASSERT_EQ(open_sealed(sealed, kKey), plain[i])
              << c.bytes << " slot " << i << (p == &*one_pass ? " one pass" : " one pass, shared");
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorblend::host
