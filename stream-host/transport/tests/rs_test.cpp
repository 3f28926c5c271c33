/*
 * Tests the parity coding from the bottom up: fixed field products first, then the matrices built
 * on them, then the encoders that apply a matrix to shards, and last the self-check that
 * recomputes one parity byte from finished datagrams. Data usually runs from random_shards through
 * views into an encode call, and the result is held against gf_mul, a known payload or the
 * Reference kernel. The golden values anchor the rest, since the kernel comparisons show agreement
 * with Reference and not that the field itself is right. Generators are seeded with constants, so
 * a failing input comes back on the next run.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "stream_host/transport/rs.hpp"

namespace quorblend::host {
namespace {

using Shards = std::vector<std::vector<std::uint8_t>>;

// The spans borrow the shards' storage, so the shards must stay alive and keep their size while
// the result is in use.
std::vector<ConstByteSpan> views(const Shards& shards) { return {shards.begin(), shards.end()}; }

// The generator is taken by reference, so a second call continues its sequence instead of
// repeating the same bytes.
Shards random_shards(std::mt19937& rng, std::size_t count, std::size_t len) {
  Shards s(count, std::vector<std::uint8_t>(len));
  for (auto& shard : s)
    for (auto& b : shard) b = static_cast<std::uint8_t>(rng());
  return s;
}

TEST(GaloisField, golden_products_and_inverses) {
  // Doubling 0x80 overflows to 0x100, and reducing by 0x11D leaves 0x1D, so this line pins the
  // field polynomial.
  EXPECT_EQ(gf_mul(2, 0x80), 0x1D);
  EXPECT_EQ(gf_mul(0x53, 0xCA), 0x8F);
  EXPECT_EQ(gf_mul(0, 0x53), 0);
  EXPECT_EQ(gf_mul(0x53, 0), 0);
  EXPECT_EQ(gf_inv(2), 0x8E);
  EXPECT_EQ(gf_inv(3), 0xF4);
  EXPECT_EQ(gf_inv(4), 0x47);
  EXPECT_EQ(gf_inv(5), 0xA7);
  // Starts at 1 because zero has no inverse. The counter is wider than a byte so that it can reach
  // 256 and end the loop.
  for (unsigned a = 1; a < 256; ++a) EXPECT_EQ(gf_mul(static_cast<std::uint8_t>(a), gf_inv(a)), 1) << a;
  const GfTables& t = gf_tables();
  // The powers repeat every 255 entries and the table runs past one period, so a sum of two logs
  // (at most 508) can index it without a modulo.
  EXPECT_EQ(t.exp[255], 1);
  EXPECT_EQ(t.exp[510], 1);
  EXPECT_EQ(t.exp[511], 2);
  // Zero and one share log 0, so the log table cannot tell a zero factor apart; the two zero
  // products above need handling of their own.
  EXPECT_EQ(t.log[0], 0);
  EXPECT_EQ(t.log[1], 0);
}

TEST(ParityMatrices, cauchy_and_audio_golden_rows) {
  auto cauchy = cauchy_parity_matrix(4, 2);
  ASSERT_TRUE(cauchy);
  // Entry (p, i) is gf_inv(p ^ (m + i)). With m = 2, row 0 inverts 2, 3, 4, 5 and row 1 inverts 3,
  // 2, 5, 4, which gives the same bytes in swapped pairs.
  EXPECT_EQ(cauchy->coef, (std::vector<std::uint8_t>{0x8E, 0xF4, 0x47, 0xA7, 0xF4, 0x8E, 0xA7, 0x47}));

  // The second argument is the total shard count, not the parity count: 6 total less 4 data leaves
  // 2 rows.
  auto audio = vandermonde_parity_matrix(4, 6);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->rows, 2u);
  EXPECT_EQ(audio->cols, 4u);
  EXPECT_EQ(audio->coef, (std::vector<std::uint8_t>{0x77, 0x40, 0x38, 0x0E, 0xC7, 0xA7, 0x0D, 0x6C}));
  for (std::uint32_t p = 0; p < 2; ++p)
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(audio->at(p, i), kAudioParityRows[p][i]);
}

TEST(ParityMatrices, refuses_counts_it_cannot_serve) {
  EXPECT_EQ(cauchy_parity_matrix(0, 2).error(), RsError::BadParams);
  // Data and parity together may reach 255: 200 + 56 is refused, while 200 + 55 and 1 + 254 pass.
  EXPECT_EQ(cauchy_parity_matrix(200, 56).error(), RsError::BadParams);
  EXPECT_TRUE(cauchy_parity_matrix(200, 55));
  EXPECT_TRUE(cauchy_parity_matrix(1, 254));
  // A total equal to the data count leaves no parity row to build.
  EXPECT_EQ(vandermonde_parity_matrix(4, 4).error(), RsError::BadParams);
  EXPECT_EQ(vandermonde_parity_matrix(0, 2).error(), RsError::BadParams);
}

TEST(EncodeParity, one_data_shard_is_scaled_by_the_row_coefficient) {
  std::mt19937 rng(1);
  const Shards data = random_shards(rng, 1, 100);
  auto matrix = cauchy_parity_matrix(1, 3);
  ASSERT_TRUE(matrix);
  auto parity = encode_parity(*matrix, views(data));
  ASSERT_TRUE(parity);
  ASSERT_EQ(parity->size(), 3u);
  for (std::uint8_t p = 0; p < 3; ++p) {
    for (std::size_t b = 0; b < 100; ++b) {
      // With k = 1 and m = 3 the coefficient is gf_inv(p ^ 3), so the rows invert 3, 2 and 1. No
      // row hits zero because p stays below m.
      EXPECT_EQ((*parity)[p][b], gf_mul(gf_inv(static_cast<std::uint8_t>(p ^ 3)), data[0][b]));
    }
  }
}

TEST(EncodeParity, zero_shard_leaves_parity_unchanged_and_audio_rows_sum_to_one) {
  std::mt19937 rng(2);
  Shards data = random_shards(rng, 4, 60);
  auto matrix = vandermonde_parity_matrix(4, 6);
  ASSERT_TRUE(matrix);
  const auto with_three = [&] {
    Shards three = data;
    three[2].assign(60, 0);
    return three;
  }();
  Shards only_three = data;
  only_three[2].assign(60, 0);
  auto a = encode_parity(*matrix, views(with_three));
  auto b = encode_parity(*matrix, views(only_three));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);

  // Four equal payloads: each parity row's coefficients XOR to 1, so both shards equal the payload.
  Shards same(4, data[0]);
  auto parity = encode_parity(*matrix, views(same));
  ASSERT_TRUE(parity);
  EXPECT_EQ((*parity)[0], data[0]);
  EXPECT_EQ((*parity)[1], data[0]);
}

TEST(EncodeParity, refuses_shards_of_unequal_length_and_writes_nothing) {
  Shards data = {std::vector<std::uint8_t>(10, 1), std::vector<std::uint8_t>(11, 1)};
  auto matrix = cauchy_parity_matrix(2, 2);
  ASSERT_TRUE(matrix);
  EXPECT_EQ(encode_parity(*matrix, views(data)).error(), RsError::MismatchedLen);

  Shards equal = {std::vector<std::uint8_t>(10, 1), std::vector<std::uint8_t>(10, 1)};
  // The first output has the right length and the second is a byte short. Finding p0 still full of
  // 0xEE proves that lengths are checked before any row is written.
  std::vector<std::uint8_t> p0(10, 0xEE), p1(9, 0xEE);
  std::vector<MutableByteSpan> out = {p0, p1};
  EXPECT_EQ(encode_parity_into(*matrix, views(equal), out).error(), RsError::MismatchedLen);
  EXPECT_EQ(p0, std::vector<std::uint8_t>(10, 0xEE));
  // A data count that is not the matrix's is a bad call, not a silent partial parity.
  Shards three(3, std::vector<std::uint8_t>(10, 1));
  EXPECT_EQ(encode_parity(*matrix, views(three)).error(), RsError::BadParams);
}

// A model of GF2P8AFFINEQB from the instruction's definition, so the matrices the GFNI loops use are
// checked even on a CPU without GFNI.
std::uint8_t affine_model(std::uint64_t matrix, std::uint8_t x) {
  std::uint8_t out = 0;
  for (unsigned i = 0; i < 8; ++i) {
    // The top byte of the matrix produces output bit 0 and the lowest byte produces bit 7.
    const auto row = static_cast<std::uint8_t>(matrix >> (8 * (7 - i)));
    // An output bit is the XOR of the input bits its row selects: row 0x07 with x = 0x06 selects
    // two set bits, an even count, so the bit stays 0.
    if (__builtin_popcount(row & x) & 1) out |= static_cast<std::uint8_t>(1u << i);
  }
  return out;
}

TEST(VectorKernels, affine_matrices_multiply_like_the_field) {
  for (unsigned c = 0; c < 256; ++c)
    for (unsigned x = 0; x < 256; ++x)
      ASSERT_EQ(affine_model(gf_affine_matrix(static_cast<std::uint8_t>(c)), static_cast<std::uint8_t>(x)),
                gf_mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(x)))
          << c << " " << x;
}

TEST(VectorKernels, every_supported_kernel_matches_the_reference_byte_for_byte) {
  struct Shape {
    std::uint32_t k, m;
    std::size_t len;
  };
  // Block shapes of the video plan (up to 239 + 16, 200 + 40 at 1040 bytes, a small frame's 20 + 4 to
  // 60 + 12), the audio block (4 + 2 at Opus sizes) and lengths around every tile width (16, 32, 64, 128)
  // to walk the overlap paths, with one and two parity rows too (their tiles are the widest), and blocks
  // of more than four rows whose last row group holds one, two or three rows.
  const std::vector<Shape> shapes = {
      {100, 60, 1040}, {100, 7, 1040}, {1, 254, 100}, {50, 10, 64},
      {200, 40, 1040}, {10, 2, 1008}, {4, 2, 60},   {4, 2, 320},   {1, 1, 1},   {1, 254, 33},  {239, 16, 96},
      {3, 3, 15},      {5, 13, 16},   {7, 11, 31},  {9, 7, 63},    {2, 5, 65},  {13, 12, 127}, {6, 25, 129},
      {17, 4, 200},    {30, 30, 257}, {64, 9, 4016}, {20, 4, 1008}, {60, 12, 1008}, {3, 2, 127}, {3, 2, 128},
      {5, 1, 129},     {8, 2, 95},    {11, 1, 250}};
  // Reference is left out because it supplies the expected bytes. A new kernel must be added here
  // to be compared.
  const GfKernel kernels[] = {GfKernel::Scalar, GfKernel::Ssse3, GfKernel::Avx2, GfKernel::Avx512,
                              GfKernel::GfniAvx2, GfKernel::GfniAvx512};
  std::mt19937 rng(42);
  int checked = 0;
  for (const Shape& s : shapes) {
    // Each shape must keep k + m within 255, or the matrix is refused and the test stops here.
    auto matrix = cauchy_parity_matrix(s.k, s.m);
    ASSERT_TRUE(matrix) << s.k << "+" << s.m;
    Shards data = random_shards(rng, s.k, s.len);
    for (std::size_t b = 0; b < s.len; b += 7) data[0][b] = 0;  // zero bytes are skipped by the reference
    Shards want(s.m, std::vector<std::uint8_t>(s.len));
    std::vector<MutableByteSpan> want_out(want.begin(), want.end());
    ASSERT_TRUE(encode_parity_with(GfKernel::Reference, *matrix, views(data), want_out));
    for (const GfKernel kernel : kernels) {
      if (!kernel_supported(kernel)) continue;
      // The filler differs from the zeros in want, so a kernel that skips bytes or XORs into old
      // contents shows up as a mismatch.
      Shards got(s.m, std::vector<std::uint8_t>(s.len, 0xA5));
      std::vector<MutableByteSpan> got_out(got.begin(), got.end());
      ASSERT_TRUE(encode_parity_with(kernel, *matrix, views(data), got_out));
      EXPECT_EQ(got, want) << kernel_name(kernel) << " k=" << s.k << " m=" << s.m << " len=" << s.len;
      ++checked;
    }
  }
  // Unsupported kernels are skipped, so without this the test could pass having compared nothing.
  EXPECT_GT(checked, 0);
  for (const GfKernel kernel : kernels) {
    // The temporary string gives %s its terminator and lives until printf returns.
    std::printf("parity kernel %-12s %s\n", std::string(kernel_name(kernel)).c_str(),
                kernel_supported(kernel) ? "checked" : "not on this CPU");
  }
  std::printf("active parity kernel: %s\n", std::string(kernel_name(active_kernel())).c_str());
  EXPECT_TRUE(kernel_supported(active_kernel()));
}

TEST(VectorKernels, shards_at_odd_addresses_match_too) {
  std::mt19937 rng(7);
  auto matrix = cauchy_parity_matrix(20, 6);
  ASSERT_TRUE(matrix);
  std::vector<std::uint8_t> arena(21 * 1041 + 3);
  for (auto& b : arena) b = static_cast<std::uint8_t>(rng());
  std::vector<ConstByteSpan> data;
  // The stride of 1041 is one more than a multiple of 16, so each shard starts one residue later
  // than the last, and 20 shards cover all sixteen alignments wherever the arena lies.
  for (std::size_t i = 0; i < 20; ++i) data.emplace_back(arena.data() + 1 + i * 1041, 1040);
  Shards want(6, std::vector<std::uint8_t>(1040));
  std::vector<MutableByteSpan> want_out(want.begin(), want.end());
  ASSERT_TRUE(encode_parity_with(GfKernel::Reference, *matrix, data, want_out));
  std::vector<std::uint8_t> out_arena(6 * 1041 + 3);
  std::vector<MutableByteSpan> got_out;
  // The last output ends at 3 + 5 * 1041 + 1040 = 6248, within the 6249 bytes of out_arena.
  for (std::size_t p = 0; p < 6; ++p) got_out.emplace_back(out_arena.data() + 3 + p * 1041, 1040);
  // No kernel is named here, so the choice is left to the library, unlike the Reference call
  // above.
  ASSERT_TRUE(encode_parity_into(*matrix, data, got_out));
  for (std::size_t p = 0; p < 6; ++p)
    EXPECT_TRUE(std::equal(want[p].begin(), want[p].end(), got_out[p].begin())) << p;
}

TEST(FecSelfcheck, recomputes_the_first_parity_byte) {
  // Two data datagrams of a one-block frame with k = 2, pct = 100 (m = 2), then its two parity datagrams.
  Shards packets(4, std::vector<std::uint8_t>(40, 0));
  // k sits from bit 22 and the percentage from bit 4, giving 0x00800640, stored low byte first at
  // offset 28 as 40 06 80 00.
  const std::uint32_t word = (2u << 22) | (100u << 4);
  for (auto& p : packets)
    for (int b = 0; b < 4; ++b) p[28 + b] = static_cast<std::uint8_t>(word >> (8 * b));
  packets[0][32] = 0x11;
  packets[1][32] = 0x22;
  auto matrix = cauchy_parity_matrix(2, 2);
  // The coefficients are 0x8E and 0xF4, so the products are 0x86 and 0x1E and the expected byte is
  // 0x98.
  const std::uint8_t expect = gf_mul(matrix->at(0, 0), 0x11) ^ gf_mul(matrix->at(0, 1), 0x22);
  EXPECT_EQ(fec_selfcheck_byte(2, 2, views(packets)), expect);
  // Datagram 2 is the first parity one, as parity follows the k data datagrams. The text reports
  // its stored byte beside the recomputed one, so both must read the same.
  packets[2][32] = expect;
  char want[96];
  std::snprintf(want, sizeof want, " selfcheck p0[32] (Cauchy m=2): emitido 0x%02x recalculado 0x%02x", expect,
                expect);
  // Neither k nor m is passed, so the block's shape has to come from the datagrams themselves.
  EXPECT_EQ(fec_selfcheck_text(views(packets)), want);
  // No parity datagram after the data: no check.
  packets.resize(2);
  EXPECT_EQ(fec_selfcheck_text(views(packets)), "");
}

}  // namespace
}  // namespace quorblend::host
