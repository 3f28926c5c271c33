#pragma once
// The parity loops behind encode_parity. Each computes, for every parity row p and every byte b,
// parity[p][b] = XOR over i of gf_mul(coef[p*k + i], data[i][b]); every output byte is written, none is
// read, so a loop may compute a byte twice (the vector loops overlap their last chunk).

#include <cstddef>
#include <cstdint>

namespace quorblend::host::rs_detail {

struct alignas(32) NibbleTable {
  std::uint8_t lo[16];  // c · x for x = 0..15
  std::uint8_t hi[16];  // c · (x << 4) for x = 0..15
};

// Read-only after their one construction; shared by every thread.
struct KernelTables {
  std::uint8_t mul[256][256];  // mul[c][x] = c · x
  NibbleTable nibble[256];
  std::uint64_t affine[256];
};
const KernelTables& kernel_tables();

using KernelFn = void (*)(const std::uint8_t* coef, std::size_t k, std::size_t m, const std::uint8_t* const* data,
                          std::uint8_t* const* parity, std::size_t len);

void encode_reference(const std::uint8_t* coef, std::size_t k, std::size_t m, const std::uint8_t* const* data,
                      std::uint8_t* const* parity, std::size_t len);
void encode_scalar(const std::uint8_t* coef, std::size_t k, std::size_t m, const std::uint8_t* const* data,
                   std::uint8_t* const* parity, std::size_t len);
void encode_ssse3(const std::uint8_t* coef, std::size_t k, std::size_t m, const std::uint8_t* const* data,
                  std::uint8_t* const* parity, std::size_t len);
void encode_avx2(const std::uint8_t* coef, std::size_t k, std::size_t m, const std::uint8_t* const* data,
                 std::uint8_t* const* parity, std::size_t len);
void encode_avx512(const std::uint8_t* coef, std::size_t k, std::size_t m, const std::uint8_t* const* data,
                   std::uint8_t* const* parity, std::size_t len);
void encode_gfni_avx2(const std::uint8_t* coef, std::size_t k, std::size_t m, const std::uint8_t* const* data,
                      std::uint8_t* const* parity, std::size_t len);
void encode_gfni_avx512(const std::uint8_t* coef, std::size_t k, std::size_t m, const std::uint8_t* const* data,
                        std::uint8_t* const* parity, std::size_t len);

}  // namespace quorblend::host::rs_detail
