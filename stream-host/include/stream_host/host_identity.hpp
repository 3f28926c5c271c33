#pragma once
// The host's identity as the rest of the host reads it: its RSA key, its self-signed certificate and
// its unique id. It is built once per host start and never changed.

#include <memory>
#include <openssl/types.h>
#include <string>

#include "platform/error.hpp"

namespace quorblend::host {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const;
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

struct HostIdentity {
  EvpPkeyPtr signing_key;  // the key of key_pem, for RSASSA-PKCS1-v1_5 with SHA-256
  std::string key_pem;     // PKCS#8 PEM, as generated or read back
  std::string cert_pem;    // the certificate PEM, as generated or read back
  platform::Bytes cert_der;              // DER of the first certificate of cert_pem
  platform::Bytes cert_signature;        // the certificate's signatureValue bits
  platform::Bytes cert_public_key_info;  // DER of its subjectPublicKeyInfo
  std::string unique_id;
};

}  // namespace quorblend::host
