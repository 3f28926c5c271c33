#pragma once
// The Noise Protocol Framework as the link uses it: the XX pattern, optionally with a pre-shared key at
// position 3, over X25519, ChaCha20-Poly1305 and BLAKE2s. Both roles are here: the PC is always the
// initiator, the responder serves the tests and the benchmarks.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zq/link/wire.hpp"

struct evp_cipher_ctx_st;

namespace quorblend::zq::link {

inline constexpr std::string_view kNoiseXX = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kNoiseXXpsk3 = "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::size_t kNoiseTagLen = 16;

// The framework's errors are descriptions; the handshake puts its own prefix before them.
template <class T>
using NoiseResult = std::expected<T, std::string>;

// One direction's cipher: a key and a 64-bit nonce counter. The counter value 2^64 - 1 is reserved, so
// a state that has reached it seals and opens nothing more.
class CipherState {
 public:
  static constexpr std::uint64_t kSpentNonce = ~std::uint64_t{0};

  CipherState();
  explicit CipherState(const Key32& key);
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;
  ~CipherState();

  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return nonce_; }
  // For tests that need a counter near its end.
  void set_nonce(std::uint64_t nonce) { nonce_ = nonce; }

  // out.size() must be plain.size() + 16. The nonce grows by one on success only.
  bool seal(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain, std::span<std::uint8_t> out);
  // out.size() must be cipher.size() - 16. A failure leaves the nonce where it was.
  bool open(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> cipher, std::span<std::uint8_t> out);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
};

// The two cipher states after the handshake, seen from one side.
struct NoiseTransport {
  CipherState send;
  CipherState receive;
};

enum class NoiseRole { Initiator, Responder };

struct NoiseConfig {
  std::string_view protocol_name;      // kNoiseXX or kNoiseXXpsk3
  NoiseRole role = NoiseRole::Initiator;
  Key32 local_static_private{};
  std::span<const std::uint8_t> prologue;
  std::optional<Key32> psk;            // required by kNoiseXXpsk3, refused by kNoiseXX
};

// Checks a protocol name; "params: " errors of the handshake come from here.
NoiseResult<bool> parse_noise_protocol(std::string_view protocol_name);  // true when it carries psk3

class NoiseHandshake {
 public:
  // "init: " errors of the handshake come from here (bad key, missing or unexpected psk).
  static NoiseResult<NoiseHandshake> create(const NoiseConfig& config);

  NoiseHandshake(NoiseHandshake&&) noexcept;
  NoiseHandshake& operator=(NoiseHandshake&&) noexcept;
  ~NoiseHandshake();

  // Writes the next handshake message with `payload` into `out`; gives its length.
  NoiseResult<std::size_t> write_message(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);
  // Reads the next handshake message, putting its payload into `payload_out`; gives the payload length.
  NoiseResult<std::size_t> read_message(std::span<const std::uint8_t> message, std::span<std::uint8_t> payload_out);

  // The peer's static key, once a message carrying it has been read.
  std::optional<Key32> remote_static() const;
  bool is_finished() const;
  Key32 handshake_hash() const;
  // Splits into the transport ciphers; "transport: " errors of the handshake come from here.
  NoiseResult<NoiseTransport> into_transport();

 private:
  struct State;
  explicit NoiseHandshake(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorblend::zq::link
