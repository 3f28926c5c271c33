#pragma once
// The host's identity, which GameStream clients pin when they pair: an RSA-2048 key, a self-signed
// certificate made with it and a unique id. Made once, kept in three files of the host data folder
// (the key sealed for the current user) and read back at every start.

#include <openssl/evp.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorblend::host {

enum class IdentityError {
  Generate,        // a key or certificate could not be made
  Unreadable,      // the key text is not a PKCS#8 RSA key, or the stored key cannot be unsealed
  Unwritable,      // a new identity could not be sealed or stored
  BadCertificate,  // the certificate text holds no readable certificate
};

// The UI message key: "identity.error.generate" and so on.
std::string_view identity_error_key(IdentityError error);

struct PemCertificate {
  std::vector<std::uint8_t> der;
  std::vector<std::uint8_t> signature;        // the bits of signatureValue
  std::vector<std::uint8_t> public_key_info;  // DER of subjectPublicKeyInfo
};

struct HostIdentity {
  std::shared_ptr<EVP_PKEY> signing_key;  // RSA, used for PKCS#1 v1.5 signatures with SHA-256
  std::string key_pem;                    // PKCS#8 PEM, lines end in LF
  std::string cert_pem;                   // lines end in CR LF when made here
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> cert_signature;
  std::vector<std::uint8_t> cert_public_key_info;
  std::string unique_id;
};

// A fresh key, certificate and unique id.
std::expected<HostIdentity, IdentityError> new_host_identity();

// Builds the identity from its texts; with no certificate text the self-signed certificate is made
// here. A given certificate is used unchanged (not compared with the key: see
// identity_key_matches_certificate).
std::expected<HostIdentity, IdentityError> host_identity_from_parts(std::string key_pem,
                                                                    std::optional<std::string> cert_pem,
                                                                    std::string unique_id);

// 16 random bytes as 36 characters: upper-case hex in groups of 8-4-4-4-12.
std::string new_host_unique_id();

// The first certificate section of a PEM text (lines end at CR or LF; other sections are skipped).
std::expected<PemCertificate, IdentityError> read_pem_certificate(std::span<const std::uint8_t> pem);
std::expected<PemCertificate, IdentityError> read_pem_certificate(std::string_view pem);

// The certificate carries the public half of the signing key.
bool identity_key_matches_certificate(const HostIdentity& identity);

// File names of the identity in the host data folder.
inline constexpr std::string_view kHostKeyFile = "host-key.sealed";
inline constexpr std::string_view kHostCertFile = "host-cert.pem";
inline constexpr std::string_view kHostIdFile = "host-id.txt";

struct LoadedIdentity {
  HostIdentity identity;
  bool created = false;  // the stored identity was missing or incomplete and a new one was written
};

// Loads the identity of the host data folder, or makes and stores a new one when one of the three
// files cannot be read or the stored key does not belong to the stored certificate. A stored key
// that cannot be unsealed, or a certificate that cannot be parsed, stops here with its error and the
// files are left as they are. Blocking (files and the platform's sealing); logs what it decided.
std::expected<LoadedIdentity, IdentityError> load_host_identity(const std::filesystem::path& host_dir);

}  // namespace quorblend::host
