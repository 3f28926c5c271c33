#pragma once
// The HTTPS listener's client-certificate check: every client must present a certificate, and only
// the certificate of a paired client is accepted. No chain, validity period or issuer is checked;
// the certificate is pinned by its DER bytes, and the TLS library still checks the handshake
// signature, so the client proves it holds the certificate's key. A refused certificate is
// reported to the host's event loop with the fingerprints of every stored one.

#include <cstdint>
#include <expected>
#include <memory>
#include <openssl/types.h>
#include <span>
#include <string>
#include <vector>

namespace quorblend::host {

struct HostShared;

// The TLS signature schemes offered for the client's handshake signature, in order (RFC 8446 code
// points), and the TLS library's names for them.
struct SignatureAlgorithms {
  std::vector<std::uint16_t> schemes;
};
// ecdsa_secp384r1_sha384, ecdsa_secp256r1_sha256, ed25519, rsa_pss_rsae_sha512/384/256,
// rsa_pkcs1_sha512/384/256.
SignatureAlgorithms default_signature_algorithms();

class PairedVerifier {
 public:
  PairedVerifier(std::shared_ptr<HostShared> shared, SignatureAlgorithms algs);

  // The decision on an end-entity certificate: true for a stored one; else posts the refusal event
  // and gives false.
  bool check_client_certificate(std::span<const std::uint8_t> cert_der) const;

  const std::shared_ptr<HostShared>& shared() const { return shared_; }
  const SignatureAlgorithms& algs() const { return algs_; }

 private:
  std::shared_ptr<HostShared> shared_;
  SignatureAlgorithms algs_;
};

// "PairedVerifier { shared: HostShared { config: .., .. }, algs: [..] }"
std::string debug_text(const PairedVerifier& verifier, bool pretty = false);

}  // namespace quorblend::host
