// The phone link's costs on one core: a whole handshake (in memory, and over loopback TCP with the
// test phone server, mode 2), and transport throughput (seal and open alone, and the encrypted stream
// over loopback TCP with the link frames on top).
#include <benchmark/benchmark.h>

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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

// Link frames over the encrypted stream, PC to phone, both ends in this thread on loopback TCP: the
// write side seals and sends, the read side receives, opens and reassembles the frames.
void BM_NoiseStreamLoopback(benchmark::State& state) {
  const std::size_t frame_size = static_cast<std::size_t>(state.range(0));
  asio::io_context io;
  Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Tcp::socket a(io);
  a.connect(acceptor.local_endpoint());
  Tcp::socket b = acceptor.accept();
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
