/*
 * Plays both ends of the pairing exchange in memory: the tests act as the client, encrypting,
 * hashing and signing with the helpers, while the host's phase functions advance one
 * PairingSession. The fixture holds identities shared by its tests and draws a fresh salt for a
 * session, from which a test derives the client's key with a PIN of its choice. The phases run in
 * order: client challenge, server challenge response, then client secret, where the PIN and the
 * client's signature are judged. The plain tests ahead of them pin down the cipher, the key
 * derivation and the comparison code.
 */
#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "core/hex.hpp"
#include "core/openssl_handles.hpp"
#include "stream_host/state/pairing_crypto.hpp"
#include "support/client_signing.hpp"

namespace quorblend::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

using qbtest::random_bytes;
using qbtest::sign;

bool verify(std::span<const std::uint8_t> spki, std::span<const std::uint8_t> data, std::span<const std::uint8_t> sig) {
  // d2i_PUBKEY moves the pointer it is given past the bytes it read, so it works on a local copy.
  const unsigned char* p = spki.data();
  EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
  // A mismatch gives 0 and other errors can give a negative value, which a plain truth test would
  // take for success.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

// Hashes the parts as one run of bytes without lengths or separators, so their order matters but
// the split between them does not.
Bytes sha256(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes all;
  for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
  Bytes d(32);
  SHA256(all.data(), all.size(), d.data());
  return d;
}

// One host identity and one client identity for every test of this file; making RSA keys is slow.
class Pairing : public ::testing::Test {
 protected:
  // The third identity belongs to neither side of a session; its key makes a well-formed signature
  // that must not match the client's certificate.
  static void SetUpTestSuite() {
    host_ = new HostIdentity(*new_host_identity());
    client_ = new HostIdentity(*new_host_identity());
    other_ = new HostIdentity(*new_host_identity());
  }
  static void TearDownTestSuite() {
    delete host_;
    delete client_;
    delete other_;
  }

  // Keeps the salt in salt_ so that the test can derive the client's key from it; another call
  // replaces it. The session gets the certificate data of client_, so passing the last phase takes
  // client_->cert_signature in the hash and client_'s key for the signature.
  PairingSession session_for(std::string_view server_pin) {
    salt_ = random_bytes(16);
    const Block16 key = pair_key(std::span<const std::uint8_t, 16>(salt_.data(), 16), server_pin);
    PemCertificate cert{client_->cert_der, client_->cert_signature, client_->cert_public_key_info};
    return new_pairing_session("client-1", "Phone", cert, key);
  }

  static HostIdentity* host_;
  static HostIdentity* client_;
  static HostIdentity* other_;
  Bytes salt_;
};
HostIdentity* Pairing::host_ = nullptr;
HostIdentity* Pairing::client_ = nullptr;
HostIdentity* Pairing::other_ = nullptr;

TEST(PairingCrypto, aes128_ecb_zero_extends_and_keeps_the_zeros) {
  Block16 key;
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  // The FIPS-197 example block.
  const Bytes plain = *hex_to_bytes("00112233445566778899aabbccddeeff");
  EXPECT_EQ(encode_hex_upper(aes128_ecb(key, plain, AesDirection::Encrypt)), "69C4E0D86A7B0430D8CDB78070B4C55A");
  // Whole blocks get no padding block: 48 bytes stay 48, and an empty input stays empty.
  EXPECT_EQ(aes128_ecb(key, Bytes(48, 7), AesDirection::Encrypt).size(), 48u);
  EXPECT_TRUE(aes128_ecb(key, {}, AesDirection::Encrypt).empty());
  const Bytes twenty = random_bytes(20);
  const Bytes sealed = aes128_ecb(key, twenty, AesDirection::Encrypt);
  ASSERT_EQ(sealed.size(), 32u);
  // 20 bytes need two blocks, so 12 zero bytes fill the second. Decryption returns all 32, because
  // nothing in the ciphertext records the original length.
  Bytes expected = twenty;
  expected.resize(32, 0);
  EXPECT_EQ(aes128_ecb(key, sealed, AesDirection::Decrypt), expected);
}

TEST(PairingCrypto, pair_key_is_the_head_of_sha256_of_salt_and_pin) {
  const Bytes salt = random_bytes(16);
  const Block16 key = pair_key(std::span<const std::uint8_t, 16>(salt.data(), 16), "1234");
  const std::string pin = "1234";
  // The salt comes first, then the PIN's characters without a terminator; the key is the first 16
  // of the digest's 32 bytes.
  const Bytes digest = sha256({salt, std::span(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size())});
  EXPECT_TRUE(std::equal(key.begin(), key.end(), digest.begin()));
}

TEST(PairingCrypto, comparison_code_keeps_leading_zeros) {
  // The first four digest bytes form a big-endian number, and its remainder by 1,000,000 is the
  // code: 00 00 27 0F is 9999, padded to six digits.
  std::array<std::uint8_t, 32> digest{};
  digest[2] = 0x27;
  digest[3] = 0x0F;  // 9999
  EXPECT_EQ(comparison_code_from_digest(digest), "009999");
  // FF FF FF FF is 4294967295, whose last six digits are 967295.
  digest.fill(0xFF);
  EXPECT_EQ(comparison_code_from_digest(digest), "967295");
  EXPECT_EQ(kComparisonCodeLabel.size(), 20u);
  // Both calls join to the bytes 1, 2, 3, so a digest over the bare concatenation would give the
  // same code twice.
  const std::string a = comparison_code(std::vector<std::uint8_t>{1, 2}, std::vector<std::uint8_t>{3}, "AB");
  EXPECT_EQ(a.size(), 6u);
  EXPECT_NE(a, comparison_code(std::vector<std::uint8_t>{1}, std::vector<std::uint8_t>{2, 3}, "AB"))
      << "lengths are part of the digest";
}

// A client following the GameStream steps with its own key against the host's phase operations.
TEST_F(Pairing, a_client_with_the_right_pin_completes_every_phase) {
  PairingSession s = session_for("4321");
  const Block16 client_key = pair_key(std::span<const std::uint8_t, 16>(salt_.data(), 16), "4321");

  const Bytes challenge = random_bytes(16);
  auto r1 = answer_client_challenge(s, host_->cert_signature,
                                    encode_hex_upper(aes128_ecb(client_key, challenge, AesDirection::Encrypt)));
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->element, "challengeresponse");
  // 48 bytes as hex: the 32-byte server hash, then the 16-byte server challenge.
  ASSERT_EQ(r1->value.size(), 96u);
  const Bytes response = aes128_ecb(client_key, *hex_to_bytes(r1->value), AesDirection::Decrypt);
  const Bytes server_hash(response.begin(), response.begin() + 32);
  const Bytes server_challenge(response.begin() + 32, response.end());

  const Bytes client_secret = random_bytes(16);
  // The client commits to a secret that it reveals in the last phase, so the host can check this
  // hash only then.
  const Bytes client_hash = sha256({server_challenge, client_->cert_signature, client_secret});
  auto r2 = answer_server_challenge_resp(s, host_->signing_key.get(),
                                         encode_hex_upper(aes128_ecb(client_key, client_hash, AesDirection::Encrypt)));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->element, "pairingsecret");
  // 272 bytes as hex: a 16-byte secret and a 256-byte signature, the size a 2048-bit RSA key
  // gives.
  ASSERT_EQ(r2->value.size(), 544u);
  const Bytes pairing_secret = *hex_to_bytes(r2->value);
  const Bytes server_secret(pairing_secret.begin(), pairing_secret.begin() + 16);
  const Bytes server_sig(pairing_secret.begin() + 16, pairing_secret.end());
  EXPECT_TRUE(verify(host_->cert_public_key_info, server_secret, server_sig));
  // The secret revealed now must reproduce the hash from the host's first answer, which ties both
  // answers to this challenge and certificate.
  EXPECT_EQ(sha256({challenge, host_->cert_signature, server_secret}), server_hash);

  // The final message is the secret followed by its signature, sent as hex without AES.
  Bytes secret = client_secret;
  const Bytes sig = sign(client_->signing_key.get(), client_secret);
  secret.insert(secret.end(), sig.begin(), sig.end());
  auto r3 = check_client_pairing_secret(s, encode_hex_upper(secret));
  ASSERT_TRUE(r3);
  EXPECT_FALSE(r3->element);
  EXPECT_EQ(s.phase, 3);
}

// ECB decryption under a wrong key yields other bytes rather than an error, so the first two
// phases succeed and the mismatch surfaces when the hash is compared.
TEST_F(Pairing, wrong_pin_shows_only_at_the_client_secret) {
  PairingSession s = session_for("1111");
  const Block16 client_key = pair_key(std::span<const std::uint8_t, 16>(salt_.data(), 16), "2222");
  ASSERT_TRUE(answer_client_challenge(s, host_->cert_signature,
                                      encode_hex_upper(aes128_ecb(client_key, random_bytes(16), AesDirection::Encrypt))));
  ASSERT_TRUE(answer_server_challenge_resp(s, host_->signing_key.get(),
                                           encode_hex_upper(aes128_ecb(client_key, random_bytes(32), AesDirection::Encrypt))));
  Bytes secret = random_bytes(16);
  // The signature is good, so the refusal comes from the hash alone.
  const Bytes sig = sign(client_->signing_key.get(), secret);
  secret.insert(secret.end(), sig.begin(), sig.end());
  auto r = check_client_pairing_secret(s, encode_hex_upper(secret));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PairError::IncorrectPin);
  EXPECT_EQ(pair_error_status(r.error()), 401);
  EXPECT_EQ(pair_error_text(r.error()), "Incorrect PIN");
  EXPECT_EQ(s.phase, 2) << "a failing phase leaves the phase as it was";
}

TEST_F(Pairing, a_signature_by_another_key_fails_the_signature_check) {
  PairingSession s = session_for("0000");
  // Taking the session's own key equals knowing the PIN. With a matching client hash as well, the
  // foreign signature is what is left to fail.
  const Block16 key = s.key;
  auto r1 = answer_client_challenge(s, host_->cert_signature,
                                    encode_hex_upper(aes128_ecb(key, random_bytes(16), AesDirection::Encrypt)));
  ASSERT_TRUE(r1);
  const Bytes response = aes128_ecb(key, *hex_to_bytes(r1->value), AesDirection::Decrypt);
  const Bytes server_challenge(response.begin() + 32, response.end());
  const Bytes client_secret = random_bytes(16);
  const Bytes client_hash = sha256({server_challenge, client_->cert_signature, client_secret});
  ASSERT_TRUE(answer_server_challenge_resp(s, host_->signing_key.get(),
                                           encode_hex_upper(aes128_ecb(key, client_hash, AesDirection::Encrypt))));
  Bytes secret = client_secret;
  const Bytes sig = sign(other_->signing_key.get(), client_secret);
  secret.insert(secret.end(), sig.begin(), sig.end());
  auto r = check_client_pairing_secret(s, encode_hex_upper(secret));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PairError::ClientSignatureFailed);
}

TEST_F(Pairing, phase_order_and_lengths) {
  PairingSession s = session_for("5555");
  const auto hex_of = [](std::size_t n) { return encode_hex_upper(Bytes(n, 0xAB)); };

  // 40 bytes would pass the length test, so this error is about the phase.
  auto early = check_client_pairing_secret(s, hex_of(40));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), PairError::UnexpectedPhase);
  // Too few bytes, an odd digit count, and 32 characters of which two are not hex digits. The
  // accepted call after the loop shows that these failures leave the session usable.
  for (const std::string& bad : {hex_of(15), std::string("ABC"), std::string("ZZ") + hex_of(15)}) {
    auto r = answer_client_challenge(s, host_->cert_signature, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), PairError::InvalidRequest) << bad;
  }
  ASSERT_TRUE(answer_client_challenge(s, host_->cert_signature, hex_of(32))) << "only the first block counts";
  auto short_resp = answer_server_challenge_resp(s, host_->signing_key.get(), hex_of(31));
  ASSERT_FALSE(short_resp);
  EXPECT_EQ(short_resp.error(), PairError::InvalidRequest);
  ASSERT_TRUE(answer_server_challenge_resp(s, host_->signing_key.get(), hex_of(32)));
  // The accepted call moved the session on, so the same message is now out of order.
  auto again = answer_server_challenge_resp(s, host_->signing_key.get(), hex_of(32));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), PairError::UnexpectedPhase);
  // 16 bytes are a secret with no signature after it.
  auto sixteen = check_client_pairing_secret(s, hex_of(16));
  ASSERT_FALSE(sixteen);
  EXPECT_EQ(sixteen.error(), PairError::InvalidRequest);
  // One signature byte is enough to reach the hash comparison, whose error is reported ahead of
  // the bad signature.
  auto seventeen = check_client_pairing_secret(s, hex_of(17));
  ASSERT_FALSE(seventeen);
  EXPECT_EQ(seventeen.error(), PairError::IncorrectPin) << "17 bytes pass the length test";
}

}  // namespace
}  // namespace quorblend::host
