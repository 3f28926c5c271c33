// Vector forms of the parity loop. Each function carries its own target attribute, so the file is built
// for plain x86-64 and the instructions run only where the dispatcher found them (rs.cpp).
//
// Shape shared by all of them: a tile of R parity rows × T vector chunks of columns lives in registers;
// for each data shard the chunk is loaded (and split into nibbles) once and applied to the R rows, so data
// loads and nibble splits are shared by R products and the coefficient tables by T chunks. The tables are
// indexed by coefficient value (256 entries, 8 KiB of nibble tables, 2 KiB of affine matrices), so no
// per-matrix preparation is needed and they stay in L1 whatever k and m are.
//
// Every tile writes its outputs without reading them, so the last tile of a row is placed to end at the
// row's end and may overlap the one before: those bytes are computed twice, identically.

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "kernels.hpp"

namespace quorblend::host::rs_detail {
namespace {

// Rows r0..r0+rows−1 of the product for columns [col, col + n), one byte at a time.
void scalar_rows(const std::uint8_t* coef, std::size_t k, std::size_t rows, const std::uint8_t* const* data,
                 std::uint8_t* const* parity, std::size_t col, std::size_t n) {
  const KernelTables& t = kernel_tables();
  for (std::size_t r = 0; r < rows; ++r) {
    std::uint8_t* out = parity[r] + col;
    std::memset(out, 0, n);
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint8_t c = coef[r * k + i];
      if (c == 0) continue;
      const std::uint8_t* row = t.mul[c];
      const std::uint8_t* in = data[i] + col;
      for (std::size_t b = 0; b < n; ++b) out[b] ^= row[in[b]];
    }
  }
}

// Runs Tile<R>(coef of row r0, parity of row r0, col) over all columns with chunks of width W, the last
// tile overlapping; columns left over when len < W go to the narrower tile or to the scalar loop.
template <std::size_t W, std::size_t W1, class Wide, class Narrow>
inline void sweep_columns(std::size_t len, Wide wide, Narrow narrow, const std::uint8_t* coef, std::size_t k,
                          std::size_t rows, const std::uint8_t* const* data, std::uint8_t* const* parity) {
  if (len >= W) {
    std::size_t col = 0;
    for (; col + W <= len; col += W) wide(col);
    if (col < len) wide(len - W);
  } else if (len >= W1) {
    std::size_t col = 0;
    for (; col + W1 <= len; col += W1) narrow(col);
    if (col < len) narrow(len - W1);
  } else {
    scalar_rows(coef, k, rows, data, parity, 0, len);
  }
}

// ---------------------------------------------------------------------------------------------------
// SSSE3: 16-byte PSHUFB nibble lookups.

template <std::size_t R, std::size_t T>
__attribute__((target("ssse3"))) inline void ssse3_tile(const std::uint8_t* coef, std::size_t k,
                                                        const std::uint8_t* const* data,
                                                        std::uint8_t* const* parity, std::size_t col) {
  const NibbleTable* tables = kernel_tables().nibble;
  const __m128i mask = _mm_set1_epi8(0x0f);
  __m128i acc[R][T];
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (std::size_t t = 0; t < T; ++t) acc[r][t] = _mm_setzero_si128();
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint8_t* in = data[i] + col;
    __m128i lo[T], hi[T];
#pragma GCC unroll 16
    for (std::size_t t = 0; t < T; ++t) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * t));
      lo[t] = _mm_and_si128(x, mask);
      hi[t] = _mm_and_si128(_mm_srli_epi16(x, 4), mask);
    }
#pragma GCC unroll 16
    for (std::size_t r = 0; r < R; ++r) {
      const NibbleTable& nt = tables[coef[r * k + i]];
      const __m128i tl = _mm_load_si128(reinterpret_cast<const __m128i*>(nt.lo));
      const __m128i th = _mm_load_si128(reinterpret_cast<const __m128i*>(nt.hi));
#pragma GCC unroll 16
      for (std::size_t t = 0; t < T; ++t)
        acc[r][t] = _mm_xor_si128(acc[r][t], _mm_xor_si128(_mm_shuffle_epi8(tl, lo[t]), _mm_shuffle_epi8(th, hi[t])));
    }
  }
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (std::size_t t = 0; t < T; ++t)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(parity[r] + col + 16 * t), acc[r][t]);
}

template <std::size_t R>
__attribute__((target("ssse3"))) void ssse3_rows(const std::uint8_t* coef, std::size_t k,
                                                 const std::uint8_t* const* data, std::uint8_t* const* parity,
                                                 std::size_t len) {
  sweep_columns<32, 16>(
      len, [&](std::size_t col) { ssse3_tile<R, 2>(coef, k, data, parity, col); },
      [&](std::size_t col) { ssse3_tile<R, 1>(coef, k, data, parity, col); }, coef, k, R, data, parity);
}

// ---------------------------------------------------------------------------------------------------
// AVX2: 32-byte VPSHUFB nibble lookups; the 16-byte tables are broadcast to both lanes by the load.
//
// A small block (k of 10–60, ~1 KB shards) is only 8–16 tiles per row group, so each tile is inlined
// into its group's column loop and the tables' base is taken once per call. The loop is bound by the
// vector pipes (two shuffles and two XORs per product and chunk): the coefficient and table address
// read per product run beside them on the integer side, and copying a group's tables together first
// measured no faster.

// Two orders of the same products. Up to two rows: both rows' tables stay in registers for the shard
// and each chunk is split and applied to both in turn, so a tile can be four chunks wide. More rows:
// the chunks are split first and held, and each row's tables are loaded once for all of them.
template <std::size_t R, std::size_t T>
__attribute__((target("avx2"), always_inline)) inline void avx2_tile(const NibbleTable* nibble,
                                                                     const std::uint8_t* coef, std::size_t k,
                                                                     const std::uint8_t* const* data,
                                                                     std::uint8_t* const* parity,
                                                                     std::size_t col) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  __m256i acc[R][T];
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (std::size_t t = 0; t < T; ++t) acc[r][t] = _mm256_setzero_si256();
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint8_t* in = data[i] + col;
    if constexpr (R <= 2) {
      __m256i tl[R], th[R];
#pragma GCC unroll 16
      for (std::size_t r = 0; r < R; ++r) {
        const NibbleTable& nt = nibble[coef[r * k + i]];
        tl[r] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nt.lo)));
        th[r] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nt.hi)));
      }
#pragma GCC unroll 16
      for (std::size_t t = 0; t < T; ++t) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * t));
        const __m256i lo = _mm256_and_si256(x, mask);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), mask);
#pragma GCC unroll 16
        for (std::size_t r = 0; r < R; ++r)
          acc[r][t] = _mm256_xor_si256(
              acc[r][t], _mm256_xor_si256(_mm256_shuffle_epi8(tl[r], lo), _mm256_shuffle_epi8(th[r], hi)));
      }
    } else {
      __m256i lo[T], hi[T];
#pragma GCC unroll 16
      for (std::size_t t = 0; t < T; ++t) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * t));
        lo[t] = _mm256_and_si256(x, mask);
        hi[t] = _mm256_and_si256(_mm256_srli_epi16(x, 4), mask);
      }
#pragma GCC unroll 16
      for (std::size_t r = 0; r < R; ++r) {
        const NibbleTable& nt = nibble[coef[r * k + i]];
        const __m256i tl = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nt.lo)));
        const __m256i th = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nt.hi)));
#pragma GCC unroll 16
        for (std::size_t t = 0; t < T; ++t)
          acc[r][t] = _mm256_xor_si256(
              acc[r][t], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo[t]), _mm256_shuffle_epi8(th, hi[t])));
      }
    }
  }
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (std::size_t t = 0; t < T; ++t)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(parity[r] + col + 32 * t), acc[r][t]);
}

// Columns in tiles of T chunks, the last one overlapping; rows shorter than a tile take one-chunk
// tiles, rows shorter than a chunk the byte loop.
template <std::size_t R, std::size_t T>
__attribute__((target("avx2"))) void avx2_rows(const NibbleTable* nibble, const std::uint8_t* coef,
                                               std::size_t k, const std::uint8_t* const* data,
                                               std::uint8_t* const* parity, std::size_t len) {
  constexpr std::size_t kWide = 32 * T;
  if (len >= kWide) {
    std::size_t col = 0;
    for (; col + kWide <= len; col += kWide) avx2_tile<R, T>(nibble, coef, k, data, parity, col);
    if (col < len) avx2_tile<R, T>(nibble, coef, k, data, parity, len - kWide);
  } else if (len >= 32) {
    std::size_t col = 0;
    for (; col + 32 <= len; col += 32) avx2_tile<R, 1>(nibble, coef, k, data, parity, col);
    if (col < len) avx2_tile<R, 1>(nibble, coef, k, data, parity, len - 32);
  } else {
    scalar_rows(coef, k, R, data, parity, 0, len);
  }
}

// Groups of at most four rows, each with the widest tile whose accumulators, chunk nibbles, tables and
// mask fit the 16 vector registers. Six-row groups (one chunk wide, the data read once less for m = 12)
// measured slower than four-row ones.
__attribute__((target("avx2"))) void avx2_group(const NibbleTable* nibble, const std::uint8_t* coef, std::size_t k,
                                                std::size_t rows, const std::uint8_t* const* data,
                                                std::uint8_t* const* parity, std::size_t len) {
  switch (rows) {
    case 1: return avx2_rows<1, 4>(nibble, coef, k, data, parity, len);
    case 2: return avx2_rows<2, 4>(nibble, coef, k, data, parity, len);
    case 3: return avx2_rows<3, 2>(nibble, coef, k, data, parity, len);
    default: return avx2_rows<4, 2>(nibble, coef, k, data, parity, len);
  }
}

// Blocks of more than four rows (a big frame's block, or any block at a high repair share): the row
// groups above would each read the whole block again, from L2 once it outgrows L1, and split every chunk
// into nibbles again. Instead the data is split once, a 64-byte column strip at a time, into a buffer
// (at most 255 × 128 bytes) that every row group then reads from L1: each data byte leaves memory once
// whatever m is, a product costs its two shuffles and two XORs, and the accumulators, the strip's four
// nibble registers and the two tables fit the register file without a spill. Five- and six-row groups,
// three-chunk strips and a per-call table of coefficient offsets all measured slower.
constexpr std::size_t kStripChunks = 2;
constexpr std::size_t kStripBytes = 32 * kStripChunks;

struct alignas(32) NibbleStrip {
  __m256i lo[kStripChunks];
  __m256i hi[kStripChunks];
};

template <std::size_t R>
__attribute__((target("avx2"), always_inline)) inline void avx2_strip_group(const NibbleTable* nibble,
                                                                            const std::uint8_t* coef,
                                                                            std::size_t k,
                                                                            const NibbleStrip* strip,
                                                                            std::uint8_t* const* parity,
                                                                            std::size_t col) {
  constexpr std::size_t T = kStripChunks;
  __m256i acc[R][T];
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (std::size_t t = 0; t < T; ++t) acc[r][t] = _mm256_setzero_si256();
  for (std::size_t i = 0; i < k; ++i) {
    const NibbleStrip& s = strip[i];
#pragma GCC unroll 16
    for (std::size_t r = 0; r < R; ++r) {
      const NibbleTable& nt = nibble[coef[r * k + i]];
      const __m256i tl = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nt.lo)));
      const __m256i th = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nt.hi)));
#pragma GCC unroll 16
      for (std::size_t t = 0; t < T; ++t) acc[r][t] = _mm256_xor_si256(acc[r][t], _mm256_shuffle_epi8(tl, s.lo[t]));
#pragma GCC unroll 16
      for (std::size_t t = 0; t < T; ++t) acc[r][t] = _mm256_xor_si256(acc[r][t], _mm256_shuffle_epi8(th, s.hi[t]));
    }
  }
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (std::size_t t = 0; t < T; ++t)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(parity[r] + col + 32 * t), acc[r][t]);
}

constexpr std::size_t kStripRows = 4;

__attribute__((target("avx2"))) void avx2_one_strip(const NibbleTable* nibble, const std::uint8_t* coef,
                                                    std::size_t k, std::size_t m, const std::uint8_t* const* data,
                                                    std::uint8_t* const* parity, std::size_t col,
                                                    NibbleStrip* strip) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  for (std::size_t i = 0; i < k; ++i) {
#pragma GCC unroll 16
    for (std::size_t t = 0; t < kStripChunks; ++t) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data[i] + col + 32 * t));
      strip[i].lo[t] = _mm256_and_si256(x, mask);
      strip[i].hi[t] = _mm256_and_si256(_mm256_srli_epi16(x, 4), mask);
    }
  }
  std::size_t p = 0;
  for (; p + kStripRows <= m; p += kStripRows)
    avx2_strip_group<kStripRows>(nibble, coef + p * k, k, strip, parity + p, col);
  switch (m - p) {
    case 1: return avx2_strip_group<1>(nibble, coef + p * k, k, strip, parity + p, col);
    case 2: return avx2_strip_group<2>(nibble, coef + p * k, k, strip, parity + p, col);
    case 3: return avx2_strip_group<3>(nibble, coef + p * k, k, strip, parity + p, col);
    default: return;
  }
}

// Rows of at least one strip; the last strip ends at the row's end and may overlap the one before.
__attribute__((target("avx2"))) void avx2_strips(const NibbleTable* nibble, const std::uint8_t* coef, std::size_t k,
                                                 std::size_t m, const std::uint8_t* const* data,
                                                 std::uint8_t* const* parity, std::size_t len) {
  std::array<NibbleStrip, 255> strip;
  std::size_t col = 0;
  for (; col + kStripBytes <= len; col += kStripBytes)
    avx2_one_strip(nibble, coef, k, m, data, parity, col, strip.data());
  if (col < len) avx2_one_strip(nibble, coef, k, m, data, parity, len - kStripBytes, strip.data());
}

// ---------------------------------------------------------------------------------------------------
// AVX-512BW: 64-byte VPSHUFB nibble lookups.

template <std::size_t R, std::size_t T>
__attribute__((target("avx512f,avx512bw"))) inline void avx512_tile(const std::uint8_t* coef, std::size_t k,
                                                                     const std::uint8_t* const* data,
                                                                     std::uint8_t* const* parity,
                                                                     std::size_t col) {
  const NibbleTable* tables = kernel_tables().nibble;
  const __m512i mask = _mm512_set1_epi8(0x0f);
  __m512i acc[R][T];
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (std::size_t t = 0; t < T; ++t) acc[r][t] = _mm512_setzero_si512();
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint8_t* in = data[i] + col;
    __m512i lo[T], hi[T];
#pragma GCC unroll 16
    for (std::size_t t = 0; t < T; ++t) {
      const __m512i x = _mm512_loadu_si512(in + 64 * t);
      lo[t] = _mm512_and_si512(x, mask);
      hi[t] = _mm512_and_si512(_mm512_srli_epi16(x, 4), mask);
    }
#pragma GCC unroll 16
    for (std::size_t r = 0; r < R; ++r) {
      const NibbleTable& nt = tables[coef[r * k + i]];
      const __m512i tl = _mm512_maskz_broadcast_i32x4(static_cast<__mmask16>(0xFFFF), _mm_load_si128(reinterpret_cast<const __m128i*>(nt.lo)));
      const __m512i th = _mm512_maskz_broadcast_i32x4(static_cast<__mmask16>(0xFFFF), _mm_load_si128(reinterpret_cast<const __m128i*>(nt.hi)));
#pragma GCC unroll 16
      for (std::size_t t = 0; t < T; ++t)
        acc[r][t] = _mm512_ternarylogic_epi64(acc[r][t], _mm512_shuffle_epi8(tl, lo[t]),
                                              _mm512_shuffle_epi8(th, hi[t]), 0x96);
    }
  }
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (std::size_t t = 0; t < T; ++t) _mm512_storeu_si512(parity[r] + col + 64 * t, acc[r][t]);
}

template <std::size_t R>
__attribute__((target("avx512f,avx512bw"))) void avx512_rows(const std::uint8_t* coef, std::size_t k,
                                                             const std::uint8_t* const* data,
                                                             std::uint8_t* const* parity, std::size_t len) {
  sweep_columns<128, 64>(
      len, [&](std::size_t col) { avx512_tile<R, 2>(coef, k, data, parity, col); },
      [&](std::size_t col) { avx512_tile<R, 1>(coef, k, data, parity, col); }, coef, k, R, data, parity);
}

// ---------------------------------------------------------------------------------------------------
// GFNI: multiplication by a constant is linear over GF(2), so one affine transform per product does it
// for any field polynomial (GF2P8MULB itself is fixed to the AES polynomial and is of no use here).

// The affine matrices of a row group's coefficients, column by column (the R matrices of data shard i
// at [i * R, i * R + R)), looked up once per call instead of once per tile: each tile then reads one
// broadcast per product, and a small block's few tiles no longer pay the two table reads each.
template <std::size_t R>
inline void gather_affine(const std::uint8_t* coef, std::size_t k, std::uint64_t* out) {
  const std::uint64_t* affine = kernel_tables().affine;
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t r = 0; r < R; ++r) out[i * R + r] = affine[coef[r * k + i]];
}

template <std::size_t R, std::size_t T>
__attribute__((target("gfni,avx2"))) inline void gfni_avx2_tile(const std::uint64_t* affine, std::size_t k,
                                                                const std::uint8_t* const* data,
                                                                std::uint8_t* const* parity, std::size_t col) {
  __m256i acc[R][T];
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (std::size_t t = 0; t < T; ++t) acc[r][t] = _mm256_setzero_si256();
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint8_t* in = data[i] + col;
    __m256i x[T];
#pragma GCC unroll 16
    for (std::size_t t = 0; t < T; ++t) x[t] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * t));
#pragma GCC unroll 16
    for (std::size_t r = 0; r < R; ++r) {
      const __m256i a = _mm256_set1_epi64x(static_cast<long long>(affine[i * R + r]));
#pragma GCC unroll 16
      for (std::size_t t = 0; t < T; ++t)
        acc[r][t] = _mm256_xor_si256(acc[r][t], _mm256_gf2p8affine_epi64_epi8(x[t], a, 0));
    }
  }
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (std::size_t t = 0; t < T; ++t)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(parity[r] + col + 32 * t), acc[r][t]);
}

template <std::size_t R>
__attribute__((target("gfni,avx2"))) void gfni_avx2_rows(const std::uint8_t* coef, std::size_t k,
                                                        const std::uint8_t* const* data,
                                                        std::uint8_t* const* parity, std::size_t len) {
  std::array<std::uint64_t, R * 255> affine;
  gather_affine<R>(coef, k, affine.data());
  sweep_columns<64, 32>(
      len, [&](std::size_t col) { gfni_avx2_tile<R, 2>(affine.data(), k, data, parity, col); },
      [&](std::size_t col) { gfni_avx2_tile<R, 1>(affine.data(), k, data, parity, col); }, coef, k, R, data, parity);
}

template <std::size_t R, std::size_t T>
__attribute__((target("gfni,avx512f,avx512bw"))) inline void gfni_avx512_tile(const std::uint64_t* affine,
                                                                              std::size_t k,
                                                                              const std::uint8_t* const* data,
                                                                              std::uint8_t* const* parity,
                                                                              std::size_t col) {
  __m512i acc[R][T];
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (std::size_t t = 0; t < T; ++t) acc[r][t] = _mm512_setzero_si512();
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint8_t* in = data[i] + col;
    __m512i x[T];
#pragma GCC unroll 16
    for (std::size_t t = 0; t < T; ++t) x[t] = _mm512_loadu_si512(in + 64 * t);
#pragma GCC unroll 16
    for (std::size_t r = 0; r < R; ++r) {
      const __m512i a = _mm512_set1_epi64(static_cast<long long>(affine[i * R + r]));
#pragma GCC unroll 16
      for (std::size_t t = 0; t < T; ++t)
        acc[r][t] = _mm512_xor_si512(acc[r][t], _mm512_gf2p8affine_epi64_epi8(x[t], a, 0));
    }
  }
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (std::size_t t = 0; t < T; ++t) _mm512_storeu_si512(parity[r] + col + 64 * t, acc[r][t]);
}

template <std::size_t R>
__attribute__((target("gfni,avx512f,avx512bw"))) void gfni_avx512_rows(const std::uint8_t* coef, std::size_t k,
                                                                      const std::uint8_t* const* data,
                                                                      std::uint8_t* const* parity,
                                                                      std::size_t len) {
  std::array<std::uint64_t, R * 255> affine;
  gather_affine<R>(coef, k, affine.data());
  sweep_columns<128, 64>(
      len, [&](std::size_t col) { gfni_avx512_tile<R, 2>(affine.data(), k, data, parity, col); },
      [&](std::size_t col) { gfni_avx512_tile<R, 1>(affine.data(), k, data, parity, col); }, coef, k, R, data, parity);
}

// ---------------------------------------------------------------------------------------------------
// Row grouping: full groups of kMax rows, then one group of the rows left over.

template <std::size_t kMax, template <std::size_t> class Rows>
struct RowGroups {
  template <std::size_t R>
  static void one(const std::uint8_t* coef, std::size_t k, std::size_t rows, const std::uint8_t* const* data,
                  std::uint8_t* const* parity, std::size_t len) {
    if constexpr (R == 0) {
      (void)coef, (void)k, (void)rows, (void)data, (void)parity, (void)len;
    } else if (rows == R) {
      Rows<R>::run(coef, k, data, parity, len);
    } else {
      one<R - 1>(coef, k, rows, data, parity, len);
    }
  }
  static void run(const std::uint8_t* coef, std::size_t k, std::size_t m, const std::uint8_t* const* data,
                  std::uint8_t* const* parity, std::size_t len) {
    for (std::size_t p = 0; p < m; p += kMax) {
      const std::size_t rows = std::min(kMax, m - p);
      one<kMax>(coef + p * k, k, rows, data, parity + p, len);
    }
  }
};

#define QB_ROWS_ADAPTER(name, fn)                                                                          \
  template <std::size_t R>                                                                                 \
  struct name {                                                                                            \
    static void run(const std::uint8_t* coef, std::size_t k, const std::uint8_t* const* data,             \
                    std::uint8_t* const* parity, std::size_t len) {                                        \
      fn<R>(coef, k, data, parity, len);                                                                   \
    }                                                                                                      \
  };
QB_ROWS_ADAPTER(Ssse3Rows, ssse3_rows)
QB_ROWS_ADAPTER(Avx512Rows, avx512_rows)
QB_ROWS_ADAPTER(GfniAvx2Rows, gfni_avx2_rows)
QB_ROWS_ADAPTER(GfniAvx512Rows, gfni_avx512_rows)
#undef QB_ROWS_ADAPTER

}  // namespace

void encode_scalar(const std::uint8_t* coef, std::size_t k, std::size_t m, const std::uint8_t* const* data,
                   std::uint8_t* const* parity, std::size_t len) {
  scalar_rows(coef, k, m, data, parity, 0, len);
}

// Group sizes keep accumulators, nibble registers and tables within the register file (16 vector
// registers below AVX-512, 32 with it): R × T accumulators + 2T nibble registers + 2 tables + the mask.
void encode_ssse3(const std::uint8_t* coef, std::size_t k, std::size_t m, const std::uint8_t* const* data,
                  std::uint8_t* const* parity, std::size_t len) {
  RowGroups<4, Ssse3Rows>::run(coef, k, m, data, parity, len);
}

void encode_avx2(const std::uint8_t* coef, std::size_t k, std::size_t m, const std::uint8_t* const* data,
                 std::uint8_t* const* parity, std::size_t len) {
  const NibbleTable* nibble = kernel_tables().nibble;
  if (m > 4 && len >= kStripBytes) return avx2_strips(nibble, coef, k, m, data, parity, len);
  for (std::size_t p = 0; p < m; p += 4)
    avx2_group(nibble, coef + p * k, k, std::min<std::size_t>(4, m - p), data, parity + p, len);
}

void encode_avx512(const std::uint8_t* coef, std::size_t k, std::size_t m, const std::uint8_t* const* data,
                   std::uint8_t* const* parity, std::size_t len) {
  RowGroups<10, Avx512Rows>::run(coef, k, m, data, parity, len);
}

void encode_gfni_avx2(const std::uint8_t* coef, std::size_t k, std::size_t m, const std::uint8_t* const* data,
                      std::uint8_t* const* parity, std::size_t len) {
  RowGroups<6, GfniAvx2Rows>::run(coef, k, m, data, parity, len);
}

void encode_gfni_avx512(const std::uint8_t* coef, std::size_t k, std::size_t m, const std::uint8_t* const* data,
                        std::uint8_t* const* parity, std::size_t len) {
  RowGroups<12, GfniAvx512Rows>::run(coef, k, m, data, parity, len);
}

}  // namespace quorblend::host::rs_detail
