// A whole video frame through the packetiser (frame header, payloads, headers, Reed-Solomon parity at
// 20 %) and the sealing, against one bulk AES-128-GCM seal of the same frame bytes. Bytes per second
// count the frame (not the parity or the headers) in every row.
//   - BM_packetise_and_seal: what the sender does per frame: packetise, FEC and seal every datagram.
//   - BM_bulk_aes128gcm_seal: the anchor, the frame's bytes sealed in place as one AES-128-GCM message
//     through OpenSSL EVP, key set once, a fresh nonce per frame.
//   - BM_packetise (no sealing) and BM_memcpy (one copy of the frame) as context.
// At 20 % and 1,008-byte payloads four blocks hold at most 836 data datagrams, so the 800 KB frame is the
// largest with parity and the 1 MB frame goes out in blocks without parity, as the FEC plan says.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "evp_gcm_seal.hpp"
#include "stream_host/video_tx.hpp"

namespace {

using namespace quorblend::host;

std::vector<std::uint8_t> frame_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(5);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

void run_frames(benchmark::State& state, bool seal) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto bytes = frame_bytes(size);
  VideoStreamSettings settings;
  settings.packet_size = 1024;
  settings.encryption_flags = seal ? 0x2 : 0;
  settings.video_key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const auto start = std::chrono::steady_clock::now();
  auto packetiser = VideoPacketiser::create(settings, start, nullptr);
  VideoFrameInput in;
  in.bytes = bytes;
  in.compose_start = in.encode_done = in.packetise_time = start;
  std::size_t datagrams = 0;
  for (auto _ : state) {
    auto f = packetiser->packetise(in);
    if (seal) (void)packetiser->seal(*f);
    datagrams = f->datagrams.size();
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["datagrams"] = static_cast<double>(datagrams);
  state.counters["fec"] = packetiser->frames_without_fec() == 0 ? 1 : 0;
}

void BM_packetise(benchmark::State& state) { run_frames(state, false); }
void BM_packetise_and_seal(benchmark::State& state) { run_frames(state, true); }

void BM_memcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto src = frame_bytes(size);
  std::vector<std::uint8_t> dst(size);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_bulk_aes128gcm_seal(benchmark::State& state) {
  auto buf = frame_bytes(static_cast<std::size_t>(state.range(0)));
  const std::array<std::uint8_t, 16> key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  run_evp_aes128gcm_seal(state, key, buf);
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(100 * 1000)->Arg(800 * 1000)->Arg(1000 * 1000); }

BENCHMARK(BM_packetise_and_seal)->Apply(sizes);
BENCHMARK(BM_bulk_aes128gcm_seal)->Apply(sizes);
BENCHMARK(BM_packetise)->Apply(sizes);
BENCHMARK(BM_memcpy)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
