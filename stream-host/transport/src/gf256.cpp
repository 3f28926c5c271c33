// The field GF(2^8) of the Reed-Solomon code (polynomial 0x11D): its log and exp tables, products,
// inverses and the affine matrices, and the tables the parity kernels share.
#include <memory>

#include "stream_host/transport/rs.hpp"

#include "kernels.hpp"

namespace quorblend::host {
namespace {

constexpr GfTables make_gf_tables() {
  GfTables t{};
  unsigned x = 1;
  for (unsigned i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<std::uint8_t>(x);
    t.log[x] = static_cast<std::uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  for (unsigned i = 255; i < 512; ++i) t.exp[i] = t.exp[i - 255];
  t.log[0] = 0;
  return t;
}

constexpr GfTables kGf = make_gf_tables();

}  // namespace

const GfTables& gf_tables() { return kGf; }

std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return kGf.exp[std::size_t{kGf.log[a]} + kGf.log[b]];
}

std::uint8_t gf_inv(std::uint8_t a) { return kGf.exp[255 - std::size_t{kGf.log[a]}]; }

std::uint64_t gf_affine_matrix(std::uint8_t c) {
  // Output bit i of c·x is the XOR of input bits j for which bit i of c·2^j is set; GF2P8AFFINEQB takes
  // the row of output bit i from byte 7 − i of the matrix.
  std::uint64_t matrix = 0;
  for (unsigned i = 0; i < 8; ++i) {
    std::uint64_t row = 0;
    for (unsigned j = 0; j < 8; ++j) {
      if ((gf_mul(c, static_cast<std::uint8_t>(1u << j)) >> i) & 1u) row |= 1u << j;
    }
    matrix |= row << (8 * (7 - i));
  }
  return matrix;
}

namespace rs_detail {

const KernelTables& kernel_tables() {
  static const std::unique_ptr<const KernelTables> tables = [] {
    auto t = std::make_unique<KernelTables>();
    for (unsigned c = 0; c < 256; ++c) {
      for (unsigned x = 0; x < 256; ++x) {
        t->mul[c][x] = gf_mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(x));
      }
      for (unsigned x = 0; x < 16; ++x) {
        t->nibble[c].lo[x] = t->mul[c][x];
        t->nibble[c].hi[x] = t->mul[c][x << 4];
      }
      t->affine[c] = gf_affine_matrix(static_cast<std::uint8_t>(c));
    }
    return std::unique_ptr<const KernelTables>(std::move(t));
  }();
  return *tables;
}

}  // namespace rs_detail

}  // namespace quorblend::host
