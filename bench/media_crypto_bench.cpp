// Per-datagram AES-128-GCM sealing at 1,040 bytes (the datagram of a 1024 packet size), against OpenSSL
// EVP sealing the same 1,040 bytes, measured in the same run. Every row keys its cipher once, outside the
// timing, and per message sets a fresh 12-byte nonce, encrypts in place and takes the 16-byte tag:
//   - BM_seal_in_place_1040: the sender's path (VideoCipher::seal_in_place on a frame's slot: also
//     writes the nonce and frame index into the slot's prefix), no allocation.
//   - BM_seal_video_datagram_1040: the allocating helper (a new buffer per datagram and a copy in),
//     which the sender does not use; context.
//   - BM_openssl_evp_aes128gcm/1040: the anchor, EVP_EncryptInit_ex with only the nonce,
//     EVP_EncryptUpdate, EVP_EncryptFinal_ex and the tag, at the same size.
//   - BM_seal_frame_datagrams: a frame's 120 datagrams of 1,040 bytes, each sealed in place as the
//     sender does (intel-ipsec-mb), against BM_openssl_evp_aes128gcm/124800, the same bytes sealed as
//     one message.
//   - BM_seal_frame_datagrams_provider: the same through OpenSSL's provider functions called directly,
//     the path used when the library cannot be set up; context.
//   - BM_openssl_evp_aes128gcm/16384 and /1048576: the same calls on long messages, where per-message
//     costs vanish: OpenSSL's bulk speed, as context.

#include <benchmark/benchmark.h>
#include <vector>

#include "evp_gcm_seal.hpp"

#include "stream_host/transport/media_crypto.hpp"

namespace {

using namespace quorblend::host;

constexpr std::array<std::uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void BM_seal_in_place_1040(benchmark::State& state) {
  auto cipher = open_video_cipher(kKey);
  std::vector<std::uint8_t> slot(1040 + kSealPrefixBytes, 0x5A);
  for (auto _ : state) {
    auto done = cipher->seal_in_place(1, slot);
    benchmark::DoNotOptimize(done);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1040);
}

constexpr std::size_t kFrameDatagrams = 120;

void seal_frame_datagrams(benchmark::State& state, detail::SealPath path) {
  auto cipher = detail::open_video_cipher_with(kKey, path);
  constexpr std::size_t kSlot = 1040 + kSealPrefixBytes;
  std::vector<std::uint8_t> frame(kFrameDatagrams * kSlot, 0x5A);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kFrameDatagrams; ++i) {
      auto done = cipher->seal_in_place(1, std::span(frame).subspan(i * kSlot, kSlot));
      benchmark::DoNotOptimize(done);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameDatagrams * 1040));
}

void BM_seal_frame_datagrams(benchmark::State& state) { seal_frame_datagrams(state, detail::SealPath::Library); }
void BM_seal_frame_datagrams_provider(benchmark::State& state) {
  seal_frame_datagrams(state, detail::SealPath::Provider);
}

void BM_seal_video_datagram_1040(benchmark::State& state) {
  auto cipher = open_video_cipher(kKey);
  std::vector<std::uint8_t> plain(1040, 0x5A);
  for (auto _ : state) {
    auto sealed = seal_video_datagram(*cipher, 1, plain);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1040);
}

// One message of range(0) bytes per iteration through EVP, the key set once.
void BM_openssl_evp_aes128gcm(benchmark::State& state) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)), 0x5A);
  run_evp_aes128gcm_seal(state, kKey, buf);
}

BENCHMARK(BM_seal_in_place_1040);
BENCHMARK(BM_seal_video_datagram_1040);
BENCHMARK(BM_seal_frame_datagrams);
BENCHMARK(BM_seal_frame_datagrams_provider);
BENCHMARK(BM_openssl_evp_aes128gcm)->Arg(1040)->Arg(kFrameDatagrams * 1040)->Arg(16384)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
