/*
 * Runs a three-message Noise XX handshake, with or without a pre-shared key, and turns its result
 * into one ChaCha20-Poly1305 cipher state per direction. create() seeds the hash and the chaining
 * key from the protocol name and prologue; write_message and read_message then alternate, the
 * initiator writing first, and both walk the same token lists so that the peers mix the same data
 * in the same order. After the third message into_transport derives the transport keys. Each
 * cipher state counts its own nonce, so messages must be opened in the order they were sealed.
 */
#include "zq/link/noise.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <utility>

#include "crypto.hpp"

namespace quorblend::zq::link {
namespace {

enum class Token { E, S, EE, ES, SE, Psk };

// XX: -> e; <- e, ee, s, es; -> s, se. The psk3 variant adds psk at the end of the third message.
const std::vector<Token>& pattern_of(std::size_t message, bool psk3) {
  static const std::vector<Token> kM1 = {Token::E};
  static const std::vector<Token> kM2 = {Token::E, Token::EE, Token::S, Token::ES};
  static const std::vector<Token> kM3 = {Token::S, Token::SE};
  static const std::vector<Token> kM3Psk = {Token::S, Token::SE, Token::Psk};
  if (message == 0) return kM1;
  if (message == 1) return kM2;
  return psk3 ? kM3Psk : kM3;
}

constexpr std::size_t kMessages = 3;

}  // namespace

void CipherState::CtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

CipherState::CipherState() = default;

// The key is loaded into the context once; seal and open pass only the nonce afterwards.
CipherState::CipherState(const Key32& key) : ctx_(EVP_CIPHER_CTX_new()) {
  has_key_ = ctx_ && crypto::chachapoly_set_key(ctx_.get(), key);
}

// Moving a bool merely copies it, so the source's flag is cleared by hand. Otherwise the source
// would still report a key while its context is gone.
CipherState::CipherState(CipherState&& other) noexcept
    : has_key_(other.has_key_), nonce_(other.nonce_), ctx_(std::move(other.ctx_)) {
  other.has_key_ = false;
}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
  // Without this test a self-move would clear its own has_key_ on the last step and lose a working
  // key.
  if (this != &other) {
    has_key_ = other.has_key_;
    nonce_ = other.nonce_;
    ctx_ = std::move(other.ctx_);
    other.has_key_ = false;
  }
  return *this;
}

// The key lives only in the context, which OpenSSL wipes when it frees it.
CipherState::~CipherState() = default;

// The nonce advances only after a successful seal, so sender and receiver stay in step when one
// fails. The counter stops at kSpentNonce instead of wrapping, because a nonce must not repeat
// under one key.
bool CipherState::seal(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plain,
                       std::span<std::uint8_t> out) {
  if (!has_key_ || !ctx_ || nonce_ == kSpentNonce) return false;
  if (!crypto::chachapoly_seal(ctx_.get(), nonce_, ad, plain, out)) return false;
  ++nonce_;
  return true;
}

bool CipherState::open(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> cipher,
                       std::span<std::uint8_t> out) {
  if (!has_key_ || !ctx_ || nonce_ == kSpentNonce) return false;
  // A rejected ciphertext leaves the nonce where it was, so the next attempt still expects the
  // same message number.
  if (!crypto::chachapoly_open(ctx_.get(), nonce_, ad, cipher, out)) return false;
  ++nonce_;
  return true;
}

// The bool tells whether the name has the psk3 modifier, so false is a valid answer. Test the
// result itself for an error before reading its value.
NoiseResult<bool> parse_noise_protocol(std::string_view protocol_name) {
  if (protocol_name == kNoiseXX) return false;
  if (protocol_name == kNoiseXXpsk3) return true;
  return std::unexpected("protocolo Noise no admitido: " + std::string(protocol_name));
}

struct NoiseHandshake::State {
  bool initiator = true;
  bool psk3 = false;
  std::size_t message = 0;  // index of the next message, 0 to 3

  // Chaining key: the salt of the next derivation, replaced at each key mix.
  Key32 ck{};
  // Running hash of the handshake so far. It is also the associated data of each sealed part, so
  // peers that disagree on an earlier byte fail at the next tag.
  Key32 h{};
  // Holds no key until the first key mix; up to then handshake parts travel in the clear and
  // without a tag.
  CipherState cipher;

  Key32 s_priv{};
  Key32 s_pub{};
  Key32 e_priv{};
  Key32 e_pub{};
  bool has_e = false;
  Key32 re{};
  bool has_re = false;
  Key32 rs{};
  bool has_rs = false;
  Key32 psk{};

  ~State() {
    crypto::wipe(ck);
    crypto::wipe(s_priv);
    crypto::wipe(e_priv);
    crypto::wipe(psk);
  }

  // Hashes the old h followed by the new data, which makes the result depend on the order of calls
  // as well as on the bytes.
  void mix_hash(std::span<const std::uint8_t> data) { h = crypto::blake2s({h, data}); }

  // Noise's HKDF: RFC 5869 with BLAKE2s, the chaining key as salt and no info; two or three outputs.
  void hkdf(std::span<const std::uint8_t> ikm, Key32& out1, Key32& out2, Key32* out3) {
    std::array<std::uint8_t, 96> okm{};
    const std::size_t n = out3 != nullptr ? 96 : 64;
    crypto::hkdf_blake2s(ck, ikm, std::span(okm).first(n));
    std::copy_n(okm.begin(), 32, out1.begin());
    std::copy_n(okm.begin() + 32, 32, out2.begin());
    if (out3 != nullptr) std::copy_n(okm.begin() + 64, 32, out3->begin());
    crypto::wipe(okm);
  }

  // Derives two outputs: the next chaining key and a cipher key. The whole CipherState is
  // replaced, so the nonce count of the previous key does not carry over.
  void mix_key(std::span<const std::uint8_t> ikm) {
    Key32 next_ck{}, k{};
    hkdf(ikm, next_ck, k, nullptr);
    ck = next_ck;
    cipher = CipherState(k);
    crypto::wipe(k);
    crypto::wipe(next_ck);
  }

  // The second output goes into the hash and the third becomes the cipher key. Peers with
  // different pre-shared keys therefore differ in both and fail at the next tag.
  void mix_key_and_hash(std::span<const std::uint8_t> ikm) {
    Key32 next_ck{}, th{}, k{};
    hkdf(ikm, next_ck, th, &k);
    ck = next_ck;
    mix_hash(th);
    cipher = CipherState(k);
    crypto::wipe(k);
    crypto::wipe(next_ck);
  }

  // The out span must be exactly plain.size() + overhead() long, because all of it is hashed. The
  // hash is updated after sealing: the tag is bound to the h from before this part, which is what
  // the receiver has when it opens it.
  bool encrypt_and_hash(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) {
    if (!cipher.has_key()) {
      std::copy(plain.begin(), plain.end(), out.begin());
    } else if (!cipher.seal(h, plain, out)) {
      return false;
    }
    mix_hash(out);
    return true;
  }

  // Hashes the received bytes, not the decrypted ones, to match what the sender hashed. A failed
  // open returns before the hash changes.
  bool decrypt_and_hash(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (!cipher.has_key()) {
      std::copy(in.begin(), in.end(), out.begin());
    } else if (!cipher.open(h, in, out)) {
      return false;
    }
    mix_hash(in);
    return true;
  }

  // Depends on the moment of the call: a static key takes 32 bytes before any key mix and 32 + 16
  // = 48 after one.
  std::size_t overhead() const { return cipher.has_key() ? kNoiseTagLen : 0; }

  NoiseResult<void> dh_mix(const Key32& priv, const Key32& pub) {
    auto shared = crypto::x25519(priv, pub);
    if (!shared) return std::unexpected("DH: " + shared.error());
    mix_key(*shared);
    crypto::wipe(*shared);
    return {};
  }

  // The two sides reach the same secret from opposite halves. For ES the initiator combines its
  // ephemeral private key with rs, and the responder its static private key with re. The public
  // key needed must already have been read, which the token order in pattern_of ensures. E and S
  // are handled by the callers.
  NoiseResult<void> apply_dh(Token token) {
    switch (token) {
      case Token::EE: return dh_mix(e_priv, re);
      case Token::ES: return initiator ? dh_mix(e_priv, rs) : dh_mix(s_priv, re);
      case Token::SE: return initiator ? dh_mix(s_priv, re) : dh_mix(e_priv, rs);
      case Token::Psk: mix_key_and_hash(psk); return {};
      default: return {};
    }
  }

  // Even messages belong to the initiator, odd ones to the responder. For a responder at message 1
  // both sides of the comparison are false, so it writes.
  bool our_turn_to_write() const { return (message % 2 == 0) == initiator; }
};

NoiseHandshake::NoiseHandshake(std::unique_ptr<State> state) : state_(std::move(state)) {}
NoiseHandshake::NoiseHandshake(NoiseHandshake&&) noexcept = default;
NoiseHandshake& NoiseHandshake::operator=(NoiseHandshake&&) noexcept = default;
NoiseHandshake::~NoiseHandshake() = default;

NoiseResult<NoiseHandshake> NoiseHandshake::create(const NoiseConfig& config) {
  try {
    auto psk3 = parse_noise_protocol(config.protocol_name);
    if (!psk3) return std::unexpected(psk3.error());
    // The pre-shared key must be present exactly when the name asks for it; either mismatch is
    // refused before any key work.
    if (*psk3 && !config.psk) return std::unexpected(std::string("falta la clave precompartida"));
    if (!*psk3 && config.psk) return std::unexpected(std::string("clave precompartida sin modificador psk"));
    auto state = std::make_unique<State>();
    state->initiator = config.role == NoiseRole::Initiator;
    state->psk3 = *psk3;
    if (config.psk) state->psk = *config.psk;
    state->s_priv = config.local_static_private;
    auto pub = crypto::x25519_public(state->s_priv);
    if (!pub) return std::unexpected("estática local: " + pub.error());
    state->s_pub = *pub;
    const std::string_view name = config.protocol_name;
    // A name that fits in h is copied and the rest stays zero from the initialiser; a longer one
    // is hashed down to 32 bytes.
    if (name.size() <= state->h.size()) {
      std::memcpy(state->h.data(), name.data(), name.size());
    } else {
      state->h = crypto::blake2s({as_bytes(name)});
    }
    // Copied before the prologue is mixed, so the prologue affects h alone. Both peers must pass
    // the same prologue or the first tag check fails.
    state->ck = state->h;
    state->mix_hash(config.prologue);
    return NoiseHandshake(std::move(state));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

NoiseResult<std::size_t> NoiseHandshake::write_message(std::span<const std::uint8_t> payload,
                                                        std::span<std::uint8_t> out) {
  State& st = *state_;
  if (st.message >= kMessages || !st.our_turn_to_write()) return std::unexpected(std::string("no es nuestro turno"));
  try {
    std::size_t at = 0;
    // The subtraction cannot wrap: at grows only after a room check has passed, so it stays within
    // out.size().
    auto room = [&](std::size_t n) { return out.size() - at >= n; };
    for (const Token token : pattern_of(st.message, st.psk3)) {
      if (token == Token::E) {
        auto pair = crypto::x25519_generate();
        if (!pair) return std::unexpected("efímera: " + pair.error());
        st.e_priv = pair->private_key;
        st.e_pub = pair->public_key;
        crypto::wipe(pair->private_key);
        st.has_e = true;
        if (!room(32)) return std::unexpected(std::string("búfer de salida pequeño"));
        std::copy(st.e_pub.begin(), st.e_pub.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        at += 32;
        st.mix_hash(st.e_pub);
        // With psk3 the ephemeral public key is also mixed in as key material, which gives the
        // cipher a key already in the first message. An empty payload then makes 32 + 16 = 48
        // bytes, against 32 without psk3.
        if (st.psk3) st.mix_key(st.e_pub);
      } else if (token == Token::S) {
        const std::size_t n = 32 + st.overhead();
        if (!room(n)) return std::unexpected(std::string("búfer de salida pequeño"));
        if (!st.encrypt_and_hash(st.s_pub, out.subspan(at, n))) return std::unexpected(std::string("cifrado falló"));
        at += n;
      } else if (auto mixed = st.apply_dh(token); !mixed) {
        return std::unexpected(mixed.error());
      }
    }
    // Read after the token loop, since the tokens may just have set the first key and so added a
    // tag.
    const std::size_t n = payload.size() + st.overhead();
    if (!room(n)) return std::unexpected(std::string("búfer de salida pequeño"));
    if (!st.encrypt_and_hash(payload, out.subspan(at, n))) return std::unexpected(std::string("cifrado falló"));
    at += n;
    ++st.message;
    return at;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

NoiseResult<std::size_t> NoiseHandshake::read_message(std::span<const std::uint8_t> message,
                                                       std::span<std::uint8_t> payload_out) {
  State& st = *state_;
  if (st.message >= kMessages || st.our_turn_to_write()) return std::unexpected(std::string("no es su turno"));
  try {
    std::size_t at = 0;
    for (const Token token : pattern_of(st.message, st.psk3)) {
      if (token == Token::E) {
        if (message.size() - at < 32) return std::unexpected(std::string("mensaje corto"));
        std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(at), 32, st.re.begin());
        st.has_re = true;
        at += 32;
        st.mix_hash(st.re);
        if (st.psk3) st.mix_key(st.re);
      } else if (token == Token::S) {
        const std::size_t n = 32 + st.overhead();
        if (message.size() - at < n) return std::unexpected(std::string("mensaje corto"));
        // Written straight into rs, which the DH token that follows in the same message may need.
        if (!st.decrypt_and_hash(message.subspan(at, n), st.rs)) {
          return std::unexpected(std::string("descifrado de la estática falló"));
        }
        st.has_rs = true;
        at += n;
      } else if (auto mixed = st.apply_dh(token); !mixed) {
        return std::unexpected(mixed.error());
      }
    }
    const auto rest = message.subspan(at);
    if (rest.size() < st.overhead()) return std::unexpected(std::string("mensaje corto"));
    // What remains after the tokens is payload plus tag: 20 bytes under a key leave room for 4 of
    // payload. The check above keeps this from wrapping.
    const std::size_t n = rest.size() - st.overhead();
    if (n > payload_out.size()) return std::unexpected(std::string("carga demasiado larga"));
    if (!st.decrypt_and_hash(rest, payload_out.first(n))) return std::unexpected(std::string("descifrado falló"));
    ++st.message;
    return n;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Set as soon as the peer's static key is decrypted: during the second message for the initiator
// and the third for the responder. It can thus hold a value before is_finished() is true.
std::optional<Key32> NoiseHandshake::remote_static() const {
  if (!state_->has_rs) return std::nullopt;
  return state_->rs;
}

bool NoiseHandshake::is_finished() const { return state_->message >= kMessages; }

// Changes with each message, so the peers' values are comparable once both have finished.
// into_transport leaves it untouched.
Key32 NoiseHandshake::handshake_hash() const { return state_->h; }

NoiseResult<NoiseTransport> NoiseHandshake::into_transport() {
  State& st = *state_;
  if (!is_finished()) return std::unexpected(std::string("el saludo no ha terminado"));
  try {
    Key32 k1{}, k2{};
    // With empty input both keys come from ck alone, which the peers share after the third
    // message.
    st.hkdf({}, k1, k2, nullptr);
    NoiseTransport transport;
    // The first key protects what the initiator sends.
    transport.send = CipherState(st.initiator ? k1 : k2);
    transport.receive = CipherState(st.initiator ? k2 : k1);
    crypto::wipe(k1);
    crypto::wipe(k2);
    return transport;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace quorblend::zq::link
