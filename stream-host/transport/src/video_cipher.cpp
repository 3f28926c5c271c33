/*
 * Encrypts video datagrams in place with AES-128-GCM. Opening a cipher settles on one of three
 * implementations, trying the multi-buffer library, then the OpenSSL provider's own functions,
 * then EVP, and sets up the key once. Each seal then supplies a fresh nonce, writes it with the
 * frame index and tag in front of the text, and overwrites the text with ciphertext. The nonce
 * joins a random prefix drawn once per process to a counter that all ciphers share, so no two
 * reserved values coincide within a process.
 */
#include <intel-ipsec-mb.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>

#include "core/openssl_ptr.hpp"
#include "core/byte_order.hpp"
#include "stream_host/transport/media_crypto.hpp"

namespace quorblend::host {
namespace {

// GCM must not see the same nonce twice under one key. One counter for the whole process keeps
// this true even if two ciphers are opened with the same key.
std::atomic<std::uint64_t> g_nonce_counter{0};

struct NoncePrefix {
  std::once_flag once;
  std::array<std::uint8_t, 4> bytes{};
  bool ok = false;
};

// The prefix is drawn on first use and then stays fixed. A failed draw is remembered as well: ok
// stays false and later seals return Setup instead of using the zeroed bytes.
NoncePrefix& nonce_prefix() {
  static NoncePrefix prefix;
  std::call_once(prefix.once, [] { prefix.ok = RAND_bytes(prefix.bytes.data(), 4) == 1; });
  return prefix;
}

// The AES-128-GCM entry points of the provider that serves the cipher, called without the EVP layer:
// OpenSSL 3's EVP calls cost about 100 ns per datagram (a fifth of sealing 1 KB), the provider's own
// functions a few. Same provider, same implementation, same bytes; EVP stays the fallback.
struct ProviderGcm {
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* encrypt_init = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get_ctx_params = nullptr;
  void* provider_ctx = nullptr;
  // Held for the life of the process: it keeps the provider, and so these functions, loaded.
  EVP_CIPHER* cipher = nullptr;
};

// OpenSSL lists an algorithm's aliases in one string separated by colons. Whole names are
// compared, so wanted "B" is found in "A:B" but not in "A:BC". On the last name find gives npos,
// which min turns into the remaining length, and the view ends up empty.
bool names_include(const char* names, std::string_view wanted) {
  std::string_view all(names);
  while (!all.empty()) {
    const std::size_t end = std::min(all.find(':'), all.size());
    if (all.substr(0, end) == wanted) return true;
    all.remove_prefix(std::min(end + 1, all.size()));
  }
  return false;
}

// The search runs once, under the thread-safe initialisation of the static, and its outcome is
// kept for the process. A null result is kept too and sends open_video_cipher_with on to EVP.
const ProviderGcm* provider_gcm() {
  static const ProviderGcm* const gcm = []() -> const ProviderGcm* {
    static ProviderGcm found;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    if (cipher == nullptr) return nullptr;
    found.cipher = cipher;
    const OSSL_PROVIDER* provider = EVP_CIPHER_get0_provider(cipher);
    int no_cache = 0;
    const OSSL_ALGORITHM* algorithms =
        provider == nullptr ? nullptr : OSSL_PROVIDER_query_operation(provider, OSSL_OP_CIPHER, &no_cache);
    if (algorithms == nullptr) return nullptr;
    for (const OSSL_ALGORITHM* a = algorithms; a->algorithm_names != nullptr; ++a) {
      if (!names_include(a->algorithm_names, "AES-128-GCM")) continue;
      // The dispatch table ends with function id 0. Each OSSL_FUNC_ helper casts the entry's
      // generic pointer to the right signature, so an id must be paired with its own helper.
      for (const OSSL_DISPATCH* d = a->implementation; d->function_id != 0; ++d) {
        switch (d->function_id) {
          case OSSL_FUNC_CIPHER_NEWCTX: found.newctx = OSSL_FUNC_cipher_newctx(d); break;
          case OSSL_FUNC_CIPHER_FREECTX: found.freectx = OSSL_FUNC_cipher_freectx(d); break;
          case OSSL_FUNC_CIPHER_ENCRYPT_INIT: found.encrypt_init = OSSL_FUNC_cipher_encrypt_init(d); break;
          case OSSL_FUNC_CIPHER_UPDATE: found.update = OSSL_FUNC_cipher_update(d); break;
          case OSSL_FUNC_CIPHER_FINAL: found.final = OSSL_FUNC_cipher_final(d); break;
          case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: found.get_ctx_params = OSSL_FUNC_cipher_get_ctx_params(d); break;
          default: break;
        }
      }
      break;
    }
    found.provider_ctx = OSSL_PROVIDER_get0_provider_ctx(provider);
    // A partial set is of no use, because opening, sealing and freeing between them call all six
    // functions.
    if (found.newctx == nullptr || found.freectx == nullptr || found.encrypt_init == nullptr ||
        found.update == nullptr || found.final == nullptr || found.get_ctx_params == nullptr) {
      return nullptr;
    }
    return &found;
  }();
  return gcm;
}

// intel-ipsec-mb's single-buffer AES-GCM: one call per datagram (nonce, stitched AES-CTR and GHASH to the
// last byte, tag) that costs about what the same bytes cost inside one long message, where OpenSSL spends
// some 70 % more on a 1 KB datagram (parameter look-ups, the unstitched tail, tag read-back). Same
// algorithm, same bytes. The manager only holds the entry points picked for this CPU when it was set up:
// every cipher and thread shares it read-only.
IMB_MGR* gcm_library() {
  static IMB_MGR* const mgr = []() -> IMB_MGR* {
    IMB_MGR* m = alloc_mb_mgr(0);
    if (m == nullptr) return nullptr;
    init_mb_mgr_auto(m, nullptr);
    // A manager that reports an error or lacks either entry point is given back, and null makes
    // the opener try the provider next.
    if (imb_get_errno(m) != 0 || m->gcm128_enc == nullptr || m->gcm128_pre == nullptr) {
      free_mb_mgr(m);
      return nullptr;
    }
    return m;
  }();
  return mgr;
}

}  // namespace

std::string_view to_text(MediaCryptoError) { return kSealFailureText; }

struct VideoCipher::Impl {
  IMB_MGR* library = nullptr;
  alignas(64) gcm_key_data library_key;
  // Working state that a seal writes to, unlike the shared manager. One cipher must therefore not
  // seal on two threads at once.
  alignas(64) gcm_context_data library_ctx;
  const ProviderGcm* gcm = nullptr;
  void* gcm_ctx = nullptr;  // owned: freed with gcm->freectx
  detail::CipherCtxPtr evp;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    // The expanded key is wiped before the memory is released; OPENSSL_cleanse is used because a
    // plain memset on dying memory may be optimised away.
    OPENSSL_cleanse(&library_key, sizeof library_key);
    OPENSSL_cleanse(&library_ctx, sizeof library_ctx);
    if (gcm_ctx != nullptr) gcm->freectx(gcm_ctx);
  }
};

VideoCipher::VideoCipher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoCipher::VideoCipher(VideoCipher&&) noexcept = default;
VideoCipher& VideoCipher::operator=(VideoCipher&&) noexcept = default;
VideoCipher::~VideoCipher() = default;

namespace detail {

// The path names the first implementation to try, not the one that must result: Library may end at
// Provider or Evp, Provider may end at Evp, and Evp tries nothing else. seal_path tells which one
// was taken.
std::expected<VideoCipher, MediaCryptoError> open_video_cipher_with(std::span<const std::uint8_t, 16> key,
                                                                    SealPath path) {
  auto impl = std::make_unique<VideoCipher::Impl>();
  if (IMB_MGR* mgr = path == SealPath::Library ? gcm_library() : nullptr; mgr != nullptr) {
    // Expands the key and precomputes the hash tables, the costly part that later seals reuse.
    IMB_AES128_GCM_PRE(mgr, key.data(), &impl->library_key);
    impl->library = mgr;
    return VideoCipher(std::move(impl));
  }
  if (const ProviderGcm* gcm = path != SealPath::Evp ? provider_gcm() : nullptr; gcm != nullptr) {
    impl->gcm_ctx = gcm->newctx(gcm->provider_ctx);
    if (impl->gcm_ctx != nullptr) {
      // Set before encrypt_init can fail, because the destructor frees gcm_ctx through this
      // pointer.
      impl->gcm = gcm;
      // Key without nonce; the nonce follows with each seal. A failure here is reported as Setup,
      // whereas a null context above falls through to EVP.
      if (gcm->encrypt_init(impl->gcm_ctx, key.data(), key.size(), nullptr, 0, nullptr) != 1) {
        return std::unexpected(MediaCryptoError::Setup);
      }
      return VideoCipher(std::move(impl));
    }
  }
  impl->evp.reset(EVP_CIPHER_CTX_new());
  if (!impl->evp || EVP_EncryptInit_ex(impl->evp.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr) != 1) {
    return std::unexpected(MediaCryptoError::Setup);
  }
  return VideoCipher(std::move(impl));
}

SealPath seal_path(const VideoCipher& cipher) {
  if (cipher.impl_->library != nullptr) return SealPath::Library;
  return cipher.impl_->gcm != nullptr ? SealPath::Provider : SealPath::Evp;
}

}  // namespace detail

std::expected<VideoCipher, MediaCryptoError> open_video_cipher(std::span<const std::uint8_t, 16> key) {
  return detail::open_video_cipher_with(key, detail::SealPath::Library);
}

// Returns the first of count consecutive values, which then belong to the caller. With the counter
// at 10, a request for 4 returns 10 and covers 10 to 13, and the next caller starts at 14. Relaxed
// order is enough, as only the uniqueness of the values matters.
std::uint64_t reserve_video_nonces(std::uint64_t count) {
  return g_nonce_counter.fetch_add(count, std::memory_order_relaxed);
}

std::expected<void, MediaCryptoError> VideoCipher::seal_in_place(std::uint32_t frame_index,
                                                                 std::span<std::uint8_t> slot) {
  // Checked ahead of the reservation so that an unusable slot does not use up a counter value.
  if (slot.size() < kSealPrefixBytes || slot.size() - kSealPrefixBytes > 0x7FFFFFFF) {
    return std::unexpected(MediaCryptoError::Seal);
  }
  return seal_in_place(frame_index, slot, reserve_video_nonces(1));
}

// The caller supplies the counter here, and must take it from reserve_video_nonces and use it once
// only.
std::expected<void, MediaCryptoError> VideoCipher::seal_in_place(std::uint32_t frame_index,
                                                                 std::span<std::uint8_t> slot,
                                                                 std::uint64_t counter) {
  // Repeated because this overload can be called directly. The upper limit is the largest int,
  // which the EVP path needs for its length argument.
  if (slot.size() < kSealPrefixBytes || slot.size() - kSealPrefixBytes > 0x7FFFFFFF) {
    return std::unexpected(MediaCryptoError::Seal);
  }
  const NoncePrefix& prefix = nonce_prefix();
  if (!prefix.ok) return std::unexpected(MediaCryptoError::Setup);
  // Slot layout: bytes 0 to 3 prefix, 4 to 11 counter and 12 to 15 frame index, both
  // little-endian, 16 to 31 tag, then the text from kSealPrefixBytes on. The first 12 bytes double
  // as the GCM nonce, so they must be written before encryption starts.
  std::memcpy(slot.data(), prefix.bytes.data(), 4);
  put_le64(slot, 4, counter);
  put_le32(slot, 12, frame_index);

  std::uint8_t* nonce = slot.data();
  std::uint8_t* tag = slot.data() + 16;
  std::uint8_t* text = slot.data() + kSealPrefixBytes;
  const std::size_t n = slot.size() - kSealPrefixBytes;
  // Only the nonce changes per datagram: the key schedule set up when the cipher was opened stays.
  if (impl_->library != nullptr) {
    IMB_AES128_GCM_ENC(impl_->library, &impl_->library_key, &impl_->library_ctx, text, text, n, nonce, nullptr, 0,
                       tag, 16);
    return {};
  }
  if (impl_->gcm != nullptr) {
    const ProviderGcm& gcm = *impl_->gcm;
    std::size_t out = 0, tail = 0;
    // The parameter points into the slot, so get_ctx_params writes the tag straight to its place.
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, 16),
                            OSSL_PARAM_construct_end()};
    // A null key keeps the schedule from opening. GCM yields as many bytes as it takes in, so
    // update must return all n and final none; the tag can be read only after final.
    if (gcm.encrypt_init(impl_->gcm_ctx, nullptr, 0, nonce, 12, nullptr) != 1 ||
        gcm.update(impl_->gcm_ctx, text, &out, n, text, n) != 1 || out != n ||
        gcm.final(impl_->gcm_ctx, text + out, &tail, 0) != 1 || tail != 0 ||
        gcm.get_ctx_params(impl_->gcm_ctx, params) != 1) {
      return std::unexpected(MediaCryptoError::Seal);
    }
    return {};
  }
  EVP_CIPHER_CTX* ctx = impl_->evp.get();
  int out = 0, tail = 0;
  // Null cipher and key leave those from opening in force, and only the nonce is replaced. The
  // order init, update, final, tag is required here as well.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(ctx, text, &out, text, static_cast<int>(n)) != 1 ||
      EVP_EncryptFinal_ex(ctx, text + out, &tail) != 1 || static_cast<std::size_t>(out + tail) != n ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1) {
    return std::unexpected(MediaCryptoError::Seal);
  }
  return {};
}

// Copies the plaintext behind room for the prefix and seals the copy, so the caller's bytes stay
// as they were.
std::expected<std::vector<std::uint8_t>, MediaCryptoError> seal_video_datagram(
    VideoCipher& cipher, std::uint32_t frame_index, std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > 0x7FFFFFFF) return std::unexpected(MediaCryptoError::Seal);
  std::vector<std::uint8_t> sealed(plaintext.size() + kSealPrefixBytes);
  std::copy(plaintext.begin(), plaintext.end(), sealed.begin() + kSealPrefixBytes);
  if (auto done = cipher.seal_in_place(frame_index, sealed); !done) return std::unexpected(done.error());
  return sealed;
}

// Only looks: the value is not reserved, and another thread may take it right after.
std::uint64_t peek_video_nonce_counter() { return g_nonce_counter.load(std::memory_order_relaxed); }

}  // namespace quorblend::host
