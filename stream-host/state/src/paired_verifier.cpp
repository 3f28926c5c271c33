#include "stream_host/state/paired_verifier.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>


#include "debug_text.hpp"
#include "core/hex.hpp"
#include "stream_host/state/host_shared.hpp"

namespace quorblend::host {
namespace {

struct SchemeName {
  std::uint16_t code;
  const char* name;
};
constexpr SchemeName kSchemeNames[] = {
    {0x0503, "ecdsa_secp384r1_sha384"}, {0x0403, "ecdsa_secp256r1_sha256"}, {0x0807, "ed25519"},
    {0x0806, "rsa_pss_rsae_sha512"},    {0x0805, "rsa_pss_rsae_sha384"},    {0x0804, "rsa_pss_rsae_sha256"},
    {0x0601, "rsa_pkcs1_sha512"},       {0x0501, "rsa_pkcs1_sha384"},       {0x0401, "rsa_pkcs1_sha256"},
};

const char* scheme_name(std::uint16_t code) {
  for (const auto& s : kSchemeNames) {
    if (s.code == code) return s.name;
  }
  return nullptr;
}

}  // namespace

SignatureAlgorithms default_signature_algorithms() {
  SignatureAlgorithms algs;
  for (const auto& s : kSchemeNames) algs.schemes.push_back(s.code);
  return algs;
}

PairedVerifier::PairedVerifier(std::shared_ptr<HostShared> shared, SignatureAlgorithms algs)
    : shared_(std::move(shared)), algs_(std::move(algs)) {}

bool PairedVerifier::check_client_certificate(std::span<const std::uint8_t> cert_der) const {
  if (is_paired_certificate(*shared_, cert_der)) return true;
  host_event::CertRejected refused;
  refused.presented_fingerprint = short_fingerprint(cert_der);
  {
    auto clients = shared_->paired_clients.lock();
    if (!clients.poisoned()) {
      for (const auto& [id, client] : clients->by_unique_id) {
        if (const auto der = hex_to_bytes(client.cert_der_hex)) refused.stored_fingerprints.push_back(short_fingerprint(*der));
      }
    }
  }
  post_host_event(*shared_, std::move(refused));
  return false;
}

std::string debug_text(const PairedVerifier& verifier, bool pretty) {
  std::string algs = "[";
  for (std::size_t i = 0; i < verifier.algs().schemes.size(); ++i) {
    if (i) algs += ", ";
    const char* name = scheme_name(verifier.algs().schemes[i]);
    algs += name ? name : std::to_string(verifier.algs().schemes[i]);
  }
  algs += "]";
  return debug::Record("PairedVerifier", pretty)
      .field("shared", debug_text(*verifier.shared(), pretty))
      .field("algs", algs)
      .finish();
}

}  // namespace quorblend::host
