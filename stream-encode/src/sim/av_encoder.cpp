// The simulated PC's Media Foundation software transform: FFmpeg's libavcodec with libx264 (H.264),
// libx265 (HEVC) and libaom (AV1), set up for streaming: no B-frames, no look-ahead, one slice
// unless more are asked for, no periodic key frames (only the first and the forced ones), constant
// bitrate with the VBV buffer of the settings.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}
#include <x265.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <thread>

#include "sim_state.hpp"
#include "stream_encode/annexb.hpp"

namespace quorblend::encode::sim {
namespace {

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct DictFree {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return std::string(buf) + " (" + std::to_string(err) + ")";
}

const char* library_name(Codec codec) {
  switch (codec) {
    case Codec::H264: return "libx264";
    case Codec::Hevc: return "libx265";
    case Codec::Av1: return "libaom-av1";
  }
  return "libx264";
}

// Presets 1 (fastest) .. 7 (best) on the x264/x265 names.
const char* x26x_preset(std::uint32_t preset) {
  static constexpr const char* kNames[] = {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow"};
  return kNames[std::clamp<std::uint32_t>(preset, 1, 7) - 1];
}
// libaom's real-time speeds, 10 (the fastest, made for screen content at frame rate) for preset 1
// down to 4 for preset 7. FFmpeg's own option stops at 8, so the speed goes through aom-params.
int aom_speed(std::uint32_t preset) { return 11 - static_cast<int>(std::clamp<std::uint32_t>(preset, 1, 7)); }

// Threads that work inside one frame (rows, tiles, slices), so none of them holds a frame back; a few
// cores' worth, leaving the rest of the machine to the compositor and the game.
int frame_internal_threads() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}
// AV1 tiles (columns × rows) so that every thread has a part of a frame to encode: from 720p up one
// tile per thread (at 1080p 10-20 % faster a frame than 2x2, with row threads inside each tile).
const char* av1_tiles(std::uint32_t width) { return width >= 1280 ? "4x2" : "2x1"; }

bool aq_wanted(const EncoderSettings& s) { return s.bitrate / 1000 < s.aq_threshold_kbps; }

void set_colour(AVCodecContext* c, const EncoderSettings& s) {
  c->color_range = s.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  switch (s.colour_space) {
    case ColourSpace::Bt601:
      c->color_primaries = AVCOL_PRI_SMPTE170M;
      c->color_trc = AVCOL_TRC_SMPTE170M;
      c->colorspace = AVCOL_SPC_SMPTE170M;
      break;
    case ColourSpace::Bt709:
      c->color_primaries = AVCOL_PRI_BT709;
      c->color_trc = AVCOL_TRC_BT709;
      c->colorspace = AVCOL_SPC_BT709;
      break;
    case ColourSpace::Bt2020:
      c->color_primaries = AVCOL_PRI_BT2020;
      c->color_trc = s.pq ? AVCOL_TRC_SMPTE2084 : AVCOL_TRC_BT2020_10;
      c->colorspace = AVCOL_SPC_BT2020_NCL;
      break;
  }
}

// libx265 keeps the motion-vector cost tables of every QP it has met (about 10 MiB per bit depth) for
// the life of the process, shared by all its encoders of that depth, until x265_cleanup; libavcodec's
// wrapper never calls it, so one start-up probe would keep them for good. The last HEVC encoder to close
// hands them back (an encoder opened later builds them again). The count is taken before libavcodec
// opens the encoder and dropped after it is freed, so the tables go only while no encoder can read them.
class X265TablesHold {
 public:
  explicit X265TablesHold(bool ten_bit) {
    const std::lock_guard lock(mutex());
    ++state().open;
    (ten_bit ? state().used_10bit : state().used_8bit) = true;
  }
  ~X265TablesHold() {
    const std::lock_guard lock(mutex());
    State& st = state();
    if (--st.open != 0) return;
    // Only the depths libavcodec asked for: asking libx265 for another may try to load a library.
    for (const auto& [used, depth] : {std::pair{&st.used_8bit, 8}, std::pair{&st.used_10bit, 10}}) {
      if (!*used) continue;
      if (const x265_api* api = x265_api_get(depth); api != nullptr) api->cleanup();
      *used = false;
    }
  }
  X265TablesHold(const X265TablesHold&) = delete;
  X265TablesHold& operator=(const X265TablesHold&) = delete;

 private:
  struct State {
    int open = 0;
    bool used_8bit = false;
    bool used_10bit = false;
  };
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static State& state() {
    static State s;
    return s;
  }
};

class AvEncoder final : public VideoEncoder {
 public:
  explicit AvEncoder(const EncoderSettings& settings) : settings_(settings) {
    caps_.max_width = 8192;
    caps_.max_height = 8192;
    caps_.slices = settings.codec != Codec::Av1;
    caps_.dynamic_bitrate = true;
    caps_.ten_bit = true;
  }

  EncodeResult<void> open() {
    const AVCodec* codec = avcodec_find_encoder_by_name(library_name(settings_.codec));
    if (codec == nullptr) return std::unexpected(EncodeError::unsupported_codec(settings_.codec));
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return std::unexpected(EncodeError::backend(0));
    const EncoderSettings& s = settings_;
    const std::uint32_t fps_num = std::max<std::uint32_t>(s.fps_num, 1);
    const std::uint32_t fps_den = std::max<std::uint32_t>(s.fps_den, 1);
    const std::uint32_t slices = std::max<std::uint32_t>(s.slices, 1);
    const std::uint32_t vbv = capped_vbv_buffer_bits(s);
    ctx->width = static_cast<int>(s.width);
    ctx->height = static_cast<int>(s.height);
    ctx->time_base = AVRational{static_cast<int>(fps_den), static_cast<int>(fps_num)};
    ctx->framerate = AVRational{static_cast<int>(fps_num), static_cast<int>(fps_den)};
    // libx264 takes the compositor's NV12 as it is (a plain copy); the others want planar chroma.
    ctx->pix_fmt = s.ten_bit ? AV_PIX_FMT_YUV420P10LE : s.codec == Codec::H264 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    ctx->bit_rate = s.bitrate;
    ctx->rc_max_rate = s.bitrate;
    ctx->rc_buffer_size = static_cast<int>(std::min<std::uint32_t>(vbv, 0x7FFFFFFF));
    ctx->rc_initial_buffer_occupancy = ctx->rc_buffer_size;
    ctx->max_b_frames = 0;
    ctx->refs = s.ref_frames == 0 ? 1 : static_cast<int>(s.ref_frames);
    set_colour(ctx.get(), s);

    if (s.codec == Codec::Hevc && !x265_hold_) x265_hold_.emplace(s.ten_bit);

    AVDictionary* raw_opts = nullptr;
    std::string params;
    switch (s.codec) {
      case Codec::H264: {
        // Sliced threads give one slice per thread and no frame of delay; frame threads would hold
        // frames back.
        ctx->thread_count = static_cast<int>(slices);
        ctx->slices = static_cast<int>(slices);
        av_dict_set(&raw_opts, "preset", x26x_preset(s.preset), 0);
        av_dict_set(&raw_opts, "tune", "zerolatency", 0);
        av_dict_set(&raw_opts, "forced-idr", "1", 0);
        params = "keyint=infinite:min-keyint=1:scenecut=0:bframes=0:rc-lookahead=0:sync-lookahead=0:"
                 "sliced-threads=1:repeat-headers=1:aud=0:annexb=1:aq-mode=" +
                 std::string(aq_wanted(s) ? "1" : "0");
        if (s.min_qp != 0) params += ":qpmin=" + std::to_string(std::min<int>(s.min_qp, 51));
        av_dict_set(&raw_opts, "x264-params", params.c_str(), 0);
        break;
      }
      case Codec::Hevc: {
        // One frame at a time (frame threads would hold frames back); inside it, the rows of coding
        // units go to a pool of threads (wavefront) and the slices, when there are several, too.
        ctx->thread_count = frame_internal_threads();
        av_dict_set(&raw_opts, "preset", x26x_preset(s.preset), 0);
        av_dict_set(&raw_opts, "tune", "zerolatency", 0);
        av_dict_set(&raw_opts, "forced-idr", "1", 0);
        params = "keyint=-1:scenecut=0:bframes=0:rc-lookahead=0:frame-threads=1:wpp=1:pools=" +
                 std::to_string(ctx->thread_count) + ":open-gop=0:repeat-headers=1:aud=0:info=0:log-level=error:slices=" +
                 std::to_string(slices) + ":aq-mode=" + std::string(aq_wanted(s) ? "1" : "0");
        if (s.min_qp != 0) params += ":qpmin=" + std::to_string(std::min<int>(s.min_qp, 51));
        if (s.hdr) {
          const HdrMetadata& m = *s.hdr;
          params += ":hdr-opt=1:master-display=G(" + std::to_string(m.green_x) + "," + std::to_string(m.green_y) +
                    ")B(" + std::to_string(m.blue_x) + "," + std::to_string(m.blue_y) + ")R(" +
                    std::to_string(m.red_x) + "," + std::to_string(m.red_y) + ")WP(" + std::to_string(m.white_x) +
                    "," + std::to_string(m.white_y) + ")L(" + std::to_string(std::uint32_t{m.max_luminance} * 10000) +
                    "," + std::to_string(m.min_luminance) + "):max-cll=" + std::to_string(m.max_cll) + "," +
                    std::to_string(m.max_fall);
        }
        av_dict_set(&raw_opts, "x265-params", params.c_str(), 0);
        break;
      }
      case Codec::Av1: {
        // libaom's real-time mode: no lag, constant bitrate, and it honours a forced key frame. SVT-AV1
        // (1.4) cannot stand in: its low-delay mode takes no forced key frame and gives a frame's packet
        // only once later frames have come in.
        // Its threads share out the tiles and the rows inside them. The coefficient, mode and motion
        // vector costs stay those the frame starts with: re-deriving them per superblock took over a
        // third of the encoder's instructions at 1080p.
        ctx->thread_count = frame_internal_threads();
        ctx->gop_size = 1 << 30;  // no periodic key frames
        ctx->rc_min_rate = s.bitrate;
        av_dict_set(&raw_opts, "usage", "realtime", 0);
        av_dict_set_int(&raw_opts, "lag-in-frames", 0, 0);
        av_dict_set_int(&raw_opts, "row-mt", 1, 0);
        av_dict_set(&raw_opts, "tiles", av1_tiles(s.width), 0);
        av_dict_set_int(&raw_opts, "aq-mode", aq_wanted(s) ? 3 : 0, 0);
        params = "enable-keyframe-filtering=0:coeff-cost-upd-freq=3:mode-cost-upd-freq=3:mv-cost-upd-freq=3:cpu-used=" +
                 std::to_string(aom_speed(s.preset));
        av_dict_set(&raw_opts, "aom-params", params.c_str(), 0);
        break;
      }
    }
    std::unique_ptr<AVDictionary, DictFree> opts(raw_opts);
    raw_opts = opts.release();
    const int err = avcodec_open2(ctx.get(), codec, &raw_opts);
    opts.reset(raw_opts);
    if (err < 0) {
      detail_ = std::string(library_name(s.codec)) + ": " + av_error_text(err);
      // A library built without this depth refuses the pixel format.
      if (s.ten_bit) return std::unexpected(EncodeError::unsupported_codec(s.codec));
      return std::unexpected(EncodeError::invalid_config());
    }
    ctx_ = std::move(ctx);
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) return std::unexpected(EncodeError::backend(0));
    frame_->format = ctx_->pix_fmt;
    frame_->width = ctx_->width;
    frame_->height = ctx_->height;
    if (const int e = av_frame_get_buffer(frame_.get(), 0); e < 0) {
      detail_ = av_error_text(e);
      return std::unexpected(EncodeError::backend(0));
    }
    queued_.clear();
    return {};
  }

  BackendKind kind() const override { return BackendKind::MfSoftware; }
  const EncoderCaps& caps() const override { return caps_; }
  const EncoderSettings& settings() const override { return settings_; }

  EncodeResult<void> register_input(unsigned index, std::shared_ptr<Texture> texture) override {
    if (!texture) return std::unexpected(EncodeError::invalid_config());
    const TextureDesc d = texture->desc();
    const TextureFormat wanted = settings_.ten_bit ? TextureFormat::P010 : TextureFormat::Nv12;
    if (d.width != settings_.width || d.height != settings_.height || d.format != wanted) {
      detail_ = "textura de " + std::to_string(d.width) + "x" + std::to_string(d.height) +
                " que no es la del codificador";
      return std::unexpected(EncodeError::invalid_config());
    }
    if (inputs_.size() <= index) inputs_.resize(index + 1);
    inputs_[index] = std::move(texture);
    return {};
  }

  EncodeResult<EncodedFrame> encode(unsigned index, const EncodeRequest& request) override {
    if (index >= inputs_.size() || !inputs_[index]) return std::unexpected(EncodeError::invalid_config());
    if (!ctx_) return std::unexpected(EncodeError::backend(0));  // a failed reopening left none
    if (const int e = av_frame_make_writable(frame_.get()); e < 0) return fail(e);
    copy_picture(*inputs_[index]);
    frame_->pts = next_pts_++;
    frame_->pict_type = request.force_keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    frame_->key_frame = request.force_keyframe ? 1 : 0;
    queued_.push_back({frame_->pts, request.timestamp});
    if (const int e = avcodec_send_frame(ctx_.get(), frame_.get()); e < 0) {
      queued_.pop_back();
      return fail(e);
    }
    const int e = avcodec_receive_packet(ctx_.get(), packet_.get());
    if (e == AVERROR(EAGAIN)) return std::unexpected(EncodeError::busy());
    if (e < 0) return fail(e);
    EncodedFrame out = take_packet();
    av_packet_unref(packet_.get());
    return out;
  }

  EncodeResult<void> set_bitrate(std::uint32_t bitrate) override {
    if (bitrate == settings_.bitrate) return {};
    return reconfigure([&](EncoderSettings& s) { s.bitrate = bitrate; });
  }

  // Like every Media Foundation transform, the simulated one keeps its frame rate.
  EncodeResult<void> set_frame_rate(std::uint32_t, std::uint32_t) override {
    return std::unexpected(EncodeError::invalid_config());
  }

  EncodeResult<void> set_rate_control(std::uint32_t vbv_percent, std::uint32_t aq_threshold_kbps,
                                      std::uint8_t min_qp) override {
    settings_.vbv_percent = vbv_percent;
    settings_.aq_threshold_kbps = aq_threshold_kbps;
    settings_.min_qp = min_qp;
    return reconfigure([](EncoderSettings&) {});
  }

  const std::string& last_error_detail() const override { return detail_; }

  std::string describe() const override {
    return std::string("Media Foundation: ") + library_name(settings_.codec) + " del PC simulado (por software)";
  }

  EncodeResult<void> invalidate_ref_frames(std::uint64_t, std::uint64_t) override {
    return std::unexpected(EncodeError::invalid_config());
  }

 private:
  struct Queued {
    std::int64_t pts;
    std::uint64_t timestamp;
  };

  EncodeResult<EncodedFrame> fail(int err) {
    detail_ = std::string(library_name(settings_.codec)) + ": " + av_error_text(err);
    return std::unexpected(EncodeError::backend(static_cast<std::uint32_t>(-err)));
  }

  // x264 takes a new bitrate and VBV between frames; the other libraries are opened again, which
  // starts the stream over with a key frame.
  template <class Change>
  EncodeResult<void> reconfigure(Change change) {
    EncoderSettings next = settings_;
    change(next);
    if (settings_.codec == Codec::H264 && ctx_) {
      settings_ = next;
      ctx_->bit_rate = next.bitrate;
      ctx_->rc_max_rate = next.bitrate;
      ctx_->rc_buffer_size = static_cast<int>(std::min<std::uint32_t>(capped_vbv_buffer_bits(next), 0x7FFFFFFF));
      return {};
    }
    const EncoderSettings old = settings_;
    settings_ = next;
    if (auto r = open(); !r) {
      settings_ = old;
      if (auto back = open(); !back) ctx_.reset();
      return r;
    }
    return {};
  }

  void copy_picture(Texture& texture) {
    const std::span<std::uint8_t> src = texture.cpu_pixels();
    const std::size_t w = settings_.width, h = settings_.height;
    if (!settings_.ten_bit) {
      for (std::size_t y = 0; y < h; ++y) std::memcpy(frame_->data[0] + y * frame_->linesize[0], &src[y * w], w);
      if (frame_->format == AV_PIX_FMT_NV12) {
        for (std::size_t y = 0; y < h / 2; ++y) {
          std::memcpy(frame_->data[1] + y * frame_->linesize[1], &src[w * h + y * w], w);
        }
        return;
      }
      const std::uint8_t* uv = src.data() + w * h;
      for (std::size_t y = 0; y < h / 2; ++y) {
        std::uint8_t* u = frame_->data[1] + y * frame_->linesize[1];
        std::uint8_t* v = frame_->data[2] + y * frame_->linesize[2];
        const std::uint8_t* row = uv + y * w;
        for (std::size_t x = 0; x < w / 2; ++x) {
          u[x] = row[2 * x];
          v[x] = row[2 * x + 1];
        }
      }
      return;
    }
    // P010 keeps its 10 bits at the top of each little-endian 16-bit sample.
    auto sample = [&](std::size_t i) {
      return static_cast<std::uint16_t>((src[2 * i] | (src[2 * i + 1] << 8)) >> 6);
    };
    for (std::size_t y = 0; y < h; ++y) {
      auto* out = reinterpret_cast<std::uint16_t*>(frame_->data[0] + y * frame_->linesize[0]);
      for (std::size_t x = 0; x < w; ++x) out[x] = sample(y * w + x);
    }
    for (std::size_t y = 0; y < h / 2; ++y) {
      auto* u = reinterpret_cast<std::uint16_t*>(frame_->data[1] + y * frame_->linesize[1]);
      auto* v = reinterpret_cast<std::uint16_t*>(frame_->data[2] + y * frame_->linesize[2]);
      const std::size_t row = w * h + y * w;
      for (std::size_t x = 0; x < w / 2; ++x) {
        u[x] = sample(row + 2 * x);
        v[x] = sample(row + 2 * x + 1);
      }
    }
  }

  EncodedFrame take_packet() {
    EncodedFrame out;
    out.data.assign(packet_->data, packet_->data + packet_->size);
    while (!queued_.empty() && queued_.front().pts < packet_->pts) queued_.pop_front();
    if (!queued_.empty() && queued_.front().pts == packet_->pts) {
      out.timestamp = queued_.front().timestamp;
      queued_.pop_front();
    }
    out.frame_type = (packet_->flags & AV_PKT_FLAG_KEY) != 0 ? FrameType::Key : FrameType::Predicted;
    if (settings_.codec != Codec::Av1) out.data = strip_access_unit_delimiters(out.data, settings_.codec);
    out.slice_offsets = vcl_nal_offsets(out.data, settings_.codec);
    std::size_t side_size = 0;
    if (const std::uint8_t* q = av_packet_get_side_data(packet_.get(), AV_PKT_DATA_QUALITY_STATS, &side_size);
        q != nullptr && side_size >= 4) {
      const std::uint32_t quality = q[0] | (q[1] << 8) | (q[2] << 16) | (std::uint32_t{q[3]} << 24);
      out.avg_qp = quality / FF_QP2LAMBDA;
    }
    return out;
  }

  EncoderSettings settings_;
  EncoderCaps caps_;
  std::string detail_;
  // Declared before the context, so that it ends after it.
  std::optional<X265TablesHold> x265_hold_;
  CodecContextPtr ctx_;
  FramePtr frame_;
  PacketPtr packet_;
  std::vector<std::shared_ptr<Texture>> inputs_;
  std::deque<Queued> queued_;
  std::int64_t next_pts_ = 0;
};

}  // namespace

EncodeResult<std::unique_ptr<VideoEncoder>> open_av_encoder(const EncoderSettings& settings) {
  // The libraries' banners and per-stream statistics would flood the test output.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    av_log_set_level(AV_LOG_ERROR);
  });
  if (settings.width == 0 || settings.height == 0 || settings.width % 2 != 0 || settings.height % 2 != 0 ||
      settings.bitrate == 0) {
    return std::unexpected(EncodeError::invalid_config());
  }
  auto encoder = std::make_unique<AvEncoder>(settings);
  if (auto r = encoder->open(); !r) return std::unexpected(r.error());
  return encoder;
}

}  // namespace quorblend::encode::sim
