// The phone link's costs on one core: a whole handshake (in memory, and over loopback TCP with the
// test phone server, mode 2), and transport throughput (seal and open alone, and the encrypted stream
// over loopback TCP with the link frames on top).
//
// Seal and open: the project row seals a message with the link's send state and opens it with a
// receive state (a Noise nonce per message); the anchor row does the same two calls on raw OpenSSL
// ChaCha20-Poly1305 contexts keyed once, with only the nonce set per message, on the same sizes. A
// context row that re-keys per message shows what a fresh set-up per message costs.
//
// The encrypted stream's sockets carry the link's own socket options (TCP_NODELAY, as the app sets
// on every link socket), so small frames go out when written, not when Nagle lets them.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/evp.h>

#include "test_phone.hpp"
#include "zq/link/frames.hpp"
#include "zq/link/handshake.hpp"
#include "zq/link/noise.hpp"

namespace {

using namespace quorblend::zq::link;

Key32 filled(std::uint8_t v) {
  Key32 k{};
  k.fill(v);
  return k;
}

void BM_NoiseHandshakeInMemory(benchmark::State& state) {
  const bool psk = state.range(0) != 0;
  const Bytes prologue = link_prologue(psk ? HandshakeMode::PairingCode : HandshakeMode::Pinned);
  const std::optional<Key32> key = psk ? std::optional(filled(9)) : std::nullopt;
  std::array<std::uint8_t, 1024> buf{}, payload{};
  for (auto _ : state) {
    auto i = NoiseHandshake::create({psk ? kNoiseXXpsk3 : kNoiseXX, NoiseRole::Initiator, filled(1), prologue, key});
    auto r = NoiseHandshake::create({psk ? kNoiseXXpsk3 : kNoiseXX, NoiseRole::Responder, filled(2), prologue, key});
    auto n = i->write_message({}, buf);
    (void)r->read_message(std::span(buf).first(*n), payload);
    n = r->write_message({}, buf);
    (void)i->read_message(std::span(buf).first(*n), payload);
    n = i->write_message({}, buf);
    (void)r->read_message(std::span(buf).first(*n), payload);
    auto t = i->into_transport();
    benchmark::DoNotOptimize(t);
  }
  state.SetLabel(psk ? "XXpsk3" : "XX");
}
BENCHMARK(BM_NoiseHandshakeInMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The PC's whole noise_handshake against the test phone server on 127.0.0.1, pinned phone (mode 2):
// connect, id, mode and status bytes, three Noise messages, login and hello. Nothing is written to disk.
void BM_NoiseHandshakeLoopback(benchmark::State& state) {
  asio::io_context io;
  linktest::TestPhoneConfig config;
  config.static_private = filled(0x31);
  linktest::TestPhone phone(io, config);
  auto store = make_link_store_handle();
  {
    auto pair = derive_link_keypair(filled(5));
    LinkStore s;
    s.our_priv = key_to_hex(pair->private_key);
    s.peers["movil-ana"] = PinnedPeer{key_to_hex(phone.static_public()), "127.0.0.1"};
    store->store = s;
  }
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await phone.serve_one(); }, asio::detached);
    HandshakeRequest request;
    request.store = store;
    request.host = "127.0.0.1";
    request.port = phone.port();
    request.pc_name = "PC";
    asio::co_spawn(io, [&, request = std::move(request)]() mutable -> asio::awaitable<void> {
      auto outcome = co_await noise_handshake(std::move(request));
      ok = std::holds_alternative<Connected>(outcome);
    }, asio::detached);
    io.restart();
    io.run();
    if (!ok) state.SkipWithError("handshake failed");
  }
}
BENCHMARK(BM_NoiseHandshakeLoopback)->Unit(benchmark::kMicrosecond);

void BM_TransportSealOpen(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  CipherState tx(filled(3)), rx(filled(3));
  Bytes plain(size, 0x5A), sealed(size + 16), opened(size);
  for (auto _ : state) {
    tx.seal({}, plain, sealed);
    if (!rx.open({}, sealed, opened)) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_TransportSealOpen)->Arg(1024)->Arg(kMaxNoisePlaintext);

struct RawCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using RawCtx = std::unique_ptr<EVP_CIPHER_CTX, RawCtxFree>;

void raw_nonce(std::uint64_t n, std::uint8_t (&iv)[12]) {
  for (int i = 0; i < 4; ++i) iv[i] = 0;
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

// One seal and one open on raw OpenSSL contexts; `rekey` passes cipher and key again on every message.
bool raw_seal_open(EVP_CIPHER_CTX* tx, EVP_CIPHER_CTX* rx, const Key32& key, bool rekey, std::uint64_t n,
                   const Bytes& plain, Bytes& sealed, Bytes& opened) {
  std::uint8_t iv[12];
  raw_nonce(n, iv);
  const EVP_CIPHER* cipher = rekey ? EVP_chacha20_poly1305() : nullptr;
  const std::uint8_t* k = rekey ? key.data() : nullptr;
  const int size = static_cast<int>(plain.size());
  int len = 0;
  if (EVP_CipherInit_ex(tx, cipher, nullptr, k, iv, 1) != 1 ||
      EVP_CipherUpdate(tx, sealed.data(), &len, plain.data(), size) != 1 ||
      EVP_CipherFinal_ex(tx, sealed.data() + size, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(tx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + size) != 1) {
    return false;
  }
  std::uint8_t tail[16];
  return EVP_CipherInit_ex(rx, cipher, nullptr, k, iv, 0) == 1 &&
         EVP_CipherUpdate(rx, opened.data(), &len, sealed.data(), size) == 1 &&
         EVP_CIPHER_CTX_ctrl(rx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + size) == 1 &&
         EVP_CipherFinal_ex(rx, tail, &len) == 1;
}

void raw_anchor(benchmark::State& state, bool rekey) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const Key32 key = filled(3);
  RawCtx tx(EVP_CIPHER_CTX_new()), rx(EVP_CIPHER_CTX_new());
  EVP_CipherInit_ex(tx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, 1);
  EVP_CipherInit_ex(rx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, 0);
  Bytes plain(size, 0x5A), sealed(size + 16), opened(size);
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (!raw_seal_open(tx.get(), rx.get(), key, rekey, n++, plain, sealed, opened)) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

// Anchor: OpenSSL's ChaCha20-Poly1305 keyed once, the nonce set per message.
void BM_AnchorOpenSslKeyOnce(benchmark::State& state) { raw_anchor(state, false); }
BENCHMARK(BM_AnchorOpenSslKeyOnce)->Arg(1024)->Arg(kMaxNoisePlaintext);

// Context: the same with cipher and key passed again on every message.
void BM_ContextOpenSslRekeyPerMessage(benchmark::State& state) { raw_anchor(state, true); }
BENCHMARK(BM_ContextOpenSslRekeyPerMessage)->Arg(1024)->Arg(kMaxNoisePlaintext);

// Link frames over the encrypted stream, PC to phone, both ends in this thread on loopback TCP: the
// write side seals and sends, the read side receives, opens and reassembles the frames.
void BM_NoiseStreamLoopback(benchmark::State& state) {
  const std::size_t frame_size = static_cast<std::size_t>(state.range(0));
  asio::io_context io;
  Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Tcp::socket a(io);
  a.connect(acceptor.local_endpoint());
  Tcp::socket b = acceptor.accept();
  a.set_option(Tcp::no_delay(true));
  b.set_option(Tcp::no_delay(true));
  auto pc = NoiseStream::open(std::move(a), NoiseTransport{CipherState(filled(1)), CipherState(filled(2))});
  auto phone = NoiseStream::open(std::move(b), NoiseTransport{CipherState(filled(2)), CipherState(filled(1))});
  LinkWriter writer(std::move(pc.writer));
  const Bytes body(frame_size, 0x42);
  constexpr int kFramesPerIteration = 16;
  for (auto _ : state) {
    bool failed = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kFramesPerIteration; ++i) {
        if (!co_await write_framed(writer, body)) failed = true;
      }
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kFramesPerIteration; ++i) {
        auto frame = co_await read_link_frame(*phone.reader);
        if (!frame) failed = true;
      }
    }, asio::detached);
    io.restart();
    io.run();
    if (failed) state.SkipWithError("stream failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFramesPerIteration *
                          static_cast<std::int64_t>(frame_size + 8));
}
BENCHMARK(BM_NoiseStreamLoopback)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
