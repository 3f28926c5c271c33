// The simulated PC's software encoder, checked with libavcodec's own decoders: what it makes must
// decode to the picture it was given, with the low-latency structure the streaming side relies on.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "stream_encode/encoder_choice.hpp"
#include "stream_encode/sim/control.hpp"

namespace quorblend::encode {
namespace {

// Owns one libavcodec context with a packet and a frame that each call reuses. The context keeps
// reference pictures between calls, so one Decoder must be fed one stream, in order, starting at a
// key frame. The destructor frees the raw pointers, so a copy would free them twice.
struct Decoder {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  explicit Decoder(Codec codec) {
    const AVCodec* c = codec == Codec::H264   ? avcodec_find_decoder(AV_CODEC_ID_H264)
                       : codec == Codec::Hevc ? avcodec_find_decoder(AV_CODEC_ID_HEVC)
                                              : avcodec_find_decoder_by_name("libdav1d");
    ctx = avcodec_alloc_context3(c);
    // Frame threading makes libavcodec hold pictures back, about one per extra thread. With a
    // single thread, a picture missing after its packet points to the stream and not to the
    // decoder's own delay.
    ctx->thread_count = 1;
    EXPECT_EQ(avcodec_open2(ctx, c, nullptr), 0);
  }
  ~Decoder() {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
  // Decodes one frame; false when the decoder gave none for it.
  bool decode(const std::vector<std::uint8_t>& data) {
    // Drops the buffer of the previous call; av_new_packet resets the packet's fields and would
    // otherwise leak it.
    av_packet_unref(pkt);
    EXPECT_EQ(av_new_packet(pkt, static_cast<int>(data.size())), 0);
    std::copy(data.begin(), data.end(), pkt->data);
    EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
    // Asks for a picture once per packet, without draining. A decoder that wants more input first
    // answers EAGAIN, which comes back as false.
    return avcodec_receive_frame(ctx, frame) == 0;
  }
};

// Luma PSNR of the decoded frame against the NV12/P010 picture, in dB.
double luma_psnr(const AVFrame* f, const std::vector<std::uint8_t>& picture, bool ten_bit) {
  double sse = 0;
  const int w = f->width, h = f->height;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The source picture is packed with no padding between rows, while the decoded rows are
      // linesize bytes apart. The picture must have the frame's size, as nothing here checks it.
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      double want, got;
      if (ten_bit) {
        // P010 holds its ten bits at the top of a little-endian word. Bytes 00 80 make 0x8000,
        // shifted down to 512, and the division by 4 gives 128.0, so both depths are measured on
        // the 8-bit scale with 255 as the peak.
        want = ((picture[2 * i] | (picture[2 * i + 1] << 8)) >> 6) / 4.0;
        // The decoder puts its ten bits at the bottom of the word, so no shift is needed. The row
        // offset is in bytes and is added before the cast; x then counts 16-bit samples.
        got = reinterpret_cast<const std::uint16_t*>(f->data[0] + y * f->linesize[0])[x] / 4.0;
      } else {
        want = picture[i];
        got = f->data[0][y * f->linesize[0] + x];
      }
      sse += (want - got) * (want - got);
    }
  }
  const double mse = sse / (static_cast<double>(w) * h);
  // Identical pictures would divide by zero, so they get 99. A mean squared error of 1 gives about
  // 48.1 dB, and the tests' 35 dB limit corresponds to an error of about 20.6.
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

EncoderSettings stream_settings(Codec codec, bool ten_bit) {
  EncoderSettings s;
  s.width = 1280;
  s.height = 720;
  s.fps_num = 60;
  s.bitrate = 20'000'000;
  s.vbv_percent = 400;
  s.codec = codec;
  s.ten_bit = ten_bit;
  // Ten-bit clips are set up as HDR, whichever the codec; eight-bit ones keep the default colour
  // settings.
  if (ten_bit) {
    s.colour_space = ColourSpace::Bt2020;
    s.pq = true;
  }
  return s;
}

struct Clip {
  Codec codec;
  bool ten_bit;
};

class SimEncoder : public testing::TestWithParam<Clip> {};

TEST_P(SimEncoder, decodes_to_the_picture_with_key_frames_only_when_asked) {
  const Clip clip = GetParam();
  auto device = sim::make_gpu_device();
  auto opened = open_encoder_backend(BackendKind::MfSoftware, *device, stream_settings(clip.codec, clip.ten_bit));
  ASSERT_TRUE(opened) << display_encode_error(opened.error());
  VideoEncoder& enc = **opened;
  EXPECT_EQ(enc.kind(), BackendKind::MfSoftware);
  EXPECT_FALSE(enc.caps().ref_pic_invalidation);

  const std::vector<std::uint8_t> pictures[2] = {make_test_picture(clip.ten_bit, 1), make_test_picture(clip.ten_bit, 2)};
  for (unsigned i = 0; i < 2; ++i) {
    // Slot i and pictures[i] are made from the same number, i + 1, which lets the decoded frame be
    // compared later. The local texture handle ends with each pass, so the encode calls rely on
    // the registration alone.
    auto texture = make_test_texture(*device, clip.ten_bit, i + 1);
    ASSERT_TRUE(texture);
    ASSERT_TRUE(enc.register_input(i, *texture));
  }
  Decoder decoder(clip.codec);
  std::vector<FrameType> types;
  std::vector<std::uint64_t> stamps;
  double worst_psnr = 99;
  for (std::uint64_t n = 0; n < 12; ++n) {
    EncodeRequest request;
    request.timestamp = 100 + n;
    // The first key frame lets the decoder start; the one at 7 shows that a request in mid-stream
    // is honoured.
    request.force_keyframe = n == 0 || n == 7;
    auto frame = enc.encode(static_cast<unsigned>(n % 2), request);
    // Busy is not retried here. The skipped frame adds nothing to the lists, so the count of 12
    // after the loop fails.
    if (!frame && frame.error().kind == EncodeErrorKind::Busy) continue;
    ASSERT_TRUE(frame) << display_encode_error(frame.error()) << " " << enc.last_error_detail();
    ASSERT_FALSE(frame->data.empty());
    ASSERT_FALSE(frame->slice_offsets.empty());
    EXPECT_EQ(frame->slice_offsets[0], 0u);
    types.push_back(frame->frame_type);
    stamps.push_back(frame->timestamp);
    ASSERT_TRUE(decoder.decode(frame->data)) << "frame " << n << " did not decode at once";
    EXPECT_NE(decoder.frame->pict_type, AV_PICTURE_TYPE_B);
    EXPECT_EQ(decoder.frame->width, 1280);
    // The source is picked by the returned timestamp and not by n, so a frame is compared with the
    // picture it claims to show: stamp 107 gives 7 % 2 = 1, the second picture.
    const std::size_t source = (frame->timestamp - 100) % 2;
    worst_psnr = std::min(worst_psnr, luma_psnr(decoder.frame, pictures[source], clip.ten_bit));
  }
  // Every codec gives each frame out of its own call (no look-ahead, no frame held back), in order, key
  // frames where asked.
  ASSERT_EQ(types.size(), 12u);
  for (std::size_t n = 0; n < types.size(); ++n) {
    EXPECT_EQ(stamps[n], 100 + n);
    // Comparing the two truth values catches both a requested key frame that is missing and a key
    // frame nobody asked for.
    EXPECT_EQ(types[n] == FrameType::Key, n == 0 || n == 7) << "frame " << n;
  }
  // Flat blocks at 20 Mbit/s: well above what a viewer would call clean.
  EXPECT_GT(worst_psnr, 35.0) << "worst luma PSNR " << worst_psnr;
  std::printf("%s %d bits: worst luma PSNR %.1f dB\n", std::string(codec_name(clip.codec)).c_str(),
              clip.ten_bit ? 10 : 8, worst_psnr);
}

INSTANTIATE_TEST_SUITE_P(Codecs, SimEncoder,
                         testing::Values(Clip{Codec::H264, false}, Clip{Codec::Hevc, false}, Clip{Codec::Av1, false},
                                         Clip{Codec::H264, true}, Clip{Codec::Hevc, true}, Clip{Codec::Av1, true}),
                         [](const testing::TestParamInfo<Clip>& info) {
                           // The depth suffix keeps the names unique, as each codec appears twice.
                           return std::string(codec_name(info.param.codec)) + (info.param.ten_bit ? "_10bit" : "_8bit");
                         });

// Encodes the test picture as a key frame and then a predicted one and decodes both; the worst luma PSNR.
double encode_and_decode(VideoEncoder& enc, GpuDevice& device, bool ten_bit) {
  auto texture = make_test_texture(device, ten_bit, 1);
  EXPECT_TRUE(texture);
  // A gtest ASSERT cannot be used in a function that returns a value, so failures return 0, which
  // also fails the callers' 35 dB check.
  if (!texture) return 0;
  EXPECT_TRUE(enc.register_input(0, *texture));
  const std::vector<std::uint8_t> picture = make_test_picture(ten_bit, 1);
  Decoder decoder(enc.settings().codec);
  double worst = 99;
  for (int n = 0; n < 2; ++n) {
    EncodeRequest r;
    // Each call starts a new decoder, so its first frame must be a key frame even when the encoder
    // has already been running.
    r.force_keyframe = n == 0;
    auto frame = enc.encode(0, r);
    EXPECT_TRUE(frame) << display_encode_error(frame.error()) << " " << enc.last_error_detail();
    if (!frame) return 0;
    EXPECT_TRUE(decoder.decode(frame->data));
    worst = std::min(worst, luma_psnr(decoder.frame, picture, ten_bit));
  }
  return worst;
}

// libx265's tables shared by its encoders go back when the last HEVC encoder closes: an encoder still open
// when another closes keeps encoding, and one opened after all had closed builds them again (under the
// sanitizers, a table freed too early is a use after free).
TEST(SimEncoderHevc, encoders_open_after_others_close_keep_encoding) {
  auto device = sim::make_gpu_device();
  // The first and third encoders share a depth and the second has the other; the second pass swaps
  // the depths.
  for (bool ten_bit : {false, true}) {
    auto first = open_encoder_backend(BackendKind::MfSoftware, *device, stream_settings(Codec::Hevc, ten_bit));
    auto second = open_encoder_backend(BackendKind::MfSoftware, *device, stream_settings(Codec::Hevc, !ten_bit));
    auto third = open_encoder_backend(BackendKind::MfSoftware, *device, stream_settings(Codec::Hevc, ten_bit));
    ASSERT_TRUE(first && second && third);
    EXPECT_GT(encode_and_decode(**first, *device, ten_bit), 35.0);
    EXPECT_GT(encode_and_decode(**second, *device, !ten_bit), 35.0);
    // Destroys the encoder inside the expected. The third, of the same depth, is still open and
    // must not notice.
    first->reset();
    EXPECT_GT(encode_and_decode(**third, *device, ten_bit), 35.0);
    // A new bitrate opens the library again under the same encoder.
    ASSERT_TRUE((*third)->set_bitrate(8'000'000));
    second->reset();
    EXPECT_GT(encode_and_decode(**third, *device, ten_bit), 35.0);
    third->reset();
    // No encoder is open now, and each later one closes at the end of its pass, so both depths
    // start from nothing.
    for (bool depth : {ten_bit, !ten_bit}) {
      auto later = open_encoder_backend(BackendKind::MfSoftware, *device, stream_settings(Codec::Hevc, depth));
      ASSERT_TRUE(later);
      EXPECT_GT(encode_and_decode(**later, *device, depth), 35.0) << (depth ? "10" : "8") << " bits";
    }
  }

  // One encoder encodes on its own thread while others of its depth open, encode and close beside it:
  // each close leaves it open, so the tables it is reading stay.
  auto steady = open_encoder_backend(BackendKind::MfSoftware, *device, stream_settings(Codec::Hevc, false));
  ASSERT_TRUE(steady);
  std::atomic<bool> done{false};
  // Only the worker touches this while it runs, and the test reads it after join, so it needs no
  // atomic.
  double steady_psnr = 99;
  std::thread worker([&] {
    for (int n = 0; n < 20; ++n) steady_psnr = std::min(steady_psnr, encode_and_decode(**steady, *device, false));
    done = true;
  });
  int brief_ones = 0;
  // The second condition guarantees at least one brief encoder even if the worker finishes first.
  while (!done || brief_ones == 0) {
    auto brief = open_encoder_backend(BackendKind::MfSoftware, *device, stream_settings(Codec::Hevc, false));
    ASSERT_TRUE(brief);
    EXPECT_GT(encode_and_decode(**brief, *device, false), 35.0);
    ++brief_ones;
  }
  worker.join();
  EXPECT_GT(steady_psnr, 35.0);
}

TEST(SimEncoderSettings, slices_as_asked_and_one_by_default) {
  auto device = sim::make_gpu_device();
  for (std::uint32_t slices : {1u, 4u}) {
    // AV1 is left out because it divides frames into tiles and has no slices.
    for (Codec codec : {Codec::H264, Codec::Hevc}) {
      EncoderSettings s = stream_settings(codec, false);
      s.slices = slices;
      auto enc = open_encoder_backend(BackendKind::MfSoftware, *device, s);
      ASSERT_TRUE(enc) << codec_name(codec) << " " << slices;
      auto texture = make_test_texture(*device, false, 1);
      ASSERT_TRUE((*enc)->register_input(0, *texture));
      EncodeRequest r;
      r.force_keyframe = true;
      auto frame = (*enc)->encode(0, r);
      // Up to four more tries while the encoder is Busy; another error ends the loop at once and
      // reaches the assert.
      for (int tries = 0; tries < 4 && !frame && frame.error().kind == EncodeErrorKind::Busy; ++tries) {
        frame = (*enc)->encode(0, r);
      }
      ASSERT_TRUE(frame) << display_encode_error(frame.error()) << " " << (*enc)->last_error_detail() << " "
                         << codec_name(codec) << " " << slices;
      EXPECT_EQ(frame->slice_offsets.size(), slices) << codec_name(codec);
    }
  }
}

TEST(SimEncoderSettings, refusals) {
  auto device = sim::make_gpu_device();
  auto enc = open_encoder_backend(BackendKind::MfSoftware, *device, stream_settings(Codec::H264, false));
  ASSERT_TRUE(enc);
  VideoEncoder& e = **enc;
  EXPECT_EQ(e.encode(3, {}).error(), EncodeError::invalid_config());  // nothing bound
  auto wrong_size = device->create_texture({640, 360, TextureFormat::Nv12}, {});
  ASSERT_TRUE(wrong_size);
  EXPECT_EQ(e.register_input(0, *wrong_size).error(), EncodeError::invalid_config());
  // A ten-bit texture does not fit the eight-bit session, even at the right size.
  auto p010 = make_test_texture(*device, true, 1);
  EXPECT_EQ(e.register_input(0, *p010).error(), EncodeError::invalid_config());
  EXPECT_EQ(e.set_frame_rate(30, 1).error(), EncodeError::invalid_config());
  EXPECT_EQ(e.invalidate_ref_frames(1, 2).error(), EncodeError::invalid_config());
  EXPECT_TRUE(e.set_bitrate(e.settings().bitrate));
  ASSERT_TRUE(e.set_bitrate(5'000'000));
  EXPECT_EQ(e.settings().bitrate, 5'000'000u);
  ASSERT_TRUE(e.set_rate_control(200, 0, 20));
  EXPECT_EQ(e.settings().vbv_percent, 200u);
  EXPECT_EQ(e.settings().min_qp, 20);
  // Still encodes after the changes.
  auto texture = make_test_texture(*device, false, 1);
  // Slot 0 refused two textures above; a refusal must not keep it from taking a fitting one.
  ASSERT_TRUE(e.register_input(0, *texture));
  EXPECT_TRUE(e.encode(0, {}));
}

TEST(SimEncoderSettings, hardware_kinds_are_absent_on_the_simulated_pc) {
  auto device = sim::make_gpu_device(0x10DE);
  const EncoderSettings s = stream_settings(Codec::H264, false);
  // Nvenc and Amf are refused as a whole, while MfHardware is refused for the codec asked of it.
  EXPECT_EQ(open_encoder_backend(BackendKind::Nvenc, *device, s).error(), EncodeError::unavailable());
  EXPECT_EQ(open_encoder_backend(BackendKind::Amf, *device, s).error(), EncodeError::unavailable());
  EXPECT_EQ(open_encoder_backend(BackendKind::MfHardware, *device, s).error(),
            EncodeError::unsupported_codec(Codec::H264));
  EXPECT_EQ(last_mf_open_note(true), "");
}

}  // namespace
}  // namespace quorblend::encode
