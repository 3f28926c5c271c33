#pragma once
// The anchor of the media benches: AES-128-GCM through OpenSSL EVP, keyed once outside the timing;
// each iteration sets a fresh 12-byte nonce, encrypts the whole buffer in place and takes the 16-byte
// tag. Bytes per second count the buffer.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>

inline void run_evp_aes128gcm_seal(benchmark::State& state, std::span<const std::uint8_t, 16> key,
                                   std::span<std::uint8_t> buf) {
  std::array<std::uint8_t, 12> iv{};
  std::array<std::uint8_t, 16> tag{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  for (auto _ : state) {
    int n = 0, tail = 0;
    iv[0]++;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(buf.size()));
    EVP_EncryptFinal_ex(ctx, buf.data() + n, &tail);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
