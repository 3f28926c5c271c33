/*
 * Makes a TLS server context accept just those clients whose certificate is paired.
 * install_paired_verifier stores a shared reference to the verifier in the SSL_CTX and registers
 * check_certificate, which OpenSSL calls during the handshake. That callback converts the
 * certificate to DER and asks PairedVerifier, which looks it up in the shared host state and posts
 * an event on refusal. The signature schemes the client may use come from the same verifier.
 */
#include "stream_host/paired_verifier.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>


#include "debug_text.hpp"
#include "stream_host/hex.hpp"
#include "stream_host/host_shared.hpp"

namespace quorblend::host {
namespace {

struct SchemeName {
  std::uint16_t code;
  const char* name;
};
// default_signature_algorithms copies the codes in this order and openssl_list keeps it, so the
// order here is the order of preference.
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

// The context's reference to its verifier lives in the context's extra data, freed with it.
void free_verifier_ref(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  // The unique_ptr takes over the heap-allocated shared_ptr and deletes it on leaving, which gives
  // up the context's share of the verifier. A null pointer is harmless.
  std::unique_ptr<std::shared_ptr<const PairedVerifier>> owned(static_cast<std::shared_ptr<const PairedVerifier>*>(ptr));
}

int verifier_index() {
  // The static makes registration happen once per process, even with several threads; contexts
  // share the index. A negative value means registration failed.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_verifier_ref);
  return index;
}

std::string openssl_error_text() {
  std::string out;
  // Empties the calling thread's OpenSSL error queue, so errors left there earlier appear in the
  // text too, joined by "; ".
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("error desconocido de OpenSSL") : out;
}

// The whole certificate check of the handshake: OpenSSL builds no chain and checks no dates here.
int check_certificate(X509_STORE_CTX* store, void* arg) {
  const auto* verifier = static_cast<const PairedVerifier*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (!cert || !verifier) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  // With a null pointer passed in, i2d_X509 allocates the buffer itself, and it must be released
  // with OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  const bool accepted = verifier->check_client_certificate(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  if (accepted) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

std::string SignatureAlgorithms::openssl_list() const {
  std::string out;
  for (const std::uint16_t code : schemes) {
    const char* name = scheme_name(code);
    // Codes without an entry in kSchemeNames are left out of the colon-separated list.
    if (!name) continue;
    if (!out.empty()) out.push_back(':');
    out += name;
  }
  return out;
}

SignatureAlgorithms default_signature_algorithms() {
  SignatureAlgorithms algs;
  for (const auto& s : kSchemeNames) algs.schemes.push_back(s.code);
  return algs;
}

std::string to_text(const VerifierError& error) {
  return error.detail.empty() ? std::string("host.error.tls") : "host.error.tls: " + error.detail;
}

PairedVerifier::PairedVerifier(std::shared_ptr<HostShared> shared, SignatureAlgorithms algs)
    : shared_(std::move(shared)), algs_(std::move(algs)) {}

bool PairedVerifier::check_client_certificate(std::span<const std::uint8_t> cert_der) const {
  if (is_paired_certificate(*shared_, cert_der)) return true;
  host_event::CertRejected refused;
  refused.presented_fingerprint = short_fingerprint(cert_der);
  {
    // The block limits the lock to collecting fingerprints, so it is released before the event is
    // posted. If the lock is poisoned, the event goes out with no stored fingerprints, and the
    // client is refused all the same.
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
    // A scheme without a name is shown as its decimal code.
    algs += name ? name : std::to_string(verifier.algs().schemes[i]);
  }
  algs += "]";
  return debug::Record("PairedVerifier", pretty)
      .field("shared", debug_text(*verifier.shared(), pretty))
      .field("algs", algs)
      .finish();
}

std::expected<void, VerifierError> install_paired_verifier(SSL_CTX* ctx, std::shared_ptr<const PairedVerifier> verifier) {
  if (!ctx || !verifier) return std::unexpected(VerifierError{VerifierErrorKind::Install, "sin contexto TLS o sin verificador"});
  const int index = verifier_index();
  if (index < 0) return std::unexpected(VerifierError{VerifierErrorKind::Install, openssl_error_text()});
  // Done before the verifier is replaced, so a failure here leaves the one already installed in
  // place.
  if (SSL_CTX_set1_client_sigalgs_list(ctx, verifier->algs().openssl_list().c_str()) != 1) {
    return std::unexpected(VerifierError{VerifierErrorKind::Install, openssl_error_text()});
  }
  using Ref = std::shared_ptr<const PairedVerifier>;
  auto ref = std::make_unique<Ref>(std::move(verifier));
  // SSL_CTX_set_ex_data does not free the value it replaces, so the old reference is taken over
  // here. It is deleted on return, after the callback has been pointed at the new verifier.
  std::unique_ptr<Ref> previous(static_cast<Ref*>(SSL_CTX_get_ex_data(ctx, index)));
  if (SSL_CTX_set_ex_data(ctx, index, ref.get()) != 1) {
    (void)previous.release();  // still installed
    return std::unexpected(VerifierError{VerifierErrorKind::Install, openssl_error_text()});
  }
  // From here the context owns the reference, and the raw pointer stays valid until the context is
  // freed or another verifier is installed.
  const PairedVerifier* installed = ref.release()->get();
  // A resumed session skips the certificate check, and an unpaired client must be refused at its
  // very next handshake.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // Without the second flag a client that sends no certificate would complete the handshake, as
  // there would be nothing to check.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, check_certificate, const_cast<PairedVerifier*>(installed));
  // With an empty list the server names no issuers in its request, so clients can offer
  // self-signed certificates.
  SSL_CTX_set_client_CA_list(ctx, sk_X509_NAME_new_null());
  return {};
}

}  // namespace quorblend::host
