// encode_parity at the block shapes that matter (k=200/m=40: a big video block; k=100/m=20: a 100 KB
// frame's one block; k=10/m=2 to k=60/m=12: a small frame's blocks), 1008-byte shards, beside ISA-L fed the same Cauchy matrix and data. Every row
// times one block's parity from data already in memory, the matrix already made (ISA-L's tables too):
// the work the packetiser does per FEC block. Bytes per second count the data shards' bytes.
//   - BM_encode_parity_dispatched is the headline: the loop the sender runs on this CPU, against
//     BM_isal_ec_encode_data, ISA-L's own dispatch.
//   - The same-class pairs compare one instruction set on both sides: avx512 against ISA-L's
//     ec_encode_data_avx512, avx2 against ec_encode_data_avx2 (ISA-L 2.30 has no GFNI loop, so the
//     GFNI rows have no same-class partner).
//   - The other BM_encode_parity rows are every other loop this CPU runs, as context.
// Each pair runs shape by shape, ours then ISA-L's, so both sides of a ratio share the same minutes of a
// shared machine's load.

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "stream_host/transport/rs.hpp"

// Exported by libisal beside ec_encode_data but declared only for some builds of its header.
extern "C" void ec_encode_data_avx512(int len, int k, int rows, unsigned char* gftbls, unsigned char** data,
                                      unsigned char** coding);

namespace {

using namespace quorblend::host;

struct Block {
  ParityMatrix matrix;
  std::vector<std::vector<std::uint8_t>> data, parity;
  std::vector<ConstByteSpan> in;
  std::vector<MutableByteSpan> out;

  Block(std::uint32_t k, std::uint32_t m, std::size_t len) : matrix(*cauchy_parity_matrix(k, m)) {
    std::mt19937 rng(k * 1000 + m);
    data.assign(k, std::vector<std::uint8_t>(len));
    parity.assign(m, std::vector<std::uint8_t>(len));
    for (auto& d : data)
      for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    in.assign(data.begin(), data.end());
    out.assign(parity.begin(), parity.end());
  }
};

constexpr std::size_t kShard = 1008;

void BM_encode_parity(benchmark::State& state, GfKernel kernel) {
  const auto k = static_cast<std::uint32_t>(state.range(0));
  const auto m = static_cast<std::uint32_t>(state.range(1));
  if (!kernel_supported(kernel)) {
    state.SkipWithError("not on this CPU");
    return;
  }
  Block block(k, m, kShard);
  for (auto _ : state) {
    auto done = encode_parity_with(kernel, block.matrix, block.in, block.out);
    benchmark::DoNotOptimize(done);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k * kShard);
}

void BM_encode_parity_dispatched(benchmark::State& state) {
  const auto k = static_cast<std::uint32_t>(state.range(0));
  const auto m = static_cast<std::uint32_t>(state.range(1));
  Block block(k, m, kShard);
  for (auto _ : state) {
    auto done = encode_parity_into(block.matrix, block.in, block.out);
    benchmark::DoNotOptimize(done);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k * kShard);
  state.SetLabel(std::string(kernel_name(active_kernel())));
}

using IsalEncode = void (*)(int, int, int, unsigned char*, unsigned char**, unsigned char**);

void run_isal(benchmark::State& state, IsalEncode encode) {
  const auto k = static_cast<int>(state.range(0));
  const auto m = static_cast<int>(state.range(1));
  Block block(static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(m), kShard);
  std::vector<unsigned char> tables(32 * std::size_t(k) * std::size_t(m));
  std::vector<unsigned char> matrix(block.matrix.coef.begin(), block.matrix.coef.end());
  ec_init_tables(k, m, matrix.data(), tables.data());
  std::vector<unsigned char*> in, out;
  for (auto& d : block.data) in.push_back(d.data());
  for (auto& p : block.parity) out.push_back(p.data());
  // Same matrix and polynomial: the results must agree with ours before the timing means anything.
  encode(static_cast<int>(kShard), k, m, tables.data(), in.data(), out.data());
  auto ours = encode_parity(block.matrix, block.in);
  if (!ours || *ours != block.parity) {
    state.SkipWithError("ISA-L and encode_parity disagree");
    return;
  }
  for (auto _ : state) {
    encode(static_cast<int>(kShard), k, m, tables.data(), in.data(), out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k * kShard);
}

void BM_isal_ec_encode_data(benchmark::State& state) { run_isal(state, ec_encode_data); }

// ISA-L's loop for one instruction class, called directly; skipped where this CPU lacks it.
void BM_isal_class(benchmark::State& state, IsalEncode encode, GfKernel same_class) {
  if (!kernel_supported(same_class)) {
    state.SkipWithError("not on this CPU");
    return;
  }
  run_isal(state, encode);
}

// The big video block, the 100 KB frame's block at 20 % and 60 %, then the common small ones: a 1080p
// frame at 20 Mb/s is about 40 datagrams. With --benchmark_repetitions each row also reports its fastest
// repetition: on a shared machine the median follows the neighbours' load, the minimum less so.
constexpr std::array<std::array<int, 2>, 7> kShapes = {
    {{200, 40}, {100, 20}, {100, 60}, {10, 2}, {20, 4}, {40, 8}, {60, 12}}};

void shape(benchmark::internal::Benchmark* b, const std::array<int, 2>& km) {
  b->Args({km[0], km[1]});
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

// Context rows first (every loop on its own), then, shape by shape, the headline pair and the
// same-class pairs.
const bool kRegistered = [] {
  const std::pair<const char*, GfKernel> context[] = {{"reference", GfKernel::Reference},
                                                      {"scalar", GfKernel::Scalar},
                                                      {"ssse3", GfKernel::Ssse3},
                                                      {"gfni_avx2", GfKernel::GfniAvx2},
                                                      {"gfni_avx512", GfKernel::GfniAvx512}};
  for (const auto& [name, kernel] : context) {
    for (const auto& km : kShapes) {
      shape(benchmark::RegisterBenchmark((std::string("BM_encode_parity/") + name).c_str(), BM_encode_parity, kernel), km);
    }
  }
  for (const auto& km : kShapes) {
    shape(benchmark::RegisterBenchmark("BM_encode_parity_dispatched", BM_encode_parity_dispatched), km);
    shape(benchmark::RegisterBenchmark("BM_isal_ec_encode_data", BM_isal_ec_encode_data), km);
    shape(benchmark::RegisterBenchmark("BM_encode_parity/same_class_avx512", BM_encode_parity, GfKernel::Avx512), km);
    shape(benchmark::RegisterBenchmark("BM_isal_class/same_class_avx512", BM_isal_class, ec_encode_data_avx512,
                                       GfKernel::Avx512),
          km);
    shape(benchmark::RegisterBenchmark("BM_encode_parity/same_class_avx2", BM_encode_parity, GfKernel::Avx2), km);
    shape(benchmark::RegisterBenchmark("BM_isal_class/same_class_avx2", BM_isal_class, ec_encode_data_avx2,
                                       GfKernel::Avx2),
          km);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
