/*
 * Plans how a frame splits into blocks, builds parity matrices over GF(256) and multiplies data
 * shards by them. The encoding entry points end in one routine that checks shapes before handing
 * raw pointers to a kernel. The default kernel is picked once per process, by CPU support and by a
 * comparison with the table-driven reference. The self-check at the end works from finished
 * datagrams: it reads the block's shape back from a header and recomputes one parity byte.
 */
#include "stream_host/transport/rs.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include "kernels.hpp"

namespace quorblend::host {
namespace {

// Needs a non-zero divisor.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

std::string_view to_text(RsError error) {
  switch (error) {
    case RsError::BadParams: return "rs: parámetros imposibles para la matriz";
    case RsError::MismatchedLen: return "rs: fragmentos de longitudes distintas";
    case RsError::NotEnough: return "rs: faltan fragmentos";
  }
  return "rs: ?";
}

namespace rs_detail {

// Parity row p is the sum over i of coef[p * k + i] times data shard i. Addition in this field is
// XOR, so each row is cleared first and whatever the parity buffer held is lost.
void encode_reference(const std::uint8_t* coef, std::size_t k, std::size_t m, const std::uint8_t* const* data,
                      std::uint8_t* const* parity, std::size_t len) {
  for (std::size_t p = 0; p < m; ++p) {
    std::uint8_t* out = parity[p];
    std::fill(out, out + len, std::uint8_t{0});
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint8_t c = coef[p * k + i];
      // Zero has no logarithm, so zero coefficients and zero data bytes must bypass the tables;
      // their product adds nothing to the sum.
      if (c == 0) continue;
      const GfTables& gf = gf_tables();
      const std::size_t log_c = gf.log[c];
      const std::uint8_t* in = data[i];
      for (std::size_t b = 0; b < len; ++b) {
        // The two logarithms are added without reducing modulo 255, so the exponent table has to
        // cover sums up to 508.
        if (in[b] != 0) out[b] ^= gf.exp[log_c + gf.log[in[b]]];
      }
    }
  }
}

}  // namespace rs_detail

// Needs k + m within 255 so that every index below fits one byte. Zero parity rows are accepted
// and give an empty matrix.
std::expected<ParityMatrix, RsError> cauchy_parity_matrix(std::uint32_t k, std::uint32_t m) {
  if (k == 0 || k + m > 255) return std::unexpected(RsError::BadParams);
  ParityMatrix matrix{m, k, std::vector<std::uint8_t>(std::size_t{m} * k)};
  for (std::uint32_t p = 0; p < m; ++p) {
    for (std::uint32_t i = 0; i < k; ++i) {
      // Since p < m <= m + i, the XOR is never zero and always has an inverse. With m = 2 and k =
      // 3, row 1, column 0 is the inverse of 1 ^ 2 = 3. Row and column indices never overlap,
      // which makes this a Cauchy matrix: any k of the k + m shards are enough to rebuild the
      // data.
      matrix.coef[std::size_t{p} * k + i] = gf_inv(static_cast<std::uint8_t>(p ^ (m + i)));
    }
  }
  return matrix;
}

// Here n counts data and parity shards together. Multiplying the lower n - k rows by the inverse
// of the top k rows gives the parity part of a code whose data shards are sent unchanged.
std::expected<ParityMatrix, RsError> vandermonde_parity_matrix(std::uint32_t k, std::uint32_t n) {
  if (k == 0 || n <= k || n > 255) return std::unexpected(RsError::BadParams);
  // V: row 0 = (1, 0, …, 0); row r + 1 = (α^(r·c)) for c = 0..k−1.
  std::vector<std::vector<std::uint8_t>> v(n, std::vector<std::uint8_t>(k, 0));
  v[0][0] = 1;
  const GfTables& gf = gf_tables();
  for (std::uint32_t r = 0; r + 1 < n; ++r) {
    // Powers of α repeat every 255 steps, so reducing the exponent keeps the value and stays
    // inside the table.
    for (std::uint32_t c = 0; c < k; ++c) v[r + 1][c] = gf.exp[(std::size_t{r} * c) % 255];
  }
  // Gauss-Jordan inversion of the top k×k block.
  std::vector<std::vector<std::uint8_t>> top(v.begin(), v.begin() + k);
  std::vector<std::vector<std::uint8_t>> inv(k, std::vector<std::uint8_t>(k, 0));
  for (std::uint32_t i = 0; i < k; ++i) inv[i][i] = 1;
  for (std::uint32_t col = 0; col < k; ++col) {
    // A zero pivot cannot be scaled to one, so a lower row with a non-zero entry is swapped in.
    // Both matrices take the same swap, or the inverse would belong to a different matrix. If no
    // such row exists the block is singular.
    if (top[col][col] == 0) {
      std::uint32_t swap = col + 1;
      while (swap < k && top[swap][col] == 0) ++swap;
      if (swap == k) return std::unexpected(RsError::BadParams);
      std::swap(top[col], top[swap]);
      std::swap(inv[col], inv[swap]);
    }
    const std::uint8_t scale = gf_inv(top[col][col]);
    for (std::uint32_t c = 0; c < k; ++c) {
      top[col][c] = gf_mul(top[col][c], scale);
      inv[col][c] = gf_mul(inv[col][c], scale);
    }
    // Clearing the column above and below the pivot leaves the identity in top and the inverse in
    // inv, with no back substitution.
    for (std::uint32_t row = 0; row < k; ++row) {
      if (row == col || top[row][col] == 0) continue;
      const std::uint8_t f = top[row][col];
      for (std::uint32_t c = 0; c < k; ++c) {
        top[row][c] ^= gf_mul(f, top[col][c]);
        inv[row][c] ^= gf_mul(f, inv[col][c]);
      }
    }
  }
  ParityMatrix matrix{n - k, k, std::vector<std::uint8_t>(std::size_t{n - k} * k, 0)};
  for (std::uint32_t p = 0; p < n - k; ++p) {
    for (std::uint32_t c = 0; c < k; ++c) {
      std::uint8_t sum = 0;
      for (std::uint32_t j = 0; j < k; ++j) sum ^= gf_mul(v[k + p][j], inv[j][c]);
      matrix.coef[std::size_t{p} * k + c] = sum;
    }
  }
  return matrix;
}

std::string_view kernel_name(GfKernel kernel) {
  switch (kernel) {
    case GfKernel::Reference: return "reference";
    case GfKernel::Scalar: return "scalar";
    case GfKernel::Ssse3: return "ssse3";
    case GfKernel::Avx2: return "avx2";
    case GfKernel::Avx512: return "avx512";
    case GfKernel::GfniAvx2: return "gfni-avx2";
    case GfKernel::GfniAvx512: return "gfni-avx512";
  }
  return "?";
}

bool kernel_supported(GfKernel kernel) {
  // Safe to repeat; needed when this runs before the runtime's own constructors have.
  __builtin_cpu_init();
  switch (kernel) {
    case GfKernel::Reference:
    case GfKernel::Scalar: return true;
    case GfKernel::Ssse3: return __builtin_cpu_supports("ssse3");
    case GfKernel::Avx2: return __builtin_cpu_supports("avx2");
    case GfKernel::Avx512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    // GFNI supplies the field instructions but not the vector width, so the matching vector
    // features are checked as well.
    case GfKernel::GfniAvx2: return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx2");
    case GfKernel::GfniAvx512:
      return __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw");
  }
  return false;
}

namespace {

// Does not look at the CPU: callers test kernel_supported before they run what this returns.
rs_detail::KernelFn kernel_fn(GfKernel kernel) {
  switch (kernel) {
    case GfKernel::Reference: return rs_detail::encode_reference;
    case GfKernel::Scalar: return rs_detail::encode_scalar;
    case GfKernel::Ssse3: return rs_detail::encode_ssse3;
    case GfKernel::Avx2: return rs_detail::encode_avx2;
    case GfKernel::Avx512: return rs_detail::encode_avx512;
    case GfKernel::GfniAvx2: return rs_detail::encode_gfni_avx2;
    case GfKernel::GfniAvx512: return rs_detail::encode_gfni_avx512;
  }
  return rs_detail::encode_reference;
}

// A kernel is trusted only after it reproduced the reference on a block whose shape walks every column
// path (full tiles, the overlapping last tile, the narrow tile and the byte loop) and more rows than any
// group holds. Cheap (a few microseconds, once per process), and it keeps a CPU or emulator that
// misreports a feature from ever corrupting parity.
bool reproduces_reference(rs_detail::KernelFn fn) {
  constexpr std::size_t kK = 7, kM = 13;
  static constexpr std::size_t kLens[] = {1040, 200, 100, 40, 33, 17, 5, 1};
  std::array<std::uint8_t, kK * kM> coef{};
  // A fixed seed makes every run test the same bytes. It must not be zero, since this
  // shift-and-XOR generator would then return only zeros.
  std::uint32_t seed = 0x2545F491u;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return static_cast<std::uint8_t>(seed >> 11);
  };
  for (auto& c : coef) c = next();
  coef[3] = 0;  // a zero coefficient too
  std::vector<std::uint8_t> in(kK * 1040), want(kM * 1040), got(kM * 1040);
  for (auto& b : in) b = next();
  for (const std::size_t len : kLens) {
    std::array<const std::uint8_t*, kK> data{};
    std::array<std::uint8_t*, kM> want_rows{}, got_rows{};
    // Rows are packed len bytes apart, so each length uses only the front of buffers sized for the
    // longest one.
    for (std::size_t i = 0; i < kK; ++i) data[i] = in.data() + i * len;
    for (std::size_t p = 0; p < kM; ++p) {
      want_rows[p] = want.data() + p * len;
      got_rows[p] = got.data() + p * len;
    }
    rs_detail::encode_reference(coef.data(), kK, kM, data.data(), want_rows.data(), len);
    fn(coef.data(), kK, kM, data.data(), got_rows.data(), len);
    // Only the first kM * len bytes belong to this round; beyond them lie results of earlier,
    // longer rounds.
    if (!std::equal(want.begin(), want.begin() + kM * len, got.begin())) return false;
  }
  return true;
}

GfKernel choose_kernel() {
  static constexpr GfKernel kPreference[] = {GfKernel::GfniAvx512, GfKernel::GfniAvx2, GfKernel::Avx512,
                                             GfKernel::Avx2, GfKernel::Ssse3};
  for (const GfKernel kernel : kPreference) {
    // Support has to be tested first: the comparison executes the kernel, and an instruction the
    // CPU lacks would end the process.
    if (kernel_supported(kernel) && reproduces_reference(kernel_fn(kernel))) return kernel;
  }
  return GfKernel::Scalar;
}

std::expected<void, RsError> run_kernel(rs_detail::KernelFn fn, const ParityMatrix& matrix,
                                        std::span<const ConstByteSpan> data,
                                        std::span<const MutableByteSpan> parity) {
  // These checks also protect the code below: a non-zero column count makes data[0] valid, and the
  // limit of 255 matches the pointer arrays.
  if (matrix.cols == 0 || data.size() != matrix.cols || parity.size() != matrix.rows ||
      matrix.coef.size() != std::size_t{matrix.rows} * matrix.cols || matrix.cols > 255 || matrix.rows > 255) {
    return std::unexpected(RsError::BadParams);
  }
  const std::size_t len = data[0].size();
  for (const auto& d : data) {
    if (d.size() != len) return std::unexpected(RsError::MismatchedLen);
  }
  for (const auto& p : parity) {
    if (p.size() != len) return std::unexpected(RsError::MismatchedLen);
  }
  // No parity rows or empty shards count as success, with nothing written.
  if (matrix.rows == 0 || len == 0) return {};
  std::array<const std::uint8_t*, 255> in{};
  std::array<std::uint8_t*, 255> out{};
  for (std::size_t i = 0; i < data.size(); ++i) in[i] = data[i].data();
  for (std::size_t p = 0; p < parity.size(); ++p) out[p] = parity[p].data();
  fn(matrix.coef.data(), matrix.cols, matrix.rows, in.data(), out.data(), len);
  return {};
}

}  // namespace

GfKernel active_kernel() {
  // The static is initialised on the first call, and concurrent first callers wait for it, so the
  // trial runs happen once.
  static const GfKernel chosen = choose_kernel();
  return chosen;
}

std::expected<void, RsError> encode_parity_with(GfKernel kernel, const ParityMatrix& matrix,
                                                std::span<const ConstByteSpan> data,
                                                std::span<const MutableByteSpan> parity) {
  // An unsupported choice still yields parity through the reference kernel, not an error. Unlike
  // the default path, a supported one is used here without the trial comparison.
  if (!kernel_supported(kernel)) kernel = GfKernel::Reference;
  return run_kernel(kernel_fn(kernel), matrix, data, parity);
}

std::expected<void, RsError> encode_parity_into(const ParityMatrix& matrix, std::span<const ConstByteSpan> data,
                                                std::span<const MutableByteSpan> parity) {
  // The function pointer is resolved once, so later calls pay only for the shape checks and the
  // encoding.
  static const rs_detail::KernelFn fn = kernel_fn(active_kernel());
  return run_kernel(fn, matrix, data, parity);
}

std::expected<std::vector<std::vector<std::uint8_t>>, RsError> encode_parity(const ParityMatrix& matrix,
                                                                          std::span<const ConstByteSpan> data) {
  // Empty input gets this far with length zero and is then rejected as BadParams by the shape
  // check.
  const std::size_t len = data.empty() ? 0 : data[0].size();
  std::vector<std::vector<std::uint8_t>> shards(matrix.rows, std::vector<std::uint8_t>(len));
  std::vector<MutableByteSpan> out(shards.begin(), shards.end());
  if (auto done = encode_parity_into(matrix, data, out); !done) return std::unexpected(done.error());
  return shards;
}

// Takes n data datagrams, a parity percentage p and a minimum parity count r per block. Each
// block's data and parity together stay within 255 shards.
FecPlan plan_frame_fec(std::uint32_t n, std::uint32_t p, std::uint32_t r) {
  FecPlan plan;
  // An empty frame is planned as one datagram, which also keeps the block count, a divisor below,
  // above zero.
  if (n == 0) n = 1;
  // The largest k whose parity still fits. At 20%, 25500 / 120 = 212, less 3 gives 209; such a
  // block ends with 44 parity shards, 253 in all, so the 3 absorbs the upward rounding.
  const std::int64_t maxk_raw = std::int64_t{25500} / (100 + std::int64_t{p}) - 3;
  const std::uint64_t maxk = static_cast<std::uint64_t>(std::max<std::int64_t>(maxk_raw, 1));
  std::uint64_t blocks = ceil_div(n, maxk);
  plan.fec_on = blocks <= 4;
  // Past four blocks parity is dropped and blocks grow to 255. At 20%, 1000 datagrams would need
  // five blocks, so they go as four of 250 without parity.
  if (!plan.fec_on) blocks = ceil_div(n, 255);
  plan.announced_blocks = static_cast<std::uint32_t>(blocks);
  // Rounding up leaves any shortfall to the last block: 500 datagrams in three blocks become 167,
  // 167 and 166.
  const std::uint64_t size = ceil_div(n, blocks);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint64_t first = b * size;
    if (first >= n) break;
    const std::uint64_t k = std::min<std::uint64_t>(first + size, n) - first;
    FecBlock block{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(k), 0, 0};
    if (plan.fec_on && k <= 254) {
      const std::uint64_t cap = 255 - k;
      std::uint64_t m = ceil_div(std::uint64_t{p} * k, 100);
      // Even at 0% a block gets at least one parity shard while parity is on.
      m = std::max<std::uint64_t>({m, r, 1});
      m = std::min(m, cap);
      // The datagram header carries the percentage and not m, so m must be exactly what the
      // percentage yields. For k = 167 at 20%, m starts at 34, which needs 21%, and 21% of 167
      // rounds up to 36, the count kept. If that exceeds the cap, a smaller m is tried. The 255%
      // ceiling can undercut r: with k = 1 and r = 5, three shards result.
      while (m > 0) {
        const std::uint64_t pct = std::min<std::uint64_t>(ceil_div(100 * m, k), 255);
        const std::uint64_t sent = ceil_div(pct * k, 100);
        if (sent <= cap) {
          block.m = static_cast<std::uint32_t>(sent);
          block.pct = static_cast<std::uint32_t>(pct);
          break;
        }
        --m;
      }
    }
    plan.blocks.push_back(block);
  }
  return plan;
}

// Recomputes byte 32 of the first parity shard. In row 0 of the Cauchy matrix the coefficient is
// the inverse of 0 ^ (m + i), hence m + i here; parity from the Vandermonde matrix would not
// match. Needs m above zero, because m + i must have an inverse.
std::uint8_t fec_selfcheck_byte(std::uint32_t k, std::uint32_t m, std::span<const ConstByteSpan> packets) {
  std::uint8_t sum = 0;
  for (std::uint32_t i = 0; i < k && i < packets.size(); ++i) {
    if (packets[i].size() > 32) sum ^= gf_mul(gf_inv(static_cast<std::uint8_t>(m + i)), packets[i][32]);
  }
  return sum;
}

// Expects unsealed datagrams in send order, starting at a block's first data datagram. Returns an
// empty string when the block has no parity or a needed datagram is absent or too short.
std::string fec_selfcheck_text(std::span<const ConstByteSpan> packets) {
  if (packets.empty() || packets[0].size() < 32) return {};
  const ConstByteSpan first = packets[0];
  // The word is little-endian: k sits in the top ten bits and the percentage in bits 4 to 11. With
  // k = 167 and 21%, m comes back as 36 and packets[167] is the first parity datagram.
  const std::uint32_t word = std::uint32_t{first[28]} | (std::uint32_t{first[29]} << 8) |
                             (std::uint32_t{first[30]} << 16) | (std::uint32_t{first[31]} << 24);
  const std::uint32_t k = word >> 22;
  const std::uint32_t pct = (word >> 4) & 0xFF;
  const auto m = static_cast<std::uint32_t>(ceil_div(std::uint64_t{pct} * k, 100));
  if (k == 0 || m == 0 || packets.size() <= k || packets[k].size() <= 32) return {};
  for (std::uint32_t i = 0; i < k; ++i) {
    if (packets[i].size() <= 32) return {};
  }
  char text[96];
  std::snprintf(text, sizeof text, " selfcheck p0[32] (Cauchy m=%u): emitido 0x%02x recalculado 0x%02x", m,
                packets[k][32], fec_selfcheck_byte(k, m, packets));
  return text;
}

}  // namespace quorblend::host
