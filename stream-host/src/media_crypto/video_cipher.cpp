/*
 * Encrypts video datagrams with AES-128-GCM. open_video_cipher loads the key once into an OpenSSL
 * context; each seal then sets only a fresh nonce, encrypts the slot in place and puts the tag in
 * front of the text. All ciphers share one random prefix and one counter, so two ciphers with the
 * same key still get different nonces. A context changes with each seal, so one cipher must not be
 * used by two threads at once.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "openssl_ptr.hpp"
#include "stream_host/byte_order.hpp"
#include "stream_host/media_crypto.hpp"

namespace quorblend::host {
namespace {

std::atomic<std::uint64_t> g_nonce_counter{0};

struct NoncePrefix {
  std::once_flag once;
  std::array<std::uint8_t, 4> bytes{};
  bool ok = false;
};

// The prefix is drawn once per process. A failure is remembered too: ok stays false and each later
// seal returns Setup.
NoncePrefix& nonce_prefix() {
  static NoncePrefix prefix;
  std::call_once(prefix.once, [] { prefix.ok = RAND_bytes(prefix.bytes.data(), 4) == 1; });
  return prefix;
}

}  // namespace

std::string_view to_text(MediaCryptoError) { return kSealFailureText; }

struct VideoCipher::Impl {
  detail::CipherCtxPtr ctx;
};

VideoCipher::VideoCipher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoCipher::VideoCipher(VideoCipher&&) noexcept = default;
VideoCipher& VideoCipher::operator=(VideoCipher&&) noexcept = default;
// Defined here because unique_ptr needs the complete Impl to destroy it. A moved-from cipher has
// no Impl and must not seal.
VideoCipher::~VideoCipher() = default;

std::expected<VideoCipher, MediaCryptoError> open_video_cipher(std::span<const std::uint8_t, 16> key) {
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr) != 1) {
    return std::unexpected(MediaCryptoError::Setup);
  }
  return VideoCipher(std::make_unique<VideoCipher::Impl>(VideoCipher::Impl{std::move(ctx)}));
}

std::expected<void, MediaCryptoError> VideoCipher::seal_in_place(std::uint32_t frame_index,
                                                                 std::span<std::uint8_t> slot) {
  // The first test keeps the subtraction from wrapping; the second keeps the length within the int
  // that OpenSSL takes. A slot with no text after the prefix is accepted.
  if (slot.size() < kSealPrefixBytes || slot.size() - kSealPrefixBytes > 0x7FFFFFFF) {
    return std::unexpected(MediaCryptoError::Seal);
  }
  const NoncePrefix& prefix = nonce_prefix();
  if (!prefix.ok) return std::unexpected(MediaCryptoError::Setup);
  // Relaxed order is enough, as only distinct values matter. The value is spent even if sealing
  // fails afterwards, so no nonce is reused.
  const std::uint64_t counter = g_nonce_counter.fetch_add(1, std::memory_order_relaxed);
  std::memcpy(slot.data(), prefix.bytes.data(), 4);
  put_le64(slot, 4, counter);
  // Bytes 0 to 11 are the nonce, the default GCM length; the frame index at 12 to 15 travels in
  // clear beside it, and the tag fills 16 to 31.
  put_le32(slot, 12, frame_index);

  EVP_CIPHER_CTX* ctx = impl_->ctx.get();
  std::uint8_t* text = slot.data() + kSealPrefixBytes;
  const int n = static_cast<int>(slot.size() - kSealPrefixBytes);
  int out = 0, tail = 0;
  // Only the nonce changes: the key schedule set up by open_video_cipher stays.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, slot.data()) != 1 ||
      EVP_EncryptUpdate(ctx, text, &out, text, n) != 1 || EVP_EncryptFinal_ex(ctx, text + out, &tail) != 1 ||
      out + tail != n || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, slot.data() + 16) != 1) {
    return std::unexpected(MediaCryptoError::Seal);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, MediaCryptoError> seal_video_datagram(
    VideoCipher& cipher, std::uint32_t frame_index, std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > 0x7FFFFFFF) return std::unexpected(MediaCryptoError::Seal);
  std::vector<std::uint8_t> sealed(plaintext.size() + kSealPrefixBytes);
  // Leaves the front free for seal_in_place to write nonce, frame index and tag.
  std::copy(plaintext.begin(), plaintext.end(), sealed.begin() + kSealPrefixBytes);
  if (auto done = cipher.seal_in_place(frame_index, sealed); !done) return std::unexpected(done.error());
  return sealed;
}

std::uint64_t peek_video_nonce_counter() { return g_nonce_counter.load(std::memory_order_relaxed); }

}  // namespace quorblend::host
