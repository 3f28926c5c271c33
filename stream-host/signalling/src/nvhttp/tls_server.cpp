/*
 * Turns a PEM certificate and key into a TLS server context that admits a client by its own
 * certificate alone. build_tls_config decodes both, loads them and installs verify_callback, which
 * during a handshake hands the client's certificate bytes to the check the caller supplied. The
 * first step that fails ends the build with an error text, so a caller gets a fully configured
 * object or none.
 */
#include "stream_host/signalling/tls_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <vector>

#include "stream_host/state/pem.hpp"
#include "core/openssl_handles.hpp"

namespace quorblend::host {
namespace {

// Reports the oldest queued error and empties the queue, so that leftovers cannot be blamed on a
// later call; the fallback serves when nothing was queued.
std::string last_openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Clears the decoded key on every way out of build_tls_config; OPENSSL_cleanse is not optimised
// away as a plain memset may be.
struct Wiped {
  std::vector<std::uint8_t> bytes;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

}  // namespace

TlsServerConfig::TlsServerConfig(ClientCertificateCheck check)
    : context_(boost::asio::ssl::context::tls_server), check_(std::move(check)) {}

int TlsServerConfig::verify_callback(X509_STORE_CTX* store, void* arg) {
  auto* self = static_cast<TlsServerConfig*>(arg);
  // Pinning by the stored DER replaces chain building: issuer, dates and key usage play no part, but
  // the handshake signature that proves the client holds the key is still checked by OpenSSL.
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) return 0;
  const int len = i2d_X509(leaf, nullptr);
  if (len <= 0) return 0;
  std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
  // i2d_X509 advances the pointer it writes through, so it gets a copy of der.data().
  unsigned char* p = der.data();
  i2d_X509(leaf, &p);
  // With no check set, every certificate is refused.
  if (self->check_ && self->check_(der)) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

std::expected<std::shared_ptr<TlsServerConfig>, std::string> build_tls_config(std::string_view cert_pem,
                                                                                std::string_view key_pem,
                                                                                ClientCertificateCheck check) {
  ERR_clear_error();
  std::vector<std::uint8_t> cert_der;
  for (const pem::Section& section : pem::sections(cert_pem)) {
    // Only the first certificate is loaded; further ones in the text are ignored.
    if (section.label != "CERTIFICATE") continue;
    auto der = pem::decode_base64(section.base64);
    if (!der || der->empty()) return std::unexpected(std::string("cert pem"));
    cert_der = std::move(*der);
    break;
  }
  if (cert_der.empty()) return std::unexpected(std::string("cert pem"));

  Wiped key_der;
  bool key_found = false;
  for (const pem::Section& section : pem::sections(key_pem)) {
    if (section.label != "RSA PRIVATE KEY" && section.label != "PRIVATE KEY" && section.label != "EC PRIVATE KEY") {
      continue;
    }
    auto der = pem::decode_base64(section.base64);
    if (!der || der->empty()) return std::unexpected(std::string("key pem"));
    key_der.bytes = std::move(*der);
    key_found = true;
    break;
  }
  if (!key_found) return std::unexpected(std::string("key pem"));
  const unsigned char* kp = key_der.bytes.data();
  EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(key_der.bytes.size())));
  if (!key) return std::unexpected(std::string("key pem"));

  auto config = std::make_shared<TlsServerConfig>(std::move(check));
  SSL_CTX* ctx = config->context().native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(last_openssl_error("tls versions"));
  }
  if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(cert_der.size()), cert_der.data()) != 1) {
    return std::unexpected(last_openssl_error("cert"));
  }
  // The certificate must be loaded by now, since the check compares the two. The context keeps its
  // own reference to the key.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(last_openssl_error("key does not match the certificate"));
  }
  // Without the second flag, a client that sends no certificate would finish the handshake without
  // verify_callback running.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // The raw pointer keeps nothing alive: the config must outlast every handshake on this context.
  SSL_CTX_set_cert_verify_callback(ctx, &TlsServerConfig::verify_callback, config.get());
  if (SSL_CTX_set1_client_sigalgs_list(ctx, kClientSignatureSchemes) != 1) {
    return std::unexpected(last_openssl_error("client signature schemes"));
  }
  // Every connection carries one request, so resumption saves nothing, and a resumed session would
  // skip the paired-store check of the certificate.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // SSL_OP_NO_TICKET alone still lets TLS 1.3 send stateful tickets; zero stops those as well.
  SSL_CTX_set_num_tickets(ctx, 0);
  return config;
}

}  // namespace quorblend::host
