#pragma once
// The TLS server configuration of the HTTPS control service: TLS 1.2 and 1.3 with the library's
// default suites and groups, the host certificate alone as chain, and a client certificate that is
// both asked for and required. Which client certificates pass is not decided here but by the check
// the host hands in (the paired-client store). Built once per host start and shared, read only, by
// every HTTPS accept loop.

#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "stream_host/state/host_identity.hpp"

namespace quorblend::host {

// Decides one presented client certificate (its end-entity DER) during a handshake. Called on the
// connection's task, once per handshake; true admits it. Whatever the check posts (a refusal event)
// is its own business.
using ClientCertificateCheck = std::function<bool(std::span<const std::uint8_t> der)>;

class TlsServerConfig {
 public:
  explicit TlsServerConfig(ClientCertificateCheck check);
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;

  boost::asio::ssl::context& context() { return context_; }

 private:
  friend std::expected<std::shared_ptr<TlsServerConfig>, std::string> build_tls_config(
      std::string_view cert_pem, std::string_view key_pem, ClientCertificateCheck check);
  static int verify_callback(X509_STORE_CTX* store, void* arg);

  boost::asio::ssl::context context_;
  ClientCertificateCheck check_;
};

// The client signature schemes offered to clients, in their order (the TLS code points
// 0x0503 0x0403 0x0807 0x0806 0x0805 0x0804 0x0601 0x0501 0x0401).
inline constexpr const char* kClientSignatureSchemes =
    "ECDSA+SHA384:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
    "RSA+SHA512:RSA+SHA384:RSA+SHA256";

// The chain is the first certificate section of `cert_pem`; the key the first private-key section of
// `key_pem` (PKCS#1 RSA, PKCS#8 or SEC1 EC labels; other sections are skipped). The error text is
// "cert pem", "key pem" or the TLS library's refusal (for example a key that does not match the
// certificate); the host start reports it under "host.error.tls".
std::expected<std::shared_ptr<TlsServerConfig>, std::string> build_tls_config(std::string_view cert_pem,
                                                                                std::string_view key_pem,
                                                                                ClientCertificateCheck check);

inline std::expected<std::shared_ptr<TlsServerConfig>, std::string> build_tls_config(const HostIdentity& identity,
                                                                                       ClientCertificateCheck check) {
  return build_tls_config(identity.cert_pem, identity.key_pem, std::move(check));
}

inline constexpr std::string_view kTlsErrorKey = "host.error.tls";

}  // namespace quorblend::host
