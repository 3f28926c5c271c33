#pragma once
// What a pairing client does with its own key, written apart from the host's code so the tests check
// the host against an independent client.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <span>
#include <vector>

#include "core/openssl_handles.hpp"

namespace qbtest {

inline std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// An RSA/SHA-256 signature by `key`.
inline std::vector<std::uint8_t> sign(EVP_PKEY* key, std::span<const std::uint8_t> data) {
  quorblend::host::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key);
  std::size_t len = 0;
  EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size());
  std::vector<std::uint8_t> sig(len);
  EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size());
  sig.resize(len);
  return sig;
}

}  // namespace qbtest
