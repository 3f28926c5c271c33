#pragma once
// Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D, generator 2) for the video and audio
// datagrams: the field arithmetic, the two parity matrices, the parity encoder and the plan that groups
// one video frame's datagrams into FEC blocks. Everything here is a pure function over constant tables
// and the caller's buffers, so the video and audio threads use it at the same time without locks.
//
// A client rebuilds lost shards with the same matrices: a block's full encoding matrix is the k×k
// identity (shard j < k is data shard j) followed by the m parity rows (shard k+p is parity shard p).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorblend::host {

using ConstByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;

enum class RsError {
  BadParams,      // a matrix that cannot be built for these counts, or a singular top block
  MismatchedLen,  // shards of unequal length
  NotEnough,      // not produced by any operation here; kept so the error set matches the client's decoder
};

std::string_view to_text(RsError error);

// exp has two full periods (α^(i mod 255) for i = 0..511) so exp[log a + log b] needs no reduction;
// log[0] is 0 and never read for a zero operand.
struct GfTables {
  std::array<std::uint8_t, 512> exp;
  std::array<std::uint8_t, 256> log;
};
const GfTables& gf_tables();

std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b);
// a must not be 0.
std::uint8_t gf_inv(std::uint8_t a);

// m rows × k columns of field elements, row-major: row p holds the coefficients of parity shard p.
struct ParityMatrix {
  std::uint32_t rows = 0;  // m
  std::uint32_t cols = 0;  // k
  std::vector<std::uint8_t> coef;

  std::uint8_t at(std::uint32_t p, std::uint32_t i) const { return coef[std::size_t{p} * cols + i]; }
};

// The video matrix: gf_inv(p XOR (m + i)). Needs 1 <= k and k + m <= 255, which the plan guarantees;
// other counts fail with BadParams (they would reach gf_inv(0)).
std::expected<ParityMatrix, RsError> cauchy_parity_matrix(std::uint32_t k, std::uint32_t m);

// The audio matrix: the bottom (n−k)×k block of a Vandermonde matrix times the inverse of its top k×k
// block. Needs 1 <= k < n <= 255.
std::expected<ParityMatrix, RsError> vandermonde_parity_matrix(std::uint32_t k, std::uint32_t n);

// The fixed audio matrix (k = 4, n = 6); equal to vandermonde_parity_matrix(4, 6).
inline constexpr std::array<std::array<std::uint8_t, 4>, 2> kAudioParityRows = {{
    {0x77, 0x40, 0x38, 0x0E},
    {0xC7, 0xA7, 0x0D, 0x6C},
}};

// Parity of one block into caller-owned buffers: every data shard and every parity buffer must have the
// same length, else MismatchedLen and no parity byte is written; data.size() must equal the matrix's
// columns and parity.size() its rows, else BadParams. Parity buffers must not overlap the data.
std::expected<void, RsError> encode_parity_into(const ParityMatrix& matrix, std::span<const ConstByteSpan> data,
                                                std::span<const MutableByteSpan> parity);

// The same, returning m new parity shards.
std::expected<std::vector<std::vector<std::uint8_t>>, RsError> encode_parity(const ParityMatrix& matrix,
                                                                          std::span<const ConstByteSpan> data);

// The parity loop exists in several forms, chosen once per process by what the CPU offers. Every form is
// byte-identical to the table reference below (which is the definition: two table reads and an
// addition per product, zero coefficients and zero data bytes skipped).
enum class GfKernel : std::uint8_t {
  Reference,    // exp/log tables, one byte at a time
  Scalar,       // one 256-byte product row per coefficient, one byte at a time
  Ssse3,        // nibble tables with PSHUFB, 16 bytes at a time
  Avx2,         // nibble tables with VPSHUFB, 32 bytes at a time
  Avx512,       // nibble tables with VPSHUFB on 64-byte registers (AVX-512BW)
  GfniAvx2,     // one GF2P8AFFINEQB per product, 32 bytes at a time
  GfniAvx512,   // one GF2P8AFFINEQB per product, 64 bytes at a time
};

std::string_view kernel_name(GfKernel kernel);
// Whether this CPU (and OS) can run the kernel.
bool kernel_supported(GfKernel kernel);
// The kernel encode_parity uses: the best supported one that reproduced a known block at start-up.
GfKernel active_kernel();

// encode_parity_into with one given kernel (tests and benchmarks); an unsupported kernel runs the
// reference instead.
std::expected<void, RsError> encode_parity_with(GfKernel kernel, const ParityMatrix& matrix,
                                                std::span<const ConstByteSpan> data,
                                                std::span<const MutableByteSpan> parity);

// The 8×8 bit matrix (as GF2P8AFFINEQB reads it) of multiplication by c; exposed so tests can check it
// against gf_mul through a model of the instruction on CPUs that lack it.
std::uint64_t gf_affine_matrix(std::uint8_t c);

// One FEC block of a video frame, in send order.
struct FecBlock {
  std::uint32_t first = 0;  // index of its first data datagram in the frame
  std::uint32_t k = 0;      // data datagrams, 1..255
  std::uint32_t m = 0;      // parity datagrams, 0..254
  std::uint32_t pct = 0;    // percentage written in the FEC word, 0..255; 0 when m is 0

  bool operator==(const FecBlock&) const = default;
};

struct FecPlan {
  std::vector<FecBlock> blocks;
  std::uint32_t announced_blocks = 0;  // B, written as B − 1 in every block byte
  bool fec_on = false;                 // false when the frame needed five or more blocks with parity
};

// n >= 1 data datagrams, FEC percentage p, minimum parity count r.
FecPlan plan_frame_fec(std::uint32_t n, std::uint32_t p, std::uint32_t r);

// Parity row 0 of cauchy_parity_matrix(k, m) applied to byte 32 (the first byte after the video header)
// of the first k packets; callers make sure there are k packets of at least 33 bytes.
std::uint8_t fec_selfcheck_byte(std::uint32_t k, std::uint32_t m, std::span<const ConstByteSpan> packets);

// The self-check appended to the first-frame diagnostic line, from the frame's plain datagrams in send
// order: " selfcheck p0[32] (Cauchy m=..): emitido 0x.. recalculado 0x..", or empty when the frame's first
// block has no parity or the frame has no parity datagram.
std::string fec_selfcheck_text(std::span<const ConstByteSpan> packets);

}  // namespace quorblend::host
