// The simulated PC's video path.
//
// Conversion rows (BM_compose_bgra_to_nv12_*; args: source width, height, stream width, height, and
// for ours the threads, 0 being the compositor's own choice): our CPU compositor's BGRA → NV12 (BT.709
// limited, dither on, no pointer in view) and libswscale's bilinear BGRA → NV12 with the same matrix
// and range (a scaled row set up as the scaler's oracle test sets it: accurate rounding, and chroma
// from every source pixel rather than from pairs averaged first, the work whose picture ours matches),
// from the same generated screen image (ours into a tight NV12 buffer, libswscale between
// frames of its own allocated once, the picture copied in before the timed loop), at 720p, 1080p and 4K:
// first with the source at the stream size (conversion alone), then with a 1080p source scaled to the
// stream size (scale + conversion: bilinear, scaled while converting). Ours times compose_frame, the
// whole of it. The compositor shares a big frame out between threads, so its rows count the CPU time
// of every thread of the process (the Time column is wall time). Its own choice gives a scaled frame
// more threads than the conversion alone at that size (it counts the source's pixels as work), so
// the rows after those compare the two at one thread budget: the 720p conversion alone on the
// threads the 1080p → 720p scale takes, and every size on one thread (CPU time only). libswscale is
// timed once on the calling thread and once with its slice threads set to the number of threads ours
// takes by its own choice.
//
// The per-frame work: one pipeline iteration (screen, compose, encode, packetise with FEC, seal) with
// the simulated encoder, wall time (and its p50/p99) and the CPU of all threads (the compositor's and
// the encoder's slice threads too): first serial, one step after the other on one thread (what the
// frame loop did before it had an encode stage), then overlapped as the frame loop runs it: this thread
// polls and composes into one of two targets while the pipeline's encode stage encodes, packetises and
// seals the frame before. Under overlap the rate is bounded by the slower stage: the overlapped rows give
// each stage's p50/p99 and the interval between hand-offs (free running, no frame clock), and p99_ms is
// the slower stage's p99. The encoder's first second is slow (its rate control settles from the first
// picture: at 1080p with one slice the first 30-odd frames take 13-28 ms), which at 300 frames is more
// than the worst 1 %: the steady_* counters give the same figures over the frames after the first 60.
//
// The host's own work per frame (BM_frame_host_overhead; args: screen = stream width, height, frame rate,
// bit rate in Mb/s, whether the send calls are timed apart): the same frame loop and encode stage with an
// encoder that answers at once with a frame of the asked rate's size (bit rate / frame rate), and the
// paced sender sending it to a loopback socket. So what is timed is ours alone: compose, encode stage
// hand-over, packetise, FEC, seal, the hand-off to the sender and its paced sends (the simulated screen
// draws its picture before the clock starts: that is the display's work). Frames go one at a time (the
// next starts when the sender has sent the last datagram of the one before), so the process's CPU time
// over a frame is the time every thread (the compositor's workers, the stage, the sender) spent on it:
// cpu_p50/p99_ms, split into the compositor's (compose_cpu_*; on Windows the GPU composes) and the rest
// (after_compose_cpu_*). wall_p99_ms is the frame's wall time up to the hand-off, without the sender's
// pacing. With the fifth argument 1 the sender's CPU time inside its batched send calls is also read
// around each call (send_call_cpu_*; on loopback that includes the receiving side's kernel work) and the
// rest of the after-compose time is given apart (after_compose_outside_calls_cpu_*); the rows with 0 read
// no extra clock, so their figures carry none of that reading's cost.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "stream_capture/compose.hpp"
#include "stream_capture/sim_screen.hpp"
#include "stream_encode/encoder_choice.hpp"
#include "stream_encode/sim/control.hpp"
#include "stream_host/media/encode_stage.hpp"
#include "stream_host/transport/video_sender.hpp"
#include "stream_host/transport/video_tx.hpp"

namespace {

using namespace quorblend;

capture::CpuImage screen_image(std::uint32_t w, std::uint32_t h) {
  auto screen = std::make_shared<capture::sim::SimScreen>(capture::sim::SimScreenSettings{w, h, {}});
  auto cap = screen->open();
  auto f = (*cap)->next_frame();
  return *(*f)->image;
}

// The threads the compositor takes for this frame by its own choice (the caller and its workers).
unsigned compositor_threads(std::uint32_t sw, std::uint32_t sh, std::uint32_t w, std::uint32_t h) {
  return capture::CpuCompositor(sw, sh, {}, w, h, capture::CscParams{80.0f, 1, false, false, false}, 1.0f).threads();
}
int compositor_threads(const benchmark::State& state) {
  return static_cast<int>(compositor_threads(
      static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)),
      static_cast<std::uint32_t>(state.range(2)), static_cast<std::uint32_t>(state.range(3))));
}

// Args: source width, height, stream width, height, threads (0: the compositor's own choice).
void BM_compose_bgra_to_nv12_ours(benchmark::State& state) {
  const auto sw = static_cast<std::uint32_t>(state.range(0)), sh = static_cast<std::uint32_t>(state.range(1));
  const auto w = static_cast<std::uint32_t>(state.range(2)), h = static_cast<std::uint32_t>(state.range(3));
  const auto threads = static_cast<unsigned>(state.range(4));
  const auto img = screen_image(sw, sh);
  capture::CpuCompositor c(sw, sh, {}, w, h, capture::CscParams{80.0f, 1, false, false, false}, 1.0f, threads);
  std::vector<std::uint8_t> out(std::size_t{w} * h * 3 / 2);
  for (auto _ : state) {
    c.compose_frame(img, {out, w, h, false});
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["threads"] = c.threads();
  state.SetItemsProcessed(state.iterations());
}

void swscale_bgra_to_nv12(benchmark::State& state, int threads) {
  const auto sw = static_cast<int>(state.range(0)), sh = static_cast<int>(state.range(1));
  const auto w = static_cast<int>(state.range(2)), h = static_cast<int>(state.range(3));
  const auto img = screen_image(static_cast<std::uint32_t>(sw), static_cast<std::uint32_t>(sh));
  SwsContext* sws = sws_alloc_context();
  av_opt_set_int(sws, "srcw", sw, 0);
  av_opt_set_int(sws, "srch", sh, 0);
  av_opt_set_int(sws, "src_format", AV_PIX_FMT_BGRA, 0);
  av_opt_set_int(sws, "dstw", w, 0);
  av_opt_set_int(sws, "dsth", h, 0);
  av_opt_set_int(sws, "dst_format", AV_PIX_FMT_NV12, 0);
  const bool scaled = sw != w || sh != h;
  av_opt_set_int(sws, "sws_flags", SWS_BILINEAR | (scaled ? SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP : 0), 0);
  if (av_opt_set_int(sws, "threads", threads, 0) < 0 && threads > 1) {
    sws_freeContext(sws);
    state.SkipWithError("this libswscale has no slice threads");
    return;
  }
  if (sws_init_context(sws, nullptr, nullptr) < 0) {
    sws_freeContext(sws);
    state.SkipWithError("sws_init_context");
    return;
  }
  // BT.709, limited range on both sides of the matrix.
  const int* coefs = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(sws, coefs, 1, coefs, 0, 0, 1 << 16, 1 << 16);
  // Frames of libswscale's own, allocated once with the source picture copied in before the loop: a
  // frame that only points at the caller's buffers makes it copy the whole source on every call and
  // write elsewhere, which times the copies rather than the conversion.
  AVFrame* src = av_frame_alloc();
  AVFrame* dst = av_frame_alloc();
  src->format = AV_PIX_FMT_BGRA;
  src->width = sw;
  src->height = sh;
  dst->format = AV_PIX_FMT_NV12;
  dst->width = w;
  dst->height = h;
  if (av_frame_get_buffer(src, 0) < 0 || av_frame_get_buffer(dst, 0) < 0) {
    av_frame_free(&src);
    av_frame_free(&dst);
    sws_freeContext(sws);
    state.SkipWithError("av_frame_get_buffer");
    return;
  }
  for (int y = 0; y < sh; ++y)
    std::copy_n(img.pixels.data() + std::size_t(y) * img.pitch, std::size_t(sw) * 4,
                src->data[0] + std::size_t(y) * static_cast<std::size_t>(src->linesize[0]));
  for (auto _ : state) {
    if (sws_scale_frame(sws, dst, src) < 0) {
      state.SkipWithError("sws_scale_frame");
      break;
    }
    benchmark::DoNotOptimize(dst->data[0]);
  }
  av_frame_free(&src);
  av_frame_free(&dst);
  sws_freeContext(sws);
  state.counters["threads"] = threads;
  state.SetItemsProcessed(state.iterations());
}
void BM_compose_bgra_to_nv12_swscale(benchmark::State& state) { swscale_bgra_to_nv12(state, 1); }
void BM_compose_bgra_to_nv12_swscale_threads(benchmark::State& state) {
  swscale_bgra_to_nv12(state, compositor_threads(state));
}

void conversion_sizes(benchmark::internal::Benchmark* b) {
  // Conversion alone: the source at the stream size.
  b->Args({1280, 720, 1280, 720, 0})->Args({1920, 1080, 1920, 1080, 0})->Args({3840, 2160, 3840, 2160, 0});
  // Scale + conversion: the 1080p screen at each stream size.
  b->Args({1920, 1080, 1280, 720, 0})->Args({1920, 1080, 3840, 2160, 0});
  b->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
}
// One thread budget for scale + conversion and the conversion alone at its size.
void same_budget_sizes(benchmark::internal::Benchmark* b) {
  b->Args({1280, 720, 1280, 720, static_cast<std::int64_t>(compositor_threads(1920, 1080, 1280, 720))});
  b->Args({1280, 720, 1280, 720, 1})->Args({1920, 1080, 1280, 720, 1});
  b->Args({3840, 2160, 3840, 2160, 1})->Args({1920, 1080, 3840, 2160, 1});
  b->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
}
BENCHMARK(BM_compose_bgra_to_nv12_ours)->Apply(conversion_sizes)->Apply(same_budget_sizes);
BENCHMARK(BM_compose_bgra_to_nv12_swscale)->Apply(conversion_sizes);
BENCHMARK(BM_compose_bgra_to_nv12_swscale_threads)->Apply(conversion_sizes);

void BM_screen_image_1080p(benchmark::State& state) {
  auto screen = std::make_shared<capture::sim::SimScreen>();
  auto cap = screen->open();
  for (auto _ : state) benchmark::DoNotOptimize((*cap)->next_frame());
}
BENCHMARK(BM_screen_image_1080p)->Unit(benchmark::kMillisecond);

// The simulated PC's encoder at the stream size of the row (args 2..5), the codec given.
encode::EncodeResult<std::unique_ptr<encode::VideoEncoder>> row_encoder(const benchmark::State& state, encode::GpuDevice& device,
                                                                       encode::Codec codec) {
  encode::EncoderSettings s;
  s.width = static_cast<std::uint32_t>(state.range(2));
  s.height = static_cast<std::uint32_t>(state.range(3));
  s.fps_num = static_cast<std::uint32_t>(state.range(5));
  s.bitrate = 15'000'000;
  s.slices = static_cast<std::uint32_t>(state.range(4));
  s.vbv_percent = 110;
  s.codec = codec;
  return encode::open_encoder_backend(encode::BackendKind::MfSoftware, device, s);
}

double percentile_ms(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

// The samples after the first second of a 60 fps stream.
std::vector<double> after_first_second(const std::vector<double>& v) {
  constexpr std::size_t kFirstSecond = 60;
  return v.size() > kFirstSecond ? std::vector<double>(v.begin() + kFirstSecond, v.end()) : std::vector<double>{};
}

// One frame of the pipeline after the tick: poll, compose, encode, packetise with FEC, seal, one after
// the other on this thread as the video thread does them. Args: screen width, height, stream width,
// height, slices, frame rate (the encoder's rate control). p50/p99 of the iterations' wall times.
void BM_frame_capture_to_datagrams(benchmark::State& state) {
  const auto sw = static_cast<std::uint32_t>(state.range(0)), sh = static_cast<std::uint32_t>(state.range(1));
  const auto w = static_cast<std::uint32_t>(state.range(2)), h = static_cast<std::uint32_t>(state.range(3));
  auto screen = std::make_shared<capture::sim::SimScreen>(capture::sim::SimScreenSettings{sw, sh, {}});
  auto cap = screen->open();
  auto device = encode::sim::make_gpu_device(0);
  auto enc = row_encoder(state, *device, encode::Codec::H264);
  if (!enc) {
    state.SkipWithError("no encoder");
    return;
  }
  auto tex = device->create_texture({w, h, encode::TextureFormat::Nv12}, {});
  (*enc)->register_input(3, *tex);
  capture::CpuCompositor c(sw, sh, {}, w, h, capture::CscParams{80.0f, 1, false, false, false}, 1.0f);
  host::VideoStreamSettings vs;
  vs.encryption_flags = 2;
  host::VideoSessionNotes notes;
  auto pk = host::VideoPacketiser::create(vs, std::chrono::steady_clock::now(), &notes);
  std::uint64_t n = 0;
  std::vector<double> took_ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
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
    took_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_ms"] = percentile_ms(took_ms, 0.50);
  state.counters["p99_ms"] = percentile_ms(took_ms, 0.99);
  state.counters["steady_p99_ms"] = percentile_ms(after_first_second(took_ms), 0.99);
}
BENCHMARK(BM_frame_capture_to_datagrams)
    ->Args({1920, 1080, 1920, 1080, 1, 60})
    ->Args({1920, 1080, 1920, 1080, 4, 60})
    ->Args({1920, 1080, 1280, 720, 1, 60})
    ->Args({1920, 1080, 3840, 2160, 4, 30})
    ->Args({2560, 1440, 2560, 1440, 4, 60})
    ->Args({3840, 2160, 3840, 2160, 4, 30})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The same frames through the frame loop's two stages. An iteration is one frame: poll and compose into
// the free target, wait for the stage to finish the frame before, hand this one over. Args as above and
// the codec (0 H.264, 1 HEVC, 2 AV1).
void BM_frame_overlapped(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto sw = static_cast<std::uint32_t>(state.range(0)), sh = static_cast<std::uint32_t>(state.range(1));
  const auto w = static_cast<std::uint32_t>(state.range(2)), h = static_cast<std::uint32_t>(state.range(3));
  auto screen = std::make_shared<capture::sim::SimScreen>(capture::sim::SimScreenSettings{sw, sh, {}});
  auto cap = screen->open();
  auto device = encode::sim::make_gpu_device(0);
  auto enc = row_encoder(state, *device, static_cast<encode::Codec>(state.range(6)));
  if (!enc) {
    state.SkipWithError("no encoder");
    return;
  }
  std::shared_ptr<encode::Texture> targets[2];
  for (unsigned i = 0; i < 2; ++i) {
    auto tex = device->create_texture({w, h, encode::TextureFormat::Nv12}, {});
    targets[i] = *tex;
    (void)(*enc)->register_input(3 + i, targets[i]);
  }
  capture::CpuCompositor c(sw, sh, {}, w, h, capture::CscParams{80.0f, 1, false, false, false}, 1.0f);
  host::VideoStreamSettings vs;
  vs.encryption_flags = 2;
  host::VideoSessionNotes notes;
  auto pk = host::VideoPacketiser::create(vs, Clock::now(), &notes);
  // No sender: the stage's hand-over finds the channel closed and drops the batch, as the serial row
  // never sends either.
  auto batches = host::VideoBatchChannel::create(host::kVideoBatchQueue).first;
  std::vector<double> compose_ms, stage_ms, interval_ms;
  std::optional<Clock::time_point> last_handed;
  const auto settle = [&](const host::EncodeStage::Outcome& o) {
    if (o.result != host::EncodeStage::Result::Sent) return;
    stage_ms.push_back(std::chrono::duration<double, std::milli>(o.handed - o.encode_start).count());
    if (last_handed) interval_ms.push_back(std::chrono::duration<double, std::milli>(o.handed - *last_handed).count());
    last_handed = o.handed;
  };
  {
    host::EncodeStage stage(*pk, batches, {});
    std::size_t target = 0;
    for (auto _ : state) {
      const auto start = Clock::now();
      auto f = (*cap)->next_frame();
      c.compose_frame(*(*f)->image, {targets[target]->cpu_pixels(), w, h, false});
      const auto composed = Clock::now();
      compose_ms.push_back(std::chrono::duration<double, std::milli>(composed - start).count());
      if (stage.in_flight()) settle(*stage.take(std::chrono::hours(1)));
      host::EncodeStage::Frame frame;
      frame.encoder = enc->get();
      frame.input_index = 3 + static_cast<unsigned>(target);
      frame.request.timestamp = pk->frame_index();
      frame.compose_start = start;
      frame.compose_done = composed;
      if (!stage.start(std::move(frame))) {
        state.SkipWithError("the stage still held a frame");
        break;
      }
      target ^= 1;
    }
    if (stage.in_flight()) settle(*stage.take(std::chrono::hours(1)));
  }
  state.counters["compose_p50_ms"] = percentile_ms(compose_ms, 0.50);
  state.counters["compose_p99_ms"] = percentile_ms(compose_ms, 0.99);
  state.counters["stage_p50_ms"] = percentile_ms(stage_ms, 0.50);
  state.counters["stage_p99_ms"] = percentile_ms(stage_ms, 0.99);
  state.counters["interval_p50_ms"] = percentile_ms(interval_ms, 0.50);
  state.counters["interval_p99_ms"] = percentile_ms(interval_ms, 0.99);
  state.counters["p99_ms"] = std::max(percentile_ms(compose_ms, 0.99), percentile_ms(stage_ms, 0.99));
  state.counters["steady_stage_p99_ms"] = percentile_ms(after_first_second(stage_ms), 0.99);
  state.counters["steady_compose_p99_ms"] = percentile_ms(after_first_second(compose_ms), 0.99);
  state.counters["steady_p99_ms"] =
      std::max(state.counters["steady_stage_p99_ms"].value, state.counters["steady_compose_p99_ms"].value);
}
BENCHMARK(BM_frame_overlapped)
    ->Args({1920, 1080, 1920, 1080, 1, 60, 0})
    ->Args({1920, 1080, 1920, 1080, 4, 60, 0})
    ->Args({1920, 1080, 1280, 720, 1, 60, 0})
    ->Args({1920, 1080, 3840, 2160, 4, 30, 0})
    ->Args({2560, 1440, 2560, 1440, 4, 60, 0})
    ->Args({3840, 2160, 3840, 2160, 4, 30, 0})
    ->Args({1920, 1080, 1920, 1080, 1, 60, 1})
    ->Args({1920, 1080, 1920, 1080, 1, 60, 2})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// An encoder that answers every call at once with a predicted frame of `bytes` bytes: a slice unit's
// header and filler, which the packetiser treats like any other frame.
class InstantEncoder final : public encode::VideoEncoder {
 public:
  InstantEncoder(const encode::EncoderSettings& s, std::size_t bytes) : settings_(s), frame_(bytes, 0x5A) {
    const std::uint8_t head[] = {0, 0, 0, 1, 0x41};
    std::copy(std::begin(head), std::end(head), frame_.begin());
  }
  encode::BackendKind kind() const override { return encode::BackendKind::MfSoftware; }
  const encode::EncoderCaps& caps() const override { return caps_; }
  const encode::EncoderSettings& settings() const override { return settings_; }
  encode::EncodeResult<void> register_input(unsigned, std::shared_ptr<encode::Texture>) override { return {}; }
  encode::EncodeResult<encode::EncodedFrame> encode(unsigned, const encode::EncodeRequest& r) override {
    encode::EncodedFrame f;
    f.data = frame_;
    f.slice_offsets = {0};
    f.timestamp = r.timestamp;
    return f;
  }
  encode::EncodeResult<void> set_bitrate(std::uint32_t) override { return {}; }
  encode::EncodeResult<void> set_frame_rate(std::uint32_t, std::uint32_t) override { return {}; }
  encode::EncodeResult<void> set_rate_control(std::uint32_t, std::uint32_t, std::uint8_t) override { return {}; }
  const std::string& last_error_detail() const override { return detail_; }
  std::string describe() const override { return "codificador instantáneo"; }
  encode::EncodeResult<void> invalidate_ref_frames(std::uint64_t, std::uint64_t) override { return {}; }

 private:
  encode::EncoderSettings settings_;
  encode::EncoderCaps caps_;
  std::vector<std::uint8_t> frame_;
  std::string detail_;
};

std::int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A loopback socket that counts the datagrams it sent, so the frame loop can wait for a batch's last.
class CountingSocket final : public host::MediaSocket {
 public:
  explicit CountingSocket(boost::asio::ip::udp::socket s) : inner_(std::move(s)) {}
  std::expected<std::size_t, host::SendError> try_send_to(std::span<const std::uint8_t> d,
                                                          const host::UdpEndpoint& to) override {
    auto r = inner_.try_send_to(d, to);
    // A full receive buffer drops on loopback; a would-block is retried by the sender like any other.
    settle(r || r.error().kind != host::SendErrorKind::WouldBlock ? 1 : 0);
    return r;
  }
  // The sender's path: a chunk in one batched call.
  host::BatchSent try_send_many(std::span<const std::span<const std::uint8_t>> d, const host::UdpEndpoint& to) override {
    const std::int64_t cpu0 = time_calls ? thread_cpu_ns() : 0;
    auto r = inner_.try_send_many(d, to);
    if (time_calls) call_cpu_ns.fetch_add(thread_cpu_ns() - cpu0, std::memory_order_relaxed);
    // The datagram a run stopped at with another error than would-block is dropped: done too.
    settle(r.datagrams + (r.error && r.error->kind != host::SendErrorKind::WouldBlock ? 1 : 0));
    return r;
  }
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> wake_at{0};  // set before the sender takes the batch
  // When set, the sender thread's CPU time inside the batched send calls (the system call and, on
  // loopback, the receiving socket's kernel work it runs) is summed here; read after `sent` moved.
  bool time_calls = false;
  std::atomic<std::int64_t> call_cpu_ns{0};

 private:
  // Only the batch's last datagram wakes the frame loop, so the counting costs no system call more.
  void settle(std::uint64_t done) {
    if (done == 0) return;
    const std::uint64_t before = sent.fetch_add(done, std::memory_order_acq_rel);
    const std::uint64_t wake = wake_at.load(std::memory_order_acquire);
    if (before < wake && wake <= before + done) sent.notify_all();
  }
  host::AsioMediaSocket inner_;
};

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_frame_host_overhead(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const auto fps = static_cast<std::uint32_t>(state.range(2));
  const auto bitrate = static_cast<std::uint64_t>(state.range(3)) * 1'000'000;
  auto screen = std::make_shared<capture::sim::SimScreen>(capture::sim::SimScreenSettings{w, h, {}});
  auto cap = screen->open();
  auto device = encode::sim::make_gpu_device(0);
  encode::EncoderSettings es;
  es.width = w;
  es.height = h;
  es.fps_num = fps;
  es.bitrate = static_cast<std::uint32_t>(bitrate);
  InstantEncoder enc(es, static_cast<std::size_t>(bitrate / 8 / fps));
  std::shared_ptr<encode::Texture> targets[2];
  for (auto& t : targets) t = *device->create_texture({w, h, encode::TextureFormat::Nv12}, {});
  capture::CpuCompositor c(w, h, {}, w, h, capture::CscParams{80.0f, 1, false, false, false}, 1.0f);
  host::VideoStreamSettings vs;
  vs.encryption_flags = 2;
  host::VideoSessionNotes notes;
  auto pk = host::VideoPacketiser::create(vs, Clock::now(), &notes);

  boost::asio::io_context io;
  boost::asio::ip::udp::socket sink(io, {boost::asio::ip::address_v4::loopback(), 0});
  boost::asio::ip::udp::socket out(io, {boost::asio::ip::address_v4::loopback(), 0});
  auto socket = std::make_shared<CountingSocket>(std::move(out));
  socket->time_calls = state.range(4) != 0;
  auto sockets = std::make_shared<host::MediaSockets>();
  sockets->v4 = socket;
  auto [batches, receiver] = host::VideoBatchChannel::create(host::kVideoBatchQueue);
  std::thread sender(host::run_video_sender,
                     host::VideoSenderSetup{std::move(receiver), sockets, std::make_shared<host::SenderStats>(),
                                            std::make_shared<host::VideoSendCounters>(), nullptr});
  std::vector<double> cpu_ms, compose_cpu_ms, rest_cpu_ms, wall_ms, send_call_cpu_ms, outside_calls_cpu_ms;
  std::uint64_t datagrams = 0;
  {
    std::size_t frame_datagrams = 0;
    host::EncodeStage stage(*pk, batches,
                            [&](const host::EncodeStage::Frame&, host::VideoFrameKind, std::span<const std::uint8_t>,
                                const host::PacketisedFrame* p) {
                              frame_datagrams = p ? p->datagrams.size() : 0;
                              socket->wake_at.store(datagrams + frame_datagrams, std::memory_order_release);
                            });
    std::size_t target = 0;
    for (auto _ : state) {
      // The simulated screen drawing its next picture stands for the display's, not the host's, work.
      auto f = (*cap)->next_frame();
      const double cpu0 = process_cpu_ms();
      const auto start = Clock::now();
      c.compose_frame(*(*f)->image, {targets[target]->cpu_pixels(), w, h, false});
      const auto composed = Clock::now();
      const double cpu_composed = process_cpu_ms();
      host::EncodeStage::Frame frame;
      frame.encoder = &enc;
      frame.input_index = static_cast<unsigned>(target);
      frame.request.timestamp = pk->frame_index();
      frame.pacing_window = host::pacing_window_for_fps(fps);
      frame.destination = sink.local_endpoint();
      frame.compose_start = start;
      frame.compose_done = composed;
      if (!stage.start(std::move(frame))) {
        state.SkipWithError("the stage still held a frame");
        break;
      }
      const auto o = stage.take(std::chrono::hours(1));
      if (!o || o->result != host::EncodeStage::Result::Sent) {
        state.SkipWithError("the stage did not send the frame");
        break;
      }
      wall_ms.push_back(std::chrono::duration<double, std::milli>(o->handed - start).count());
      datagrams += frame_datagrams;
      for (auto seen = socket->sent.load(std::memory_order_acquire); seen < datagrams;
           seen = socket->sent.load(std::memory_order_acquire)) {
        socket->sent.wait(seen, std::memory_order_acquire);
      }
      const double cpu1 = process_cpu_ms();
      if (socket->time_calls) {
        const double calls = static_cast<double>(socket->call_cpu_ns.exchange(0, std::memory_order_acquire)) / 1e6;
        send_call_cpu_ms.push_back(calls);
        outside_calls_cpu_ms.push_back(cpu1 - cpu_composed - calls);
      }
      cpu_ms.push_back(cpu1 - cpu0);
      compose_cpu_ms.push_back(cpu_composed - cpu0);
      rest_cpu_ms.push_back(cpu1 - cpu_composed);
      target ^= 1;
    }
  }
  batches.close();
  sender.join();
  state.counters["cpu_p50_ms"] = percentile_ms(cpu_ms, 0.50);
  state.counters["cpu_p99_ms"] = percentile_ms(cpu_ms, 0.99);
  state.counters["compose_cpu_p50_ms"] = percentile_ms(compose_cpu_ms, 0.50);
  state.counters["compose_cpu_p99_ms"] = percentile_ms(compose_cpu_ms, 0.99);
  state.counters["after_compose_cpu_p50_ms"] = percentile_ms(rest_cpu_ms, 0.50);
  state.counters["after_compose_cpu_p99_ms"] = percentile_ms(rest_cpu_ms, 0.99);
  state.counters["wall_p50_ms"] = percentile_ms(wall_ms, 0.50);
  state.counters["wall_p99_ms"] = percentile_ms(wall_ms, 0.99);
  state.counters["datagrams"] = cpu_ms.empty() ? 0.0 : static_cast<double>(datagrams) / static_cast<double>(cpu_ms.size());
  state.counters["goal_ms"] = fps >= 60 ? 2.0 : 5.0;
  if (socket->time_calls) {
    state.counters["send_call_cpu_p50_ms"] = percentile_ms(send_call_cpu_ms, 0.50);
    state.counters["send_call_cpu_p99_ms"] = percentile_ms(send_call_cpu_ms, 0.99);
    state.counters["after_compose_outside_calls_cpu_p50_ms"] = percentile_ms(outside_calls_cpu_ms, 0.50);
    state.counters["after_compose_outside_calls_cpu_p99_ms"] = percentile_ms(outside_calls_cpu_ms, 0.99);
  }
}
BENCHMARK(BM_frame_host_overhead)
    ->Args({1920, 1080, 60, 20, 0})
    ->Args({1920, 1080, 60, 50, 0})
    ->Args({3840, 2160, 30, 40, 0})
    ->Args({3840, 2160, 30, 80, 0})
    ->Args({1920, 1080, 60, 20, 1})
    ->Args({3840, 2160, 30, 80, 1})
    ->Iterations(600)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
