// The simulated PC's software encoder against the ffmpeg CLI on the same raw frames with the same
// libx264 options, and the per-frame bitstream checks on a 1 MB key frame.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "stream_encode/bitstream_checks.hpp"
#include "stream_encode/encoder_choice.hpp"
#include "stream_encode/sim/control.hpp"

namespace {

using namespace quorblend::encode;

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr int kFrames = 120;
constexpr std::uint32_t kBitrate = 20'000'000;

// A moving picture: a gradient that scrolls, so every frame differs from the last.
std::vector<std::vector<std::uint8_t>> raw_frames() {
  std::vector<std::vector<std::uint8_t>> frames;
  for (int f = 0; f < 8; ++f) {
    std::vector<std::uint8_t> p(std::size_t{kW} * kH * 3 / 2);
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) p[y * kW + x] = static_cast<std::uint8_t>(16 + (x + y + 8 * f) % 220);
    }
    for (std::size_t i = std::size_t{kW} * kH; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(64 + (i + f) % 128);
    frames.push_back(std::move(p));
  }
  return frames;
}

EncoderSettings settings() {
  EncoderSettings s;
  s.width = kW;
  s.height = kH;
  s.fps_num = 60;
  s.bitrate = kBitrate;
  s.vbv_percent = 100;
  s.preset = 1;
  s.slices = 1;
  return s;
}

void BM_SimEncoderH264_1080p60(benchmark::State& state) {
  auto device = sim::make_gpu_device();
  auto enc = open_encoder_backend(BackendKind::MfSoftware, *device, settings());
  if (!enc) {
    state.SkipWithError("no encoder");
    return;
  }
  const auto frames = raw_frames();
  for (unsigned i = 0; i < frames.size(); ++i) {
    auto t = device->create_texture({kW, kH, TextureFormat::Nv12}, frames[i]);
    (void)(*enc)->register_input(i, *t);
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    EncodeRequest request;
    request.timestamp = n;
    auto frame = (*enc)->encode(static_cast<unsigned>(n % frames.size()), request);
    benchmark::DoNotOptimize(frame);
    ++n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));  // frames per second
}
BENCHMARK(BM_SimEncoderH264_1080p60)->Unit(benchmark::kMillisecond)->Iterations(kFrames);

// The CLI reading the same frames from a file, with the options the simulated encoder gives libx264.
void BM_FfmpegCliH264_1080p60(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("qb-encoder-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto raw = dir / "frames.nv12";
  {
    std::ofstream out(raw, std::ios::binary);
    const auto frames = raw_frames();
    for (int i = 0; i < kFrames; ++i) {
      const auto& f = frames[static_cast<std::size_t>(i) % frames.size()];
      out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    }
  }
  const std::uint32_t vbv = vbv_buffer_bits(kBitrate, 60, 1, 100);
  const std::string cmd =
      "ffmpeg -hide_banner -loglevel error -f rawvideo -pix_fmt nv12 -s 1920x1080 -r 60 -i " + raw.string() +
      " -c:v libx264 -preset ultrafast -tune zerolatency -forced-idr 1 -threads 1 -b:v " + std::to_string(kBitrate) +
      " -maxrate " + std::to_string(kBitrate) + " -bufsize " + std::to_string(vbv) +
      " -x264-params keyint=infinite:min-keyint=1:scenecut=0:bframes=0:rc-lookahead=0:sync-lookahead=0:"
      "sliced-threads=1:repeat-headers=1:aud=0:annexb=1:aq-mode=0 -f null -";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count() / kFrames);  // per frame
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FfmpegCliH264_1080p60)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// A key frame of about 1 MB: parameter sets from a real stream, then an IDR slice of random bytes
// without zeros (so no start code appears inside it).
std::vector<std::uint8_t> big_keyframe() {
  auto device = sim::make_gpu_device();
  EncoderSettings s = settings();
  s.width = 1280;
  s.height = 720;
  auto enc = open_encoder_backend(BackendKind::MfSoftware, *device, s);
  auto t = make_test_texture(*device, false, 1);
  (void)(*enc)->register_input(0, *t);
  EncodeRequest key;
  key.force_keyframe = true;
  auto first = (*enc)->encode(0, key);
  std::vector<std::uint8_t> out;
  for (auto unit : split_annexb(first->data)) {
    if ((unit[0] & 0x1F) == 5) break;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  out.insert(out.end(), {0, 0, 1, 0x65, 0x88});
  std::mt19937 rng(7);
  while (out.size() < 1'000'000) out.push_back(static_cast<std::uint8_t>(1 + rng() % 255));
  return out;
}

void BM_InspectKeyframe1MB(benchmark::State& state) {
  const auto frame = big_keyframe();
  for (auto _ : state) benchmark::DoNotOptimize(inspect_keyframe(Codec::H264, frame));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_InspectKeyframe1MB)->Unit(benchmark::kMicrosecond);

void BM_CheckPicture1MB(benchmark::State& state) {
  const auto frame = big_keyframe();
  for (auto _ : state) benchmark::DoNotOptimize(check_picture(Codec::H264, frame));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_CheckPicture1MB)->Unit(benchmark::kMicrosecond);

void BM_ParseH264Sps(benchmark::State& state) {
  const auto frame = big_keyframe();
  const auto sps = split_annexb(frame)[0];
  for (auto _ : state) benchmark::DoNotOptimize(parse_h264_sps(sps));
}
BENCHMARK(BM_ParseH264Sps);

}  // namespace

BENCHMARK_MAIN();
