// A whole video frame through the packetiser (frame header, payloads, headers, Reed-Solomon parity at
// 20 %, or 60 %: the top of the loss recovery's range) and the sealing, against two anchors. Bytes per
// second count the frame (not the parity or the headers) in every row.
//   - BM_packetise_and_seal/<bytes>/<helpers>/<percent>: what the sender does per frame: packetise, FEC
//     and seal every datagram; helpers 0 keeps it all on the calling thread, 3 is the sender's default
//     (big frames sealed by the helpers too). Wall time; all_cpu_us counts every thread's CPU time per
//     frame.
//   - BM_sum_of_anchors/<bytes>/<percent>: the same work done by the yardsticks, on one thread: one copy
//     of the frame's bytes, ISA-L's parity (ec_encode_data, the same Cauchy matrix) for the same blocks of
//     the same datagrams, and intel-ipsec-mb's AES-128-GCM seal of every datagram, data and parity.
//     Each follows its packetise_and_seal row in the run.
//   - BM_bulk_aes128gcm_seal: the frame's bytes sealed in place as one AES-128-GCM message through
//     OpenSSL EVP, key set once, a fresh nonce per frame.
//   - BM_packetise (no sealing) and BM_memcpy (one copy of the frame) as context.
// At 20 % and 1,008-byte payloads four blocks hold at most 836 data datagrams, so the 800 KB frame is the
// largest with parity and the 1 MB frame goes out in blocks without parity, as the FEC plan says.
//   - BM_packetise_and_seal_paced: the same with a 2 ms pause before each frame (not timed), as at a
//     real frame rate: the helpers wake from a sleep, and caches have cooled.
// In the other rows frames follow each other without a pause, so the helpers ran a moment ago.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <time.h>
#include <vector>

#include <intel-ipsec-mb.h>
#include <isa-l/erasure_code.h>

#include "evp_gcm_seal.hpp"
#include "stream_host/transport/video_tx.hpp"

namespace {

using namespace quorblend::host;

std::vector<std::uint8_t> frame_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(5);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// CPU time of the whole process (every thread), for the rows whose work is shared with helper threads.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

enum class Pass { PacketiseOnly, ThenSeal, OnePass };

// range(0): frame bytes; range(1): helper threads (0: all on the calling thread); range(2): the FEC
// percentage; paced: a 2 ms pause (not timed) before every frame, so the helpers
// wake from a sleep as they do at a real frame rate.
void run_frames(benchmark::State& state, Pass pass, bool paced = false) {
  const bool seal = pass != Pass::PacketiseOnly;
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto bytes = frame_bytes(size);
  VideoStreamSettings settings;
  settings.packet_size = 1024;
  settings.encryption_flags = seal ? 0x2 : 0;
  settings.video_key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const auto start = std::chrono::steady_clock::now();
  VideoTxThreads threads;
  threads.helpers = static_cast<unsigned>(state.range(1));
  auto packetiser = VideoPacketiser::create(settings, start, nullptr, threads);
  VideoFrameInput in;
  in.bytes = bytes;
  in.compose_start = in.encode_done = in.packetise_time = start;
  in.fec_percent = static_cast<std::uint32_t>(state.range(2));
  std::size_t datagrams = 0;
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    if (paced) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      state.ResumeTiming();
    }
    auto f = pass == Pass::OnePass ? packetiser->packetise_sealed(in) : packetiser->packetise(in);
    if (pass == Pass::ThenSeal) (void)packetiser->seal(*f);
    datagrams = f->datagrams.size();
    benchmark::DoNotOptimize(f);
  }
  const double cpu = process_cpu_seconds() - cpu_start;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["datagrams"] = static_cast<double>(datagrams);
  state.counters["fec"] = packetiser->frames_without_fec() == 0 ? 1 : 0;
  // Every thread's CPU time per frame, in microseconds (the Time column is the wall time).
  state.counters["all_cpu_us"] = cpu * 1e6 / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void BM_packetise(benchmark::State& state) { run_frames(state, Pass::PacketiseOnly); }
void BM_packetise_and_seal(benchmark::State& state) { run_frames(state, Pass::ThenSeal); }
void BM_packetise_sealed(benchmark::State& state) { run_frames(state, Pass::OnePass); }
void BM_packetise_and_seal_paced(benchmark::State& state) { run_frames(state, Pass::ThenSeal, true); }

// The yardsticks' version of one frame: the same plan, blocks and datagram lengths as the packetiser's
// (1,024-byte packets: 1,040-byte datagrams of 1,008-byte payloads, an 8-byte frame header).
void BM_sum_of_anchors(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto pct = static_cast<std::uint32_t>(state.range(1));
  const auto bytes = frame_bytes(size);
  constexpr std::size_t kDatagram = 1040, kPayload = 1008, kStride = kDatagram + 32;
  const auto n = static_cast<std::uint32_t>(std::max<std::size_t>(1, (size + 8 + kPayload - 1) / kPayload));
  const FecPlan plan = plan_frame_fec(n, pct, 2);
  std::size_t count = 0;
  for (const FecBlock& b : plan.blocks) count += b.k + b.m;
  // Datagram slots as the packetiser lays them out: 32 bytes of seal prefix, then the datagram.
  std::vector<std::uint8_t> slots(count * kStride, 0x5A);
  std::vector<std::uint8_t> copy(size);
  struct Block {
    std::vector<unsigned char> tables;
    std::vector<unsigned char*> data, parity;
  };
  std::vector<Block> blocks;
  std::size_t slot = 0;
  for (const FecBlock& b : plan.blocks) {
    Block block;
    block.tables.resize(32 * std::size_t{b.k} * std::max<std::uint32_t>(b.m, 1));
    for (std::uint32_t i = 0; i < b.k; ++i) block.data.push_back(&slots[(slot + i) * kStride + 32]);
    for (std::uint32_t j = 0; j < b.m; ++j) block.parity.push_back(&slots[(slot + b.k + j) * kStride + 32]);
    if (b.m > 0) {
      const ParityMatrix matrix = *cauchy_parity_matrix(b.k, b.m);
      std::vector<unsigned char> coef(matrix.coef.begin(), matrix.coef.end());
      ec_init_tables(static_cast<int>(b.k), static_cast<int>(b.m), coef.data(), block.tables.data());
    }
    blocks.push_back(std::move(block));
    slot += b.k + b.m;
  }
  IMB_MGR* mgr = alloc_mb_mgr(0);
  init_mb_mgr_auto(mgr, nullptr);
  const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  alignas(64) static gcm_key_data key_data;
  alignas(64) static gcm_context_data context;
  IMB_AES128_GCM_PRE(mgr, key, &key_data);
  std::uint64_t nonce_counter = 0;
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), size);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      if (plan.blocks[b].m == 0) continue;
      ec_encode_data(static_cast<int>(kDatagram), static_cast<int>(plan.blocks[b].k), static_cast<int>(plan.blocks[b].m),
                     blocks[b].tables.data(), blocks[b].data.data(), blocks[b].parity.data());
    }
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t* s = &slots[i * kStride];
      std::memcpy(s + 4, &++nonce_counter, 8);
      IMB_AES128_GCM_ENC(mgr, &key_data, &context, s + 32, s + 32, kDatagram, s, nullptr, 0, s + 16, 16);
    }
    benchmark::ClobberMemory();
  }
  free_mb_mgr(mgr);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["datagrams"] = static_cast<double>(count);
}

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
void sizes_and_helpers(benchmark::internal::Benchmark* b) {
  for (const int helpers : {0, 3}) {
    for (const int size : {100 * 1000, 800 * 1000, 1000 * 1000}) b->Args({size, helpers, 20});
  }
  b->UseRealTime();
}

// The 100 KB frame at 20 % and 60 %, each beside its sum of anchors, then the other sizes.
BENCHMARK(BM_packetise_and_seal)->Args({100 * 1000, 0, 20})->UseRealTime();
BENCHMARK(BM_packetise_sealed)->Args({100 * 1000, 0, 20})->UseRealTime();
BENCHMARK(BM_sum_of_anchors)->Args({100 * 1000, 20})->UseRealTime();
BENCHMARK(BM_packetise_and_seal)->Args({100 * 1000, 0, 60})->UseRealTime();
BENCHMARK(BM_packetise_sealed)->Args({100 * 1000, 0, 60})->UseRealTime();
BENCHMARK(BM_sum_of_anchors)->Args({100 * 1000, 60})->UseRealTime();
BENCHMARK(BM_packetise_and_seal)->Apply(sizes_and_helpers);
BENCHMARK(BM_packetise_sealed)->Apply(sizes_and_helpers);
BENCHMARK(BM_packetise_and_seal_paced)->Args({100 * 1000, 0, 20})->Args({100 * 1000, 3, 20})->UseRealTime();
BENCHMARK(BM_bulk_aes128gcm_seal)->Apply(sizes);
BENCHMARK(BM_packetise)->Apply(sizes_and_helpers);
BENCHMARK(BM_memcpy)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
