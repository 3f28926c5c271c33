#pragma once
// Owners of the OpenSSL objects the media ciphers keep for a whole stream.

#include <openssl/evp.h>

#include <memory>

namespace quorblend::host::detail {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace quorblend::host::detail
