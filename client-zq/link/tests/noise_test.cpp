// The Noise handshake state machine of both roles against itself; the interop tests check it against
// an independent implementation.
#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <span>
#include <vector>

#include "crypto.hpp"
#include "zq/link/noise.hpp"

namespace {

using namespace quorblend::zq::link;

// Fills the 32 bytes with seed, seed + 1 and so on, wrapping at 256: seed 100 gives 100 to 131.
// Different seeds give different keys, and a test can rebuild a key from its seed alone. The same
// helper makes private keys, pre-shared keys and cipher keys.
Key32 static_key(std::uint8_t seed) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

struct Pair {
  NoiseHandshake initiator;
  NoiseHandshake responder;
};

// Takes a pre-shared key and a prologue for each side, so that a test can make the two sides
// disagree on one of them. The private keys are fixed at seeds 1 and 100; the checks of
// remote_static depend on those two seeds.
Pair make_pair(std::string_view protocol, std::optional<Key32> ipsk, std::optional<Key32> rpsk,
               const Bytes& prologue_i, const Bytes& prologue_r) {
  auto i = NoiseHandshake::create({protocol, NoiseRole::Initiator, static_key(1), prologue_i, ipsk});
  auto r = NoiseHandshake::create({protocol, NoiseRole::Responder, static_key(100), prologue_r, rpsk});
  // EXPECT_TRUE, because gtest's ASSERT macros return void and do not compile in a function that
  // returns a value.
  EXPECT_TRUE(i.has_value());
  EXPECT_TRUE(r.has_value());
  return Pair{std::move(*i), std::move(*r)};
}

// Runs the three messages; gives the message index (1 to 3) whose reading failed, or 0.
int run_handshake(Pair& p) {
  // One buffer serves all three messages, since each is read before the next is written. The
  // payloads are empty, so what lands in payload is ignored.
  std::array<std::uint8_t, 1024> buf{}, payload{};
  auto m1 = p.initiator.write_message({}, buf);
  // Only the first *m1 bytes are the message. A write that fails gives the same index as a read
  // that fails.
  if (!m1 || !p.responder.read_message(std::span(buf).first(*m1), payload)) return 1;
  auto m2 = p.responder.write_message({}, buf);
  if (!m2 || !p.initiator.read_message(std::span(buf).first(*m2), payload)) return 2;
  auto m3 = p.initiator.write_message({}, buf);
  if (!m3 || !p.responder.read_message(std::span(buf).first(*m3), payload)) return 3;
  return 0;
}

TEST(NoiseHandshakeTest, both_patterns_agree_on_keys_and_statics) {
  const Bytes prologue = {'p', 2};
  for (bool psk : {false, true}) {
    SCOPED_TRACE(psk);
    // The key and the protocol name must switch together: create refuses a psk with plain XX and a
    // missing one with XXpsk3.
    const std::optional<Key32> key = psk ? std::optional(static_key(7)) : std::nullopt;
    Pair p = make_pair(psk ? kNoiseXXpsk3 : kNoiseXX, key, key, prologue, prologue);
    ASSERT_EQ(run_handshake(p), 0);
    EXPECT_TRUE(p.initiator.is_finished());
    EXPECT_EQ(p.initiator.handshake_hash(), p.responder.handshake_hash());
    // Each side learns the other's public key only from the handshake, so it is compared with the
    // one derived from the private seed in make_pair.
    EXPECT_EQ(p.initiator.remote_static(), crypto::x25519_public(static_key(100)).value());
    EXPECT_EQ(p.responder.remote_static(), crypto::x25519_public(static_key(1)).value());

    auto ti = p.initiator.into_transport();
    auto tr = p.responder.into_transport();
    ASSERT_TRUE(ti && tr);
    const Bytes plain = {1, 2, 3, 4, 5};
    // Sealing adds a 16-byte tag: 5 bytes of text become 21.
    Bytes sealed(plain.size() + 16), opened(plain.size());
    // One side's send pairs with the other's receive. Both directions are tried, as Noise gives
    // each its own key.
    ASSERT_TRUE(ti->send.seal({}, plain, sealed));
    ASSERT_TRUE(tr->receive.open({}, sealed, opened));
    EXPECT_EQ(opened, plain);
    ASSERT_TRUE(tr->send.seal({}, plain, sealed));
    ASSERT_TRUE(ti->receive.open({}, sealed, opened));
  }
}

// The pre-shared key enters only with message 3: with a different key the responder fails there and
// nowhere earlier; a different prologue already breaks message 2.
TEST(NoiseHandshakeTest, mismatches_fail_where_the_pattern_says) {
  const Bytes prologue = {'p', 1};
  Pair wrong_psk = make_pair(kNoiseXXpsk3, static_key(7), static_key(8), prologue, prologue);
  EXPECT_EQ(run_handshake(wrong_psk), 3);
  // The prologue goes into the handshake hash, but message 1 of XX carries nothing encrypted and
  // so reads well on both sides. Message 2 brings the first authentication tag, and there the
  // differing hashes show.
  Pair wrong_prologue = make_pair(kNoiseXX, std::nullopt, std::nullopt, {'p', 1}, {'p', 3});
  EXPECT_EQ(run_handshake(wrong_prologue), 2);
}

TEST(NoiseHandshakeTest, refuses_bad_configurations) {
  EXPECT_FALSE(parse_noise_protocol("Noise_IK_25519_ChaChaPoly_BLAKE2s"));
  EXPECT_FALSE(NoiseHandshake::create({kNoiseXXpsk3, NoiseRole::Initiator, static_key(1), {}, std::nullopt}));
  EXPECT_FALSE(NoiseHandshake::create({kNoiseXX, NoiseRole::Initiator, static_key(1), {}, static_key(2)}));
  auto hs = NoiseHandshake::create({kNoiseXX, NoiseRole::Initiator, static_key(1), {}, std::nullopt});
  ASSERT_TRUE(hs);
  std::array<std::uint8_t, 1024> buf{};
  EXPECT_FALSE(hs->read_message(buf, buf));  // the initiator writes first
  EXPECT_FALSE(hs->into_transport());
  std::array<std::uint8_t, 16> small{};
  // An X25519 public key takes 32 bytes and the buffer has 16.
  EXPECT_FALSE(hs->write_message({}, small));  // no room for the ephemeral key
}

TEST(NoiseCipherStateTest, spent_nonce_and_failed_open_leave_the_counter) {
  CipherState cs(static_key(3));
  const Bytes plain = {9};
  Bytes sealed(17), opened(1);
  // Jumps to the last usable nonce, 2^64 - 2. One seal succeeds there and moves the counter to the
  // spent value.
  cs.set_nonce(CipherState::kSpentNonce - 1);
  EXPECT_TRUE(cs.seal({}, plain, sealed));
  EXPECT_EQ(cs.nonce(), CipherState::kSpentNonce);
  EXPECT_FALSE(cs.seal({}, plain, sealed));  // 2^64 - 1 is never used

  CipherState rx(static_key(3));
  rx.set_nonce(CipherState::kSpentNonce - 1);
  Bytes tampered = sealed;
  tampered[0] ^= 1;
  EXPECT_FALSE(rx.open({}, tampered, opened));
  EXPECT_EQ(rx.nonce(), CipherState::kSpentNonce - 1);
  // Opens only because the failed attempt left the counter at the nonce used for sealing. It also
  // needs the refused seal above to have left the first ciphertext in place. This success spends
  // the last nonce, so the repeat is refused.
  EXPECT_TRUE(rx.open({}, sealed, opened));
  EXPECT_FALSE(rx.open({}, sealed, opened));
  EXPECT_FALSE(CipherState().seal({}, plain, sealed));  // no key
}

}  // namespace

namespace {

// RFC 5869 appendix A, cases 1 and 3 (the first 32 bytes of each output), and the two steps apart.
TEST(HkdfTest, matches_rfc_5869) {
  const auto bytes = [](std::initializer_list<int> v) {
    std::vector<std::uint8_t> out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
  };
  const std::vector<std::uint8_t> ikm(22, 0x0b);
  const auto salt = bytes({0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c});
  const auto info = bytes({0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9});
  const auto okm1 = bytes({0x3c, 0xb2, 0x5f, 0x25, 0xfa, 0xac, 0xd5, 0x7a, 0x90, 0x43, 0x4f, 0x64, 0xd0, 0x36, 0x2f, 0x2a,
                           0x2d, 0x2d, 0x0a, 0x90, 0xcf, 0x1a, 0x5a, 0x4c, 0x5d, 0xb0, 0x2d, 0x56, 0xec, 0xc4, 0xc5, 0xbf});
  const auto prk1 = bytes({0x07, 0x77, 0x09, 0x36, 0x2c, 0x2e, 0x32, 0xdf, 0x0d, 0xdc, 0x3f, 0x0d, 0xc4, 0x7b, 0xba, 0x63,
                           0x90, 0xb6, 0xc7, 0x3b, 0xb5, 0x0f, 0x9c, 0x31, 0x22, 0xec, 0x84, 0x4a, 0xd7, 0xc2, 0xb3, 0xe5});
  const auto okm3 = bytes({0x8d, 0xa4, 0xe7, 0x75, 0xa5, 0x63, 0xc1, 0x8f, 0x71, 0x5f, 0x80, 0x2a, 0x06, 0x3c, 0x5a, 0x31,
                           0xb8, 0xa1, 0x1f, 0x5c, 0x5e, 0xe1, 0x87, 0x9e, 0xc3, 0x45, 0x4e, 0x5f, 0x3c, 0x73, 0x8d, 0x2d});
  const auto as_vector = [](const Key32& k) { return std::vector<std::uint8_t>(k.begin(), k.end()); };
  EXPECT_EQ(as_vector(crypto::hkdf_sha256(salt, ikm, info)), okm1);
  // The input is passed in two pieces, 10 and 12 bytes, and must give the same key as the 22 bytes
  // in one piece.
  const Key32 prk = crypto::hkdf_extract_sha256(salt, {std::span(ikm).first(10), std::span(ikm).subspan(10)});
  EXPECT_EQ(as_vector(prk), prk1);
  EXPECT_EQ(as_vector(crypto::hkdf_expand_sha256(prk, {std::span(info).first(3), std::span(info).subspan(3)})), okm1);
  EXPECT_EQ(as_vector(crypto::hkdf_sha256({}, ikm, {})), okm3);
}

}  // namespace
