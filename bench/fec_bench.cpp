// encode_parity at the two block shapes that matter (k=200/m=40: a big video block; k=10/m=2: a small
// frame), 1008-byte shards, for every parity loop this CPU runs, beside ISA-L's ec_encode_data fed the
// same Cauchy matrix and data. Bytes per second count the data shards' bytes.

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <random>
#include <vector>

#include "stream_host/rs.hpp"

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

void BM_isal_ec_encode_data(benchmark::State& state) {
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
  ec_encode_data(static_cast<int>(kShard), k, m, tables.data(), in.data(), out.data());
  auto ours = encode_parity(block.matrix, block.in);
  if (!ours || *ours != block.parity) {
    state.SkipWithError("ISA-L and encode_parity disagree");
    return;
  }
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(kShard), k, m, tables.data(), in.data(), out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k * kShard);
}

void shapes(benchmark::internal::Benchmark* b) { b->Args({200, 40})->Args({10, 2}); }

BENCHMARK_CAPTURE(BM_encode_parity, reference, GfKernel::Reference)->Apply(shapes);
BENCHMARK_CAPTURE(BM_encode_parity, scalar, GfKernel::Scalar)->Apply(shapes);
BENCHMARK_CAPTURE(BM_encode_parity, ssse3, GfKernel::Ssse3)->Apply(shapes);
BENCHMARK_CAPTURE(BM_encode_parity, avx2, GfKernel::Avx2)->Apply(shapes);
BENCHMARK_CAPTURE(BM_encode_parity, avx512, GfKernel::Avx512)->Apply(shapes);
BENCHMARK_CAPTURE(BM_encode_parity, gfni_avx2, GfKernel::GfniAvx2)->Apply(shapes);
BENCHMARK_CAPTURE(BM_encode_parity, gfni_avx512, GfKernel::GfniAvx512)->Apply(shapes);
BENCHMARK(BM_encode_parity_dispatched)->Apply(shapes);
BENCHMARK(BM_isal_ec_encode_data)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
