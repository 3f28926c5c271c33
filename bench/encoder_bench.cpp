// The simulated PC's software encoder beside libavcodec used directly, and the per-frame bitstream
// checks on a 1 MB key frame.
//
// Encoder rows, per codec at 1080p60 (20 Mb/s, one slice, preset 1): `SimEncoder…` times encode calls
// of the simulated PC's encoder on registered NV12 textures (its copy into the library's picture
// included); `Libavcodec…`, the anchor, opens the same library in this process with the options the
// simulated encoder gives it, written out here, and times the same copy from an NV12 buffer and one
// send/receive per frame. Both count wall time and the CPU of every thread of the process (the
// libraries' own threads). `FfmpegCliH264…` is context only: it times a whole ffmpeg process per run
// (start-up, encoder open, reading the raw frames from a file) divided by the frames, so it is no
// anchor for the encode calls.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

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

EncoderSettings settings(Codec codec = Codec::H264) {
  EncoderSettings s;
  s.width = kW;
  s.height = kH;
  s.fps_num = 60;
  s.bitrate = kBitrate;
  s.vbv_percent = 100;
  s.preset = 1;
  s.slices = 1;
  s.codec = codec;
  return s;
}

void sim_encoder(benchmark::State& state, Codec codec) {
  auto device = sim::make_gpu_device();
  auto enc = open_encoder_backend(BackendKind::MfSoftware, *device, settings(codec));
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
void BM_SimEncoderH264_1080p60(benchmark::State& state) { sim_encoder(state, Codec::H264); }
void BM_SimEncoderHevc_1080p60(benchmark::State& state) { sim_encoder(state, Codec::Hevc); }
void BM_SimEncoderAv1_1080p60(benchmark::State& state) { sim_encoder(state, Codec::Av1); }

// The anchor: the options the simulated encoder gives each library (one slice, preset 1, constant
// bit rate with the VBV buffer of the settings, its thread counts), set here by hand.
void libavcodec_encoder(benchmark::State& state, Codec codec) {
  const char* names[] = {"libx264", "libx265", "libaom-av1"};
  const AVCodec* c = avcodec_find_encoder_by_name(names[static_cast<int>(codec)]);
  AVCodecContext* ctx = c ? avcodec_alloc_context3(c) : nullptr;
  if (!ctx) {
    state.SkipWithError("no encoder");
    return;
  }
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  const EncoderSettings s = settings(codec);
  ctx->width = kW;
  ctx->height = kH;
  ctx->time_base = {1, 60};
  ctx->framerate = {60, 1};
  ctx->pix_fmt = codec == Codec::H264 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
  ctx->bit_rate = kBitrate;
  ctx->rc_max_rate = kBitrate;
  ctx->rc_buffer_size = static_cast<int>(capped_vbv_buffer_bits(s));
  ctx->rc_initial_buffer_occupancy = ctx->rc_buffer_size;
  ctx->max_b_frames = 0;
  ctx->refs = 1;
  ctx->color_range = AVCOL_RANGE_MPEG;
  ctx->color_primaries = AVCOL_PRI_BT709;
  ctx->color_trc = AVCOL_TRC_BT709;
  ctx->colorspace = AVCOL_SPC_BT709;
  AVDictionary* opts = nullptr;
  if (codec == Codec::H264) {
    ctx->thread_count = 1;
    ctx->slices = 1;
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "forced-idr", "1", 0);
    av_dict_set(&opts, "x264-params",
                "keyint=infinite:min-keyint=1:scenecut=0:bframes=0:rc-lookahead=0:sync-lookahead=0:"
                "sliced-threads=1:repeat-headers=1:aud=0:annexb=1:aq-mode=0", 0);
  } else if (codec == Codec::Hevc) {
    ctx->thread_count = threads;
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "forced-idr", "1", 0);
    const std::string p = "keyint=-1:scenecut=0:bframes=0:rc-lookahead=0:frame-threads=1:wpp=1:pools=" +
                          std::to_string(threads) + ":open-gop=0:repeat-headers=1:aud=0:info=0:log-level=error:"
                          "slices=1:aq-mode=0";
    av_dict_set(&opts, "x265-params", p.c_str(), 0);
  } else {
    ctx->thread_count = threads;
    ctx->gop_size = 1 << 30;
    ctx->rc_min_rate = kBitrate;
    av_dict_set(&opts, "usage", "realtime", 0);
    av_dict_set_int(&opts, "lag-in-frames", 0, 0);
    av_dict_set_int(&opts, "row-mt", 1, 0);
    av_dict_set(&opts, "tiles", "4x2", 0);
    av_dict_set_int(&opts, "aq-mode", 0, 0);
    av_dict_set(&opts, "aom-params",
                "enable-keyframe-filtering=0:coeff-cost-upd-freq=3:mode-cost-upd-freq=3:mv-cost-upd-freq=3:cpu-used=10", 0);
  }
  const int opened = avcodec_open2(ctx, c, &opts);
  av_dict_free(&opts);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  frame->format = ctx->pix_fmt;
  frame->width = kW;
  frame->height = kH;
  if (opened < 0 || av_frame_get_buffer(frame, 0) < 0) {
    state.SkipWithError("avcodec_open2");
  } else {
    const auto frames = raw_frames();
    std::int64_t n = 0;
    for (auto _ : state) {
      // The same copy as the simulated encoder's: the luma rows, then the chroma rows as they are
      // (libx264 takes NV12) or Cb and Cr out of them.
      const auto& src = frames[static_cast<std::size_t>(n) % frames.size()];
      (void)av_frame_make_writable(frame);
      for (std::size_t y = 0; y < kH; ++y) std::memcpy(frame->data[0] + y * frame->linesize[0], &src[y * kW], kW);
      for (std::size_t y = 0; y < kH / 2 && codec == Codec::H264; ++y) {
        std::memcpy(frame->data[1] + y * frame->linesize[1], &src[std::size_t{kW} * kH + y * kW], kW);
      }
      for (std::size_t y = 0; y < kH / 2 && codec != Codec::H264; ++y) {
        const std::uint8_t* row = src.data() + std::size_t{kW} * kH + y * kW;
        std::uint8_t* u = frame->data[1] + y * frame->linesize[1];
        std::uint8_t* v = frame->data[2] + y * frame->linesize[2];
        for (std::size_t x = 0; x < kW / 2; ++x) {
          u[x] = row[2 * x];
          v[x] = row[2 * x + 1];
        }
      }
      frame->pts = n++;
      frame->pict_type = AV_PICTURE_TYPE_NONE;
      if (avcodec_send_frame(ctx, frame) < 0) {
        state.SkipWithError("avcodec_send_frame");
        break;
      }
      if (avcodec_receive_packet(ctx, packet) == 0) av_packet_unref(packet);
    }
    state.SetItemsProcessed(n);
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
}
void BM_LibavcodecH264_1080p60(benchmark::State& state) { libavcodec_encoder(state, Codec::H264); }
void BM_LibavcodecHevc_1080p60(benchmark::State& state) { libavcodec_encoder(state, Codec::Hevc); }
void BM_LibavcodecAv1_1080p60(benchmark::State& state) { libavcodec_encoder(state, Codec::Av1); }

// Project and anchor one after the other per codec.
BENCHMARK(BM_SimEncoderH264_1080p60)->Unit(benchmark::kMillisecond)->Iterations(kFrames)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_LibavcodecH264_1080p60)->Unit(benchmark::kMillisecond)->Iterations(kFrames)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SimEncoderHevc_1080p60)->Unit(benchmark::kMillisecond)->Iterations(kFrames)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_LibavcodecHevc_1080p60)->Unit(benchmark::kMillisecond)->Iterations(kFrames)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SimEncoderAv1_1080p60)->Unit(benchmark::kMillisecond)->Iterations(kFrames)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_LibavcodecAv1_1080p60)->Unit(benchmark::kMillisecond)->Iterations(kFrames)->MeasureProcessCPUTime()->UseRealTime();

// Context, not an anchor: a whole ffmpeg process per run (start-up, encoder open, reading the raw
// frames from a file) with the options the simulated encoder gives libx264, per frame.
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
