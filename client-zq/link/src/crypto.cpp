/*
 * Wraps OpenSSL 3 calls behind fixed-size keys and spans, so that callers handle no OpenSSL errors
 * or parameter lists. The digest, MAC and KDF objects are fetched on first use and shared from
 * then on, while the contexts made from them last for one call. Failures take three routes:
 * hashing, HMAC and HKDF throw, random bytes and X25519 hand back an error text, and the
 * ChaCha20-Poly1305 functions give false. The cipher functions work on a context the caller owns,
 * which has to be keyed once before messages are sealed or opened with it.
 */
#include "crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>
#include <stdexcept>

namespace quorblend::zq::link::crypto {
namespace {

// unique_ptr skips its deleter for a null pointer, so a failed fetch or allocation needs no
// special handling in the deleters here.
struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// Fetched once: fetching by name walks the provider tables every time.
const EVP_MD* blake2s_md() {
  // Initialising a function-local static is thread-safe, so concurrent first calls fetch once. A
  // null result is kept as well, which is why callers test the pointer every time.
  static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr));
  return md.get();
}

EVP_MAC* hmac_mac() {
  static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return mac.get();
}

// Only a missing algorithm in the OpenSSL build (a broken installation) makes these fail; there is no
// sensible way on without them, and no secret is involved in the message.
[[noreturn]] void missing(const char* what) {
  throw std::runtime_error(std::string("OpenSSL no ofrece ") + what);
}

// The parts are fed in order with nothing between them, so {"ab", "c"} and {"a", "bc"} give the
// same result. A caller for whom the split matters has to encode the lengths itself.
Key32 hmac(const char* digest, std::span<const std::uint8_t> key, Parts parts) {
  EVP_MAC* mac = hmac_mac();
  if (mac == nullptr) missing("HMAC");
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) missing("HMAC");
  // A length of 0 makes OpenSSL measure the digest name itself, so the name must be
  // NUL-terminated.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end(),
  };
  // OpenSSL refuses a null key pointer even for an empty key; HMAC pads the key with zeros anyway.
  static const std::uint8_t kEmpty[1] = {0};
  const std::uint8_t* key_ptr = key.empty() ? kEmpty : key.data();
  if (EVP_MAC_init(ctx.get(), key_ptr, key.size(), params) != 1) missing(digest);
  for (auto part : parts) {
    if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) missing(digest);
  }
  Key32 out{};
  std::size_t len = 0;
  // The result must fill Key32 exactly. Both digests used here give 32 bytes; one of another size
  // would end in the exception, not in a cut or padded key.
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) missing(digest);
  return out;
}

EVP_KDF* hkdf_kdf() {
  static const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  return kdf.get();
}

// The parts one after the other, in a buffer the caller wipes.
std::vector<std::uint8_t> joined(Parts parts) {
  std::vector<std::uint8_t> out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One HKDF run of OpenSSL's with the digest, in the given mode (extract and expand, extract only,
// expand only), filling `out` whole.
void hkdf_into(const char* digest, int mode, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> key,
               std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  EVP_KDF* kdf = hkdf_kdf();
  if (kdf == nullptr) missing("HKDF");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) missing("HKDF");
  // OpenSSL wants a pointer even for an empty key; an empty salt is HKDF's default (zeros) anyway.
  static std::uint8_t kEmpty[1] = {0};
  std::uint8_t* key_ptr = key.empty() ? kEmpty : const_cast<std::uint8_t*>(key.data());
  // Six slots are the most that can be used: digest, mode, key, salt, info and the end marker.
  // Another parameter needs a larger array.
  OSSL_PARAM params[6];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0);
  *p++ = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key_ptr, key.size());
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  }
  *p = OSSL_PARAM_construct_end();
  // The size of `out` decides how much is derived. Expansion stops at 255 digest blocks, 8160
  // bytes for a 32-byte digest, and extract-only demands exactly one digest length, which Key32
  // meets.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) missing("HKDF");
}

Key32 hkdf(int mode, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> key,
           std::span<const std::uint8_t> info) {
  Key32 out{};
  hkdf_into("SHA256", mode, salt, key, info, out);
  return out;
}

Pkey private_key_of(const Key32& private_key) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
}

std::string openssl_reason(const char* what) {
  // Takes the oldest error queued for this thread and drops the rest, so that leftovers of this
  // failure are not reported as the reason for a later one.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

bool chachapoly_nonce(EVP_CIPHER_CTX* ctx, std::uint64_t nonce, int encrypt) {
  std::uint8_t iv[12] = {};
  // Bytes 0 to 3 stay zero and the counter fills 4 to 11, lowest byte first: nonce 258 (0x0102)
  // gives iv[4] = 2, iv[5] = 1 and zeros after that.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  // No cipher and no key: the context keeps both and only the nonce (and the tag state) starts over.
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, encrypt) == 1;
}

}  // namespace

void wipe(std::span<std::uint8_t> secret) {
  // A plain memset on memory that is about to be released may be optimised away; OPENSSL_cleanse
  // is not.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return std::unexpected(openssl_reason("RAND_bytes"));
  }
  return {};
}

Key32 blake2s(Parts parts) {
  const EVP_MD* md = blake2s_md();
  if (md == nullptr) missing("BLAKE2S-256");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) missing("BLAKE2S-256");
  for (auto part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) missing("BLAKE2S-256");
  }
  Key32 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) missing("BLAKE2S-256");
  return out;
}

// This is the HMAC construction over BLAKE2s, as Noise requires, not the keyed mode built into
// BLAKE2s, which gives different results.
Key32 hmac_blake2s(std::span<const std::uint8_t> key, Parts parts) { return hmac("BLAKE2S-256", key, parts); }

Key32 hmac_sha256(std::span<const std::uint8_t> key, Parts parts) { return hmac("SHA256", key, parts); }

Key32 hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<const std::uint8_t> info) {
  return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, salt, ikm, info);
}

void hkdf_blake2s(const Key32& salt, std::span<const std::uint8_t> ikm, std::span<std::uint8_t> out) {
  // The outputs lie back to back: with 64 bytes, the first output is bytes 0 to 31 and the second
  // 32 to 63.
  hkdf_into("BLAKE2S-256", EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, salt, ikm, {}, out);
}

Key32 hkdf_extract_sha256(std::span<const std::uint8_t> salt, Parts ikm) {
  std::vector<std::uint8_t> key = joined(ikm);
  Key32 prk = hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, key, {});
  wipe(key);
  return prk;
}

// Takes the result of hkdf_extract_sha256 as its key, and no salt, since that went into the
// extract step. With the same inputs, the two steps together give what hkdf_sha256 gives in one.
Key32 hkdf_expand_sha256(const Key32& prk, Parts info) {
  const std::vector<std::uint8_t> text = joined(info);
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, text);
}

std::expected<Key32, std::string> x25519_public(const Key32& private_key) {
  Pkey key = private_key_of(private_key);
  if (!key) return std::unexpected(openssl_reason("X25519"));
  Key32 out{};
  // Goes in as the room available and comes back as the number of bytes written, hence the check
  // afterwards.
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::unexpected(openssl_reason("X25519"));
  }
  return out;
}

// Each side combines its own private key with the other's public key, and both arrive at the same
// 32 bytes.
std::expected<Key32, std::string> x25519(const Key32& private_key, const Key32& public_key) {
  Pkey ours = private_key_of(private_key);
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
  if (!ours || !theirs) return std::unexpected(openssl_reason("X25519"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
  Key32 out{};
  std::size_t len = out.size();
  // OpenSSL refuses a low-order peer point (an all-zero shared secret) here.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::unexpected(openssl_reason("X25519"));
  }
  return out;
}

std::expected<KeyPair, std::string> x25519_generate() {
  KeyPair pair;
  // Any 32 random bytes will do as a private key, because X25519 itself fixes the bits that need
  // set values when it uses them.
  if (auto random = random_bytes(pair.private_key); !random) return std::unexpected(random.error());
  auto pub = x25519_public(pair.private_key);
  if (!pub) {
    wipe(pair.private_key);
    return std::unexpected(pub.error());
  }
  pair.public_key = *pub;
  return pair;
}

// No nonce is set yet, and the encrypt direction is only a start: each seal or open sets both.
// Neither checks for reuse, so the caller must never seal two messages with the same nonce under
// one key.
bool chachapoly_set_key(EVP_CIPHER_CTX* ctx, const Key32& key) {
  return EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, 1) == 1;
}

bool chachapoly_seal(EVP_CIPHER_CTX* ctx, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                     std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) {
  // A 100-byte plaintext needs exactly 116 bytes of output. An empty one is allowed and yields the
  // tag alone.
  if (out.size() != plain.size() + 16 || !chachapoly_nonce(ctx, nonce, 1)) return false;
  int len = 0;
  // A null output pointer marks the bytes as associated data, authenticated but not encrypted.
  // They must go in before the message itself.
  if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (!plain.empty() &&
      EVP_CipherUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1) {
    return false;
  }
  // The cipher has no padding, so this writes nothing, but it completes the tag, which can only be
  // read afterwards.
  if (EVP_CipherFinal_ex(ctx, out.data() + plain.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()) == 1;
}

bool chachapoly_open(EVP_CIPHER_CTX* ctx, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                     std::span<const std::uint8_t> cipher, std::span<std::uint8_t> out) {
  // The minimum is tested first because cipher.size() - 16 would wrap around for a shorter input.
  // Exactly 16 bytes is a valid message with an empty plaintext.
  if (cipher.size() < 16 || out.size() != cipher.size() - 16 || !chachapoly_nonce(ctx, nonce, 0)) return false;
  const std::size_t body = cipher.size() - 16;
  int len = 0;
  if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  // This writes plaintext into `out` before the tag has been checked, so `out` must not be used
  // until the function returns true.
  if (body != 0 && EVP_CipherUpdate(ctx, out.data(), &len, cipher.data(), static_cast<int>(body)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(cipher.data() + body)) != 1) {
    return false;
  }
  std::uint8_t tail[16];
  // The tag is compared here. On a mismatch the plaintext already written is erased, so a forged
  // or damaged message leaves nothing in `out`.
  if (EVP_CipherFinal_ex(ctx, tail, &len) != 1) {
    wipe(out);
    return false;
  }
  return true;
}

}  // namespace quorblend::zq::link::crypto
