#include "stream_host/state/pairing_crypto.hpp"

#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>

#include "core/hex.hpp"
#include "core/openssl_handles.hpp"

namespace quorblend::host {
namespace {

void append_u32_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::optional<std::vector<std::uint8_t>> sign_sha256(EVP_PKEY* key, std::span<const std::uint8_t> data) {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1) return std::nullopt;
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) return std::nullopt;
  std::size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) return std::nullopt;
  std::vector<std::uint8_t> sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) return std::nullopt;
  sig.resize(len);
  return sig;
}

bool verify_sha256(EVP_PKEY* key, std::span<const std::uint8_t> data, std::span<const std::uint8_t> sig) {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1) return false;
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

}  // namespace

std::uint16_t pair_error_status(PairError error) {
  switch (error) {
    case PairError::IncorrectPin:
    case PairError::ClientSignatureFailed: return 401;
    default: return 400;
  }
}

std::string_view pair_error_text(PairError error) {
  switch (error) {
    case PairError::InvalidRequest: return "Invalid pairing request";
    case PairError::InvalidClientCertificate: return "Invalid client certificate";
    case PairError::UnexpectedPhase: return "Unexpected pairing phase";
    case PairError::IncorrectPin: return "Incorrect PIN";
    case PairError::ClientSignatureFailed: return "Client signature verification failed";
  }
  return "Invalid pairing request";
}

Block16 pair_key(std::span<const std::uint8_t, 16> salt, std::string_view pin) {
  std::vector<std::uint8_t> input(salt.begin(), salt.end());
  input.insert(input.end(), pin.begin(), pin.end());
  std::array<std::uint8_t, 32> digest{};
  SHA256(input.data(), input.size(), digest.data());
  Block16 key{};
  std::copy_n(digest.begin(), 16, key.begin());
  return key;
}

std::vector<std::uint8_t> aes128_ecb(const Block16& key, std::span<const std::uint8_t> input, AesDirection direction) {
  std::vector<std::uint8_t> data(input.begin(), input.end());
  data.resize((data.size() + 15) / 16 * 16, 0);
  if (data.empty()) return data;
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::vector<std::uint8_t> out(data.size() + 16);
  int len = 0;
  // AES-128-ECB on whole blocks cannot fail once the context exists; a failure here means OpenSSL
  // itself is unusable, and the empty output then fails the caller's length checks.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr,
                        direction == AesDirection::Encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) != 1) {
    return {};
  }
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::array<std::uint8_t, 32> sha256_of_parts(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                             std::span<const std::uint8_t> c) {
  std::array<std::uint8_t, 32> digest{};
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  // SHA-256 over memory only fails when OpenSSL cannot allocate; the zero digest then matches no
  // client's hash.
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx.get(), b.data(), b.size()) == 1 &&
      EVP_DigestUpdate(ctx.get(), c.data(), c.size()) == 1) {
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  }
  return digest;
}

PairingSession new_pairing_session(std::string uniqueid, std::string device_name, PemCertificate client_cert,
                                   const Block16& key) {
  PairingSession session;
  session.uniqueid = std::move(uniqueid);
  session.device_name = std::move(device_name);
  session.client_cert = std::move(client_cert);
  session.key = key;
  // Drawn in this order: the secret, then the challenge. A generator without entropy would leave
  // them zero; OpenSSL seeds from the OS and does not fail on the platforms the host runs on.
  RAND_bytes(session.server_secret.data(), static_cast<int>(session.server_secret.size()));
  RAND_bytes(session.server_challenge.data(), static_cast<int>(session.server_challenge.size()));
  return session;
}

std::expected<PhaseReply, PairError> answer_client_challenge(PairingSession& session,
                                                             std::span<const std::uint8_t> host_cert_signature,
                                                             std::string_view clientchallenge_hex) {
  if (session.phase != 0) return std::unexpected(PairError::UnexpectedPhase);
  auto value = hex_to_bytes(clientchallenge_hex);
  if (!value || value->size() < 16) return std::unexpected(PairError::InvalidRequest);
  const std::vector<std::uint8_t> plain = aes128_ecb(session.key, *value, AesDirection::Decrypt);
  if (plain.size() < 16) return std::unexpected(PairError::InvalidRequest);
  const auto hash = sha256_of_parts(std::span(plain).first(16), host_cert_signature, session.server_secret);
  std::vector<std::uint8_t> response(hash.begin(), hash.end());
  response.insert(response.end(), session.server_challenge.begin(), session.server_challenge.end());
  const std::vector<std::uint8_t> encrypted = aes128_ecb(session.key, response, AesDirection::Encrypt);
  session.phase = 1;
  return PhaseReply{"challengeresponse", encode_hex_upper(encrypted)};
}

std::expected<PhaseReply, PairError> answer_server_challenge_resp(PairingSession& session, EVP_PKEY* signing_key,
                                                                  std::string_view serverchallengeresp_hex) {
  if (session.phase != 1) return std::unexpected(PairError::UnexpectedPhase);
  auto value = hex_to_bytes(serverchallengeresp_hex);
  if (!value || value->size() < 32) return std::unexpected(PairError::InvalidRequest);
  const std::vector<std::uint8_t> plain = aes128_ecb(session.key, *value, AesDirection::Decrypt);
  if (plain.size() < 32) return std::unexpected(PairError::InvalidRequest);
  auto signature = sign_sha256(signing_key, session.server_secret);
  // Signing with a well-formed 2048-bit key cannot fail; if OpenSSL does, the client gets the
  // generic refusal and starts over.
  if (!signature) return std::unexpected(PairError::InvalidRequest);
  session.client_hash.assign(plain.begin(), plain.begin() + 32);
  std::vector<std::uint8_t> secret(session.server_secret.begin(), session.server_secret.end());
  secret.insert(secret.end(), signature->begin(), signature->end());
  session.phase = 2;
  return PhaseReply{"pairingsecret", encode_hex_upper(secret)};
}

std::expected<PhaseReply, PairError> check_client_pairing_secret(PairingSession& session,
                                                                 std::string_view clientpairingsecret_hex) {
  if (session.phase != 2) return std::unexpected(PairError::UnexpectedPhase);
  auto value = hex_to_bytes(clientpairingsecret_hex);
  if (!value || value->size() <= 16) return std::unexpected(PairError::InvalidRequest);
  const std::span<const std::uint8_t> client_secret = std::span(*value).first(16);
  const std::span<const std::uint8_t> signature = std::span(*value).subspan(16);
  const auto expected =
      sha256_of_parts(session.server_challenge, session.client_cert.signature, client_secret);
  if (session.client_hash.size() != expected.size() ||
      CRYPTO_memcmp(session.client_hash.data(), expected.data(), expected.size()) != 0) {
    return std::unexpected(PairError::IncorrectPin);
  }
  const unsigned char* p = session.client_cert.public_key_info.data();
  EvpPkeyPtr client_key(d2i_PUBKEY(nullptr, &p, static_cast<long>(session.client_cert.public_key_info.size())));
  if (!client_key || EVP_PKEY_get_base_id(client_key.get()) != EVP_PKEY_RSA ||
      !verify_sha256(client_key.get(), client_secret, signature)) {
    return std::unexpected(PairError::ClientSignatureFailed);
  }
  session.phase = 3;
  return PhaseReply{std::nullopt, {}};
}

std::string comparison_code_from_digest(std::span<const std::uint8_t, 32> digest) {
  const std::uint32_t n = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                          (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(n % 1000000U));
  return buf;
}

std::string comparison_code(std::span<const std::uint8_t> host_cert_der, std::span<const std::uint8_t> client_cert_der,
                            std::string_view salt_text) {
  std::vector<std::uint8_t> input(kComparisonCodeLabel.begin(), kComparisonCodeLabel.end());
  append_u32_be(input, static_cast<std::uint32_t>(host_cert_der.size()));
  input.insert(input.end(), host_cert_der.begin(), host_cert_der.end());
  append_u32_be(input, static_cast<std::uint32_t>(client_cert_der.size()));
  input.insert(input.end(), client_cert_der.begin(), client_cert_der.end());
  append_u32_be(input, static_cast<std::uint32_t>(salt_text.size()));
  input.insert(input.end(), salt_text.begin(), salt_text.end());
  std::array<std::uint8_t, 32> digest{};
  SHA256(input.data(), input.size(), digest.data());
  return comparison_code_from_digest(digest);
}

}  // namespace quorblend::host
