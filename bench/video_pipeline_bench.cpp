// The simulated PC's video path at 1080p: the CPU compositor's BGRA → NV12 (BT.709 limited, no
// scaling) side by side with libswscale doing the same conversion, and the per-frame work of one
// pipeline iteration (screen, compose, encode, packetise with FEC, seal) with the simulated encoder.
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "stream_capture/compose.hpp"
#include "stream_capture/sim_screen.hpp"
#include "stream_encode/encoder_choice.hpp"
#include "stream_encode/sim/control.hpp"
#include "stream_host/video_tx.hpp"

namespace {

using namespace quorblend;

capture::CpuImage screen_image(std::uint32_t w, std::uint32_t h) {
  auto screen = std::make_shared<capture::sim::SimScreen>(capture::sim::SimScreenSettings{w, h, {}});
  auto cap = screen->open();
  auto f = (*cap)->next_frame();
  return *(*f)->image;
}

void BM_compose_bgra_to_nv12_ours(benchmark::State& state) {
  const auto img = screen_image(1920, 1080);
  capture::CpuCompositor c(1920, 1080, {}, 1920, 1080, capture::CscParams{80.0f, 1, false, false, false}, 1.0f);
  std::vector<std::uint8_t> out(1920 * 1080 * 3 / 2);
  for (auto _ : state) {
    c.compose_frame(img, {out, 1920, 1080, false});
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_compose_bgra_to_nv12_ours)->Unit(benchmark::kMillisecond);

void BM_compose_bgra_to_nv12_swscale(benchmark::State& state) {
  const auto img = screen_image(1920, 1080);
  SwsContext* sws = sws_getContext(1920, 1080, AV_PIX_FMT_BGRA, 1920, 1080, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
  // BT.709, limited range on both sides of the matrix.
  const int* coefs = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(sws, coefs, 1, coefs, 0, 0, 1 << 16, 1 << 16);
  std::vector<std::uint8_t> out(1920 * 1080 * 3 / 2);
  const std::uint8_t* src[1] = {img.pixels.data()};
  const int src_stride[1] = {static_cast<int>(img.pitch)};
  std::uint8_t* dst[2] = {out.data(), out.data() + 1920 * 1080};
  const int dst_stride[2] = {1920, 1920};
  for (auto _ : state) {
    sws_scale(sws, src, src_stride, 0, 1080, dst, dst_stride);
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(sws);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_compose_bgra_to_nv12_swscale)->Unit(benchmark::kMillisecond);

void BM_screen_image_1080p(benchmark::State& state) {
  auto screen = std::make_shared<capture::sim::SimScreen>();
  auto cap = screen->open();
  for (auto _ : state) benchmark::DoNotOptimize((*cap)->next_frame());
}
BENCHMARK(BM_screen_image_1080p)->Unit(benchmark::kMillisecond);

// One frame of the pipeline after the tick: poll, compose, encode, packetise with FEC, seal.
void BM_frame_capture_to_datagrams(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const auto slices = static_cast<std::uint32_t>(state.range(2));
  auto screen = std::make_shared<capture::sim::SimScreen>(capture::sim::SimScreenSettings{w, h, {}});
  auto cap = screen->open();
  auto device = encode::sim::make_gpu_device(0);
  encode::EncoderSettings s;
  s.width = w;
  s.height = h;
  s.bitrate = 15'000'000;
  s.slices = slices;
  s.vbv_percent = 110;
  auto enc = encode::open_encoder_backend(encode::BackendKind::MfSoftware, *device, s);
  if (!enc) {
    state.SkipWithError("no encoder");
    return;
  }
  auto tex = device->create_texture({w, h, encode::TextureFormat::Nv12}, {});
  (*enc)->register_input(3, *tex);
  capture::CpuCompositor c(w, h, {}, w, h, capture::CscParams{80.0f, 1, false, false, false}, 1.0f);
  host::VideoStreamSettings vs;
  vs.encryption_flags = 2;
  host::VideoSessionNotes notes;
  auto pk = host::VideoPacketiser::create(vs, std::chrono::steady_clock::now(), &notes);
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto f = (*cap)->next_frame();
    c.compose_frame(*(*f)->image, {(*tex)->cpu_pixels(), w, h, false});
    encode::EncodeRequest r;
    r.timestamp = n++;
    auto e = (*enc)->encode(3, r);
    if (!e) continue;
    host::VideoFrameInput in;
    in.bytes = e->data;
    auto p = pk->packetise(in);
    if (p) pk->seal(*p);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_frame_capture_to_datagrams)
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 4})
    ->Args({2560, 1440, 4})
    ->Args({3840, 2160, 4})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
