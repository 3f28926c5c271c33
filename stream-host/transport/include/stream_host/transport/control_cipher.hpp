#pragma once
// Sealing of control messages: AES-128-GCM with a 12-byte nonce (sequence LE, six zero bytes, two
// direction bytes), a 16-byte tag and no associated data. The same launch key serves both directions;
// the direction bytes keep the two nonce spaces apart. One cipher per launch key: its send sequence and
// replay window are never reset while the key stays the same, so no nonce is used twice.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

namespace quorblend::host {

using ControlKey = std::array<std::uint8_t, 16>;

inline constexpr std::uint16_t kSealedMarker = 0x0001;
inline constexpr std::size_t kSealedHeaderSize = 24;  // marker, length, sequence, tag

struct EvpCipherCtxDeleter {
  void operator()(void* ctx) const;
};
using EvpCipherCtxPtr = std::unique_ptr<void, EvpCipherCtxDeleter>;

enum class OpenError {
  Malformed,    // too short, or plain while the session is sealed
  BadTag,       // the tag does not verify
  Replayed,     // a sequence the window has seen or left behind
};

struct ControlCipher {
  ControlKey key{};
  std::uint32_t next_send_sequence = 0;
  std::uint32_t highest_received = 0;
  std::uint64_t seen_mask = 0;
  bool window_started = false;
  bool require_encryption = true;
  EvpCipherCtxPtr encrypt_ctx;
  EvpCipherCtxPtr decrypt_ctx;
};

// A cipher with the key set up; sequence 0, empty window.
ControlCipher make_control_cipher(const ControlKey& key);

std::array<std::uint8_t, 12> control_nonce(std::uint32_t sequence, bool from_host);

// The sealed packet of one control message; takes the next send sequence.
std::vector<std::uint8_t> seal_control_message(ControlCipher& cipher, std::span<const std::uint8_t> message);

// Seals as the client would (nonce "CC"); for the test peer and the benchmark.
std::vector<std::uint8_t> seal_as_client(ControlCipher& cipher, std::uint32_t sequence,
                                         std::span<const std::uint8_t> message);

// Opens a packet the host sealed, as the client does (nonce "HC"); for test peers. No replay window.
std::expected<std::vector<std::uint8_t>, OpenError> open_as_client(ControlCipher& cipher,
                                                                   std::span<const std::uint8_t> packet);

// The control message inside a packet the client sent. Without a cipher every packet is plain; with
// one, only a sealed packet whose tag verifies and whose sequence the replay window accepts.
std::expected<std::vector<std::uint8_t>, OpenError> open_control_packet(ControlCipher* cipher,
                                                                        std::span<const std::uint8_t> packet);

// Replay window alone (exposed for tests): true and recorded when the sequence is new.
bool replay_window_check(const ControlCipher& cipher, std::uint32_t sequence);
void replay_window_commit(ControlCipher& cipher, std::uint32_t sequence);

}  // namespace quorblend::host
