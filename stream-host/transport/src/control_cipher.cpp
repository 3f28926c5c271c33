/*
 * Seals and opens control messages with AES-128-GCM, keeping one encrypting and one decrypting
 * OpenSSL context alive for each ControlCipher. Sending takes the next sequence number, builds a
 * nonce from it and the direction, and writes header, tag and ciphertext into one buffer.
 * Receiving checks the shape, then the tag, and only then the replay window, which is a 64-bit
 * mask hanging off the highest sequence accepted so far. The contexts, the send counter and the
 * window are changed without a lock, so calls on one cipher must not overlap.
 */
#include "stream_host/transport/control_cipher.hpp"

#include <cstdlib>

#include <openssl/evp.h>

#include "core/wire.hpp"

namespace quorblend::host {

// The context is held as a void pointer, so it has to be cast back to its OpenSSL type before it
// is freed.
void EvpCipherCtxDeleter::operator()(void* ctx) const { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx)); }

namespace {

EVP_CIPHER_CTX* ctx_of(const EvpCipherCtxPtr& p) { return static_cast<EVP_CIPHER_CTX*>(p.get()); }

[[noreturn]] void gcm_fault() {
  // Nothing the peer sends can reach this: it means OpenSSL itself broke.
  std::abort();
}

// Sets cipher and key once, with no nonce yet; seal and decrypt later supply just the nonce, which
// spares a key setup for each message. GCM's default nonce length is 12 bytes, the size
// control_nonce returns, so no length has to be set.
EvpCipherCtxPtr new_ctx(const ControlKey& key, bool encrypt) {
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) gcm_fault();
  auto* c = ctx_of(ctx);
  const int ok = encrypt ? EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), nullptr)
                         : EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  if (ok != 1) gcm_fault();
  return ctx;
}

// Layout of the result: marker at 0, length at 2, sequence at 4, tag at 8 to 23, ciphertext from
// kSealedHeaderSize. A sequence must not come twice for the same key and direction, because GCM
// loses its protection when a nonce repeats.
std::vector<std::uint8_t> seal(ControlCipher& cipher, std::uint32_t sequence, bool from_host,
                               std::span<const std::uint8_t> message) {
  const auto nonce = control_nonce(sequence, from_host);
  std::vector<std::uint8_t> out;
  out.reserve(kSealedHeaderSize + message.size());
  wire::put_le16(out, kSealedMarker);
  // The length counts what follows this field: 4 bytes of sequence, 16 of tag, then the message. A
  // 10-byte message gives 30.
  wire::put_le16(out, static_cast<std::uint16_t>(20 + message.size()));
  wire::put_le32(out, sequence);
  // Opens the room for tag and ciphertext before any pointer into the buffer is taken, since
  // growing it later could move the storage.
  out.resize(kSealedHeaderSize + message.size());
  auto* c = ctx_of(cipher.encrypt_ctx);
  int len = 0;
  // "AES-GCM no falla con estos tamaños": a failure here is an internal fault, not a peer's doing.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) gcm_fault();
  if (EVP_EncryptUpdate(c, out.data() + kSealedHeaderSize, &len, message.data(), static_cast<int>(message.size())) !=
      1)
    gcm_fault();
  // GCM adds no bytes here, but this call completes the tag, so the tag can be read only after it.
  if (EVP_EncryptFinal_ex(c, out.data() + kSealedHeaderSize + len, &len) != 1) gcm_fault();
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 8) != 1) gcm_fault();
  return out;
}

}  // namespace

ControlCipher make_control_cipher(const ControlKey& key) {
  ControlCipher cipher;
  cipher.key = key;
  cipher.encrypt_ctx = new_ctx(key, true);
  cipher.decrypt_ctx = new_ctx(key, false);
  return cipher;
}

// The sequence goes in little-endian, and byte 10 tells the two directions apart. Host and client
// share one key and may both use sequence 7, and that byte keeps their nonces different.
std::array<std::uint8_t, 12> control_nonce(std::uint32_t sequence, bool from_host) {
  std::array<std::uint8_t, 12> n{};
  n[0] = static_cast<std::uint8_t>(sequence);
  n[1] = static_cast<std::uint8_t>(sequence >> 8);
  n[2] = static_cast<std::uint8_t>(sequence >> 16);
  n[3] = static_cast<std::uint8_t>(sequence >> 24);
  n[10] = from_host ? 'H' : 'C';
  n[11] = 'C';
  return n;
}

std::vector<std::uint8_t> seal_control_message(ControlCipher& cipher, std::span<const std::uint8_t> message) {
  // The number is used up before sealing starts, so each call gets a new one.
  const std::uint32_t sequence = cipher.next_send_sequence++;
  return seal(cipher, sequence, true, message);
}

// The caller picks the sequence here, and next_send_sequence stays untouched.
std::vector<std::uint8_t> seal_as_client(ControlCipher& cipher, std::uint32_t sequence,
                                         std::span<const std::uint8_t> message) {
  return seal(cipher, sequence, false, message);
}

// Only asks and changes nothing. Bit i of seen_mask stands for highest_received - i: with 100 as
// the highest, sequence 97 is bit 3. Numbers 64 or more behind have left the mask and count as
// seen.
bool replay_window_check(const ControlCipher& cipher, std::uint32_t sequence) {
  if (!cipher.window_started) return true;
  if (sequence > cipher.highest_received) return true;
  const std::uint32_t behind = cipher.highest_received - sequence;
  if (behind >= 64) return false;
  return (cipher.seen_mask & (std::uint64_t{1} << behind)) == 0;
}

// Call this only after replay_window_check said yes; the last line relies on the sequence being
// less than 64 behind, as a wider shift is undefined.
void replay_window_commit(ControlCipher& cipher, std::uint32_t sequence) {
  if (!cipher.window_started) {
    cipher.window_started = true;
    cipher.highest_received = sequence;
    cipher.seen_mask = 1;
    return;
  }
  if (sequence > cipher.highest_received) {
    const std::uint32_t shift = sequence - cipher.highest_received;
    // Older bits move up and bit 0 becomes the new highest. Going from 100 to 103 turns mask 1
    // into binary 1001, where bit 3 is still 100. A jump of 64 or more leaves nothing old to keep,
    // and shifting by that much would be undefined.
    cipher.seen_mask = shift >= 64 ? 1 : (cipher.seen_mask << shift) | 1;
    cipher.highest_received = sequence;
    return;
  }
  cipher.seen_mask |= std::uint64_t{1} << (cipher.highest_received - sequence);
}

namespace {

// The packet must hold the full header, which both callers check first. The plaintext is written
// before the tag is verified, so it leaves this function only after the final step succeeds.
std::expected<std::vector<std::uint8_t>, OpenError> decrypt(ControlCipher& cipher, std::span<const std::uint8_t> packet,
                                                            bool from_host) {
  const auto nonce = control_nonce(wire::le32(packet, 4), from_host);
  const auto body = packet.subspan(kSealedHeaderSize);
  std::vector<std::uint8_t> plain(body.size());
  auto* c = ctx_of(cipher.decrypt_ctx);
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) gcm_fault();
  if (!body.empty() && EVP_DecryptUpdate(c, plain.data(), &len, body.data(), static_cast<int>(body.size())) != 1)
    return std::unexpected(OpenError::BadTag);
  std::uint8_t tag[16];
  // OpenSSL takes the tag through a non-const pointer, hence the local copy; it must be set before
  // the final call, which compares it.
  std::copy(packet.begin() + 8, packet.begin() + 24, tag);
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1) gcm_fault();
  int final_len = 0;
  if (EVP_DecryptFinal_ex(c, plain.data() + len, &final_len) != 1) return std::unexpected(OpenError::BadTag);
  return plain;
}

}  // namespace

// Opens what the host sealed, so the nonce carries the host's direction byte. The replay window is
// neither asked nor moved.
std::expected<std::vector<std::uint8_t>, OpenError> open_as_client(ControlCipher& cipher,
                                                                   std::span<const std::uint8_t> packet) {
  if (packet.size() < kSealedHeaderSize || wire::le16(packet, 0) != kSealedMarker) {
    return std::unexpected(OpenError::Malformed);
  }
  return decrypt(cipher, packet, true);
}

std::expected<std::vector<std::uint8_t>, OpenError> open_control_packet(ControlCipher* cipher,
                                                                        std::span<const std::uint8_t> packet) {
  // Without a cipher the packet is handed on as it came, in a copy.
  if (!cipher) return std::vector<std::uint8_t>(packet.begin(), packet.end());
  const bool marked = packet.size() >= 2 && wire::le16(packet, 0) == kSealedMarker;
  if (!marked) {
    if (cipher->require_encryption) return std::unexpected(OpenError::Malformed);
    return std::vector<std::uint8_t>(packet.begin(), packet.end());
  }
  // A packet that carries the marker but is too short is refused, not passed on as plain. This
  // also keeps the reads of sequence and tag within bounds.
  if (packet.size() < kSealedHeaderSize) return std::unexpected(OpenError::Malformed);
  const std::uint32_t sequence = wire::le32(packet, 4);
  // The tag first: a forged packet is a bad packet whatever sequence it carries (an old one must not
  // pass for a replay of the client's), and it never moves the window.
  auto plain = decrypt(*cipher, packet, false);
  if (!plain) return plain;
  // Replayed covers both a number already seen and one too old for the window to remember.
  if (!replay_window_check(*cipher, sequence)) return std::unexpected(OpenError::Replayed);
  replay_window_commit(*cipher, sequence);
  return plain;
}

}  // namespace quorblend::host
