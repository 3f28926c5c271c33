#pragma once
// The primitives of the link on OpenSSL 3: BLAKE2s and HMAC for Noise, HKDF-SHA-256 for the key
// derivations, X25519 and ChaCha20-Poly1305. Private to the link code.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include <openssl/evp.h>

#include "zq/link/wire.hpp"

namespace quorblend::zq::link::crypto {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

using Parts = std::initializer_list<std::span<const std::uint8_t>>;

// Overwrites a secret before its memory is given back.
void wipe(std::span<std::uint8_t> secret);

// Fills the buffer from the system's random source (OpenSSL's generator, seeded by the OS).
std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out);

Key32 blake2s(Parts parts);
Key32 hmac_blake2s(std::span<const std::uint8_t> key, Parts parts);
Key32 hmac_sha256(std::span<const std::uint8_t> key, Parts parts);

// RFC 5869 HKDF with SHA-256 and a 32-byte output (OpenSSL's HKDF), whole or one of its two steps; the
// parts of the input keying material and of the info are joined in order.
Key32 hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<const std::uint8_t> info);
Key32 hkdf_extract_sha256(std::span<const std::uint8_t> salt, Parts ikm);
// HKDF with BLAKE2s and no info, as the Noise framework uses it: `out` (two or three 32-byte outputs).
void hkdf_blake2s(const Key32& salt, std::span<const std::uint8_t> ikm, std::span<std::uint8_t> out);
Key32 hkdf_expand_sha256(const Key32& prk, Parts info);

std::expected<Key32, std::string> x25519_public(const Key32& private_key);
std::expected<Key32, std::string> x25519(const Key32& private_key, const Key32& public_key);

// A fresh X25519 key pair {private, public}.
struct KeyPair {
  Key32 private_key{};
  Key32 public_key{};
};
std::expected<KeyPair, std::string> x25519_generate();

// ChaCha20-Poly1305 with the Noise nonce layout (four zero bytes, then the 64-bit counter little-endian).
// The key goes into the context once; each message then sets only its nonce, so no message pays for
// fetching the cipher or expanding the key again. The context keeps the key until it is freed (OpenSSL
// wipes it then).
bool chachapoly_set_key(EVP_CIPHER_CTX* ctx, const Key32& key);
// `out` holds plain.size() + 16 bytes for sealing and cipher.size() - 16 for opening; `ctx` was keyed.
bool chachapoly_seal(EVP_CIPHER_CTX* ctx, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                     std::span<const std::uint8_t> plain, std::span<std::uint8_t> out);
bool chachapoly_open(EVP_CIPHER_CTX* ctx, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                     std::span<const std::uint8_t> cipher, std::span<std::uint8_t> out);

}  // namespace quorblend::zq::link::crypto
