#pragma once
// AES-128-GCM sealing of video datagrams. The cipher is keyed once per pipeline run with the session key
// and then only gets a new nonce per datagram, so sealing allocates nothing and never expands the key
// again. Nonces are a 4-byte prefix drawn once per process from the system's secure generator followed
// by a process-wide 64-bit counter: no two datagrams of the process, in any session, share a nonce.
//
// Sealed layout: nonce (12) · frame index, u32 little-endian (4) · GCM tag (16) · ciphertext of the whole
// plain datagram (its 32-byte video header and payload).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace quorblend::host {

enum class MediaCryptoError {
  Setup,  // the cipher or the nonce prefix could not be set up
  Seal,   // sealing failed
};

// Both cases end the pipeline run with this text (sealing cannot fail at these sizes; if it does, it is a
// programming error, not a network condition).
inline constexpr std::string_view kSealFailureText = "AES-GCM no falla con estos tamaños";
std::string_view to_text(MediaCryptoError error);

inline constexpr std::size_t kSealPrefixBytes = 32;

class VideoCipher;
namespace detail {
// What seals: intel-ipsec-mb (the default), OpenSSL's provider called directly, or OpenSSL's EVP layer.
// Each falls back to the next when it cannot be set up; all give the same bytes.
enum class SealPath { Library, Provider, Evp };
std::expected<VideoCipher, MediaCryptoError> open_video_cipher_with(std::span<const std::uint8_t, 16> key,
                                                                    SealPath path);
SealPath seal_path(const VideoCipher& cipher);
}  // namespace detail

class VideoCipher {
 public:
  VideoCipher(VideoCipher&&) noexcept;
  VideoCipher& operator=(VideoCipher&&) noexcept;
  ~VideoCipher();

  // Seals the plain datagram that fills slot[32..] in place and writes nonce, frame index and tag into
  // slot[0..32). The slot is the sealed datagram afterwards.
  std::expected<void, MediaCryptoError> seal_in_place(std::uint32_t frame_index, std::span<std::uint8_t> slot);
  // The same with the nonce counter given: one of the run taken with reserve_video_nonces, each used
  // once. Lets several ciphers seal one frame's datagrams at once and still number them in send order.
  std::expected<void, MediaCryptoError> seal_in_place(std::uint32_t frame_index, std::span<std::uint8_t> slot,
                                                      std::uint64_t nonce_counter);

 private:
  friend std::expected<VideoCipher, MediaCryptoError> detail::open_video_cipher_with(
      std::span<const std::uint8_t, 16> key, detail::SealPath path);
  friend detail::SealPath detail::seal_path(const VideoCipher&);
  struct Impl;
  explicit VideoCipher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

std::expected<VideoCipher, MediaCryptoError> open_video_cipher(std::span<const std::uint8_t, 16> key);

// A new buffer of plaintext.size() + 32 bytes holding the sealed datagram.
std::expected<std::vector<std::uint8_t>, MediaCryptoError> seal_video_datagram(VideoCipher& cipher,
                                                                             std::uint32_t frame_index,
                                                                             std::span<const std::uint8_t> plaintext);

// Takes `count` consecutive nonce counters of the process at once and gives back the first: a frame's
// datagrams seal with first + their send position, whichever thread seals them.
std::uint64_t reserve_video_nonces(std::uint64_t count);

// The counter value the next sealed datagram of the process will take (tests and diagnostics).
std::uint64_t peek_video_nonce_counter();

}  // namespace quorblend::host
