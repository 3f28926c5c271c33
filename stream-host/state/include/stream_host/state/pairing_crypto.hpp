#pragma once
// The computations of the GameStream PIN pairing: the pair key from the salt and the PIN, the three
// phase operations and the six-digit code that replaces a typed PIN for the product's own phone app.
// SHA-256, AES-128 in ECB mode and RSASSA-PKCS1-v1_5 with SHA-256 throughout.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stream_host/state/host_identity.hpp"

namespace quorblend::host {

enum class PairError {
  InvalidRequest,            // 400 "Invalid pairing request"
  InvalidClientCertificate,  // 400 "Invalid client certificate"
  UnexpectedPhase,           // 400 "Unexpected pairing phase"
  IncorrectPin,              // 401 "Incorrect PIN"
  ClientSignatureFailed,     // 401 "Client signature verification failed"
};

std::uint16_t pair_error_status(PairError error);
std::string_view pair_error_text(PairError error);

using Block16 = std::array<std::uint8_t, 16>;

// One client's exchange, from getservercert to clientpairingsecret.
struct PairingSession {
  std::string uniqueid;
  std::string device_name;
  PemCertificate client_cert;
  std::vector<std::uint8_t> client_hash;  // empty, or 32 bytes after serverchallengeresp
  Block16 key{};
  Block16 server_secret{};
  Block16 server_challenge{};
  std::uint8_t phase = 0;  // 0 after getservercert; 1, 2, 3 after each phase
};

// The success of a phase: the reply element (if any) and its upper-case hex value.
struct PhaseReply {
  std::optional<std::string_view> element;
  std::string value;
};

// The first 16 bytes of SHA-256(salt + PIN bytes).
Block16 pair_key(std::span<const std::uint8_t, 16> salt, std::string_view pin);

enum class AesDirection { Encrypt, Decrypt };

// Each 16-byte block on its own under AES-128, the input zero-extended to a multiple of 16; the
// output keeps the appended zeros.
std::vector<std::uint8_t> aes128_ecb(const Block16& key, std::span<const std::uint8_t> input, AesDirection direction);

std::array<std::uint8_t, 32> sha256_of_parts(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                             std::span<const std::uint8_t> c);

// A session for a new exchange, its server secret and challenge drawn from the secure generator.
PairingSession new_pairing_session(std::string uniqueid, std::string device_name, PemCertificate client_cert,
                                   const Block16& key);

std::expected<PhaseReply, PairError> answer_client_challenge(PairingSession& session,
                                                             std::span<const std::uint8_t> host_cert_signature,
                                                             std::string_view clientchallenge_hex);
std::expected<PhaseReply, PairError> answer_server_challenge_resp(PairingSession& session, EVP_PKEY* signing_key,
                                                                  std::string_view serverchallengeresp_hex);
std::expected<PhaseReply, PairError> check_client_pairing_secret(PairingSession& session,
                                                                 std::string_view clientpairingsecret_hex);

// The label at the head of the comparison digest. The phone app hashes the same 20 bytes.
inline constexpr std::string_view kComparisonCodeLabel = "quorblend-compare-v1";

// Six decimal digits both ends compute from the two certificates and the salt text as sent.
std::string comparison_code(std::span<const std::uint8_t> host_cert_der, std::span<const std::uint8_t> client_cert_der,
                            std::string_view salt_text);

// The code from a digest's first four bytes (big-endian) modulo 1000000, with leading zeros.
std::string comparison_code_from_digest(std::span<const std::uint8_t, 32> digest);

}  // namespace quorblend::host
