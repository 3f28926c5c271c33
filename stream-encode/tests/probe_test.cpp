// The encoder probe on the simulated PC: its own software encoder, and scripted back ends that play
// back ffmpeg-made frames to show each way a back end can fail the probe.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "stream_encode/annexb.hpp"
#include "stream_encode/bitstream_checks.hpp"
#include "stream_encode/encoder_choice.hpp"
#include "stream_encode/probe.hpp"
#include "stream_encode/sim/control.hpp"

namespace quorblend::encode {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Splits an H.264 Annex B fixture into access units by cutting at each access unit delimiter (NAL
// type 9), so the fixture needs a delimiter at the start of every unit; without them the whole
// file comes back as one unit. A file that can't be opened gives a single empty unit, not an
// error, so callers check the count or contents.
std::vector<Bytes> h264_access_units(const char* name) {
  std::ifstream in(std::filesystem::path(QB_ENCODE_FIXTURES) / name, std::ios::binary);
  const Bytes stream{std::istreambuf_iterator<char>(in), {}};
  std::vector<Bytes> out;
  std::size_t begin = 0;
  // p is the candidate NAL header byte. Starting at 4 keeps p - 4 in range; a delimiter at the
  // very start of the file needs no cut, because begin is already 0.
  for (std::size_t p = 4; p + 1 < stream.size(); ++p) {
    if (stream[p - 1] == 1 && stream[p - 2] == 0 && stream[p - 3] == 0 && (stream[p] & 0x1F) == 9) {
      // A start code may have three or four bytes. The extra leading zero goes with the new unit,
      // otherwise it would trail the previous one.
      const std::size_t start = stream[p - 4] == 0 ? p - 4 : p - 3;
      if (start > begin) out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin), stream.begin() + static_cast<std::ptrdiff_t>(start));
      begin = start;
    }
  }
  // No delimiter follows the last unit, so it is added here.
  out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin), stream.end());
  // The delimiters only served to find the cuts; the scripted encoder plays the units back without
  // them.
  for (Bytes& au : out) au = strip_access_unit_delimiters(au, Codec::H264);
  return out;
}

// Plays back access units: the key frame on a key-frame request (unless told to ignore it), the next
// predicted one otherwise; `busy_every` > 0 answers Busy on every n-th call; each call takes `call_time`
// of the simulated PC's time.
class ScriptedEncoder final : public VideoEncoder {
 public:
  // The defaults describe a well-behaved encoder, so each test names only the fault it wants.
  struct Script {
    // Needs at least two entries once a predicted frame is due, since the playback index is taken
    // modulo size() - 1.
    std::vector<Bytes> units;  // units[0] is the key frame
    int busy_every = 0;
    bool always_busy = false;
    bool ignore_key_requests = false;
    bool all_key = false;
    std::chrono::milliseconds call_time{0};
  };
  ScriptedEncoder(Script script, EncoderSettings settings) : script_(std::move(script)), settings_(settings) {}

  BackendKind kind() const override { return BackendKind::MfSoftware; }
  const EncoderCaps& caps() const override { return caps_; }
  const EncoderSettings& settings() const override { return settings_; }
  EncodeResult<void> register_input(unsigned, std::shared_ptr<Texture>) override { return {}; }
  EncodeResult<EncodedFrame> encode(unsigned, const EncodeRequest& request) override {
    // Counts Busy answers too, unlike delivered_, which counts only frames handed out.
    ++calls_;
    // Time passes before the answer is chosen, so a Busy call costs as much as a delivered frame.
    sim::advance_probe_clock(script_.call_time);
    // With busy_every = 2, calls 1, 3 and 5 deliver and calls 2, 4 and 6 answer Busy. A Busy call
    // leaves next_ alone, so no unit is skipped.
    if (script_.always_busy || (script_.busy_every > 0 && calls_ % script_.busy_every == 0)) {
      return std::unexpected(EncodeError::busy());
    }
    EncodedFrame f;
    f.timestamp = request.timestamp;
    // The first delivered frame is labelled key whatever the request or units[0] holds;
    // ignore_key_requests only affects later ones.
    const bool key = script_.all_key || delivered_ == 0 || (request.force_keyframe && !script_.ignore_key_requests);
    if (key) {
      f.data = script_.units[0];
      f.frame_type = FrameType::Key;
    } else {
      // Cycles through the predicted units and skips units[0]: with 6 units the indices run 1, 2,
      // 3, 4, 5, 1. A key frame in between does not restart the cycle.
      f.data = script_.units[1 + next_++ % (script_.units.size() - 1)];
      f.frame_type = FrameType::Predicted;
    }
    ++delivered_;
    f.slice_offsets = {0};
    return f;
  }
  EncodeResult<void> set_bitrate(std::uint32_t) override { return {}; }
  EncodeResult<void> set_frame_rate(std::uint32_t, std::uint32_t) override { return {}; }
  EncodeResult<void> set_rate_control(std::uint32_t, std::uint32_t, std::uint8_t) override { return {}; }
  const std::string& last_error_detail() const override { return detail_; }
  std::string describe() const override { return "guion"; }
  EncodeResult<void> invalidate_ref_frames(std::uint64_t, std::uint64_t) override {
    return std::unexpected(EncodeError::invalid_config());
  }

 private:
  Script script_;
  EncoderSettings settings_;
  EncoderCaps caps_;
  std::string detail_;
  int calls_ = 0;
  int delivered_ = 0;
  std::size_t next_ = 0;
};

class Probe : public testing::Test {
 protected:
  // Back ends and adapter are simulator-wide state, so they are reset here to keep one test's
  // script out of the next. The bound covers kinds 0 to 4; a kind with a higher value would need
  // it raised.
  void TearDown() override {
    for (int k = 0; k < 5; ++k) sim::set_backend(static_cast<BackendKind>(k), {});
    sim::set_probe_adapter(sim::SimAdapter{});
  }

  static std::expected<CodecProbe, std::string> run_script(ScriptedEncoder::Script script) {
    // The script is captured by value and each opening builds a new encoder, so its counters start
    // at zero and playback begins at units[0].
    sim::set_backend(BackendKind::MfSoftware, [script](GpuDevice&, const EncoderSettings& s) {
      return EncodeResult<std::unique_ptr<VideoEncoder>>(std::make_unique<ScriptedEncoder>(script, s));
    });
    auto device = sim::make_gpu_device();
    std::vector<std::shared_ptr<Texture>> pictures{*make_test_texture(*device, false, 1),
                                                   *make_test_texture(*device, false, 2)};
    return probe_encoder(BackendKind::MfSoftware, *device, Codec::H264, false, pictures);
  }
};

TEST_F(Probe, the_simulated_pc_passes_every_codec_on_its_software_encoder) {
  const EncoderProbeReport r = run_encoder_probe(true);
  ASSERT_EQ(r.chosen, BackendKind::MfSoftware);
  // The hardware back end is recorded as a failure even though the probe went on to choose the
  // software one. The size is asserted first because the next lines index the list.
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].first, BackendKind::MfHardware);
  EXPECT_EQ(r.failures[0].second, "no abre: encode.error.unsupportedCodec (H264)");
  for (const ProbeOutcome* o : {&r.h264, &r.hevc, &r.av1, &r.hevc_10bit, &r.av1_10bit}) {
    ASSERT_TRUE(o->ok()) << o->failure.value_or("");
  }
  EXPECT_EQ(r.h264.passed->profile, "Baseline");  // preset 1 is x264's ultrafast
  EXPECT_EQ(r.h264.passed->bit_depth, 8);
  EXPECT_EQ(r.hevc.passed->profile, "Main");
  EXPECT_EQ(r.hevc_10bit.passed->profile, "Main 10");
  EXPECT_EQ(r.hevc_10bit.passed->bit_depth, 10);
  EXPECT_EQ(r.av1_10bit.passed->bit_depth, 10);
  EXPECT_FALSE(r.h264.passed->ref_invalidation);
  // The low-latency H.264 stream promises no reordering.
  EXPECT_EQ(r.h264.passed->sps->vui_max_num_reorder_frames, 0u);
  EXPECT_EQ(describe_codec_probe("H.264", r.h264), "H.264 (Baseline, 8 bits, SPS con reordenación 0 y búfer 1)");
}

TEST_F(Probe, hdr_off_leaves_the_ten_bit_modes_unprobed) {
  const EncoderProbeReport r = run_encoder_probe(false);
  EXPECT_TRUE(r.h264.ok());
  // Unprobed is a separate state from failed: the mode was not tried.
  EXPECT_FALSE(r.hevc_10bit.probed());
  EXPECT_FALSE(r.av1_10bit.probed());
}

// Two ways to end with nothing chosen. Without an adapter no back end is tried, so failures stays
// empty and the reason goes to the codecs; with one, each back end that won't open is listed.
TEST_F(Probe, no_adapter_and_no_back_end) {
  sim::set_probe_adapter(std::nullopt);
  EncoderProbeReport r = run_encoder_probe(true);
  EXPECT_FALSE(r.chosen);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(r.h264.failure, "sin tarjeta: capture.error.noSuchOutput");
  EXPECT_EQ(r.av1.failure, "sin tarjeta: capture.error.noSuchOutput");
  EXPECT_FALSE(r.hevc_10bit.probed());

  // The adapter must come back first, or the second run would stop at the missing adapter again.
  sim::set_probe_adapter(sim::SimAdapter{});
  sim::set_backend(BackendKind::MfSoftware, [](GpuDevice&, const EncoderSettings&) {
    return EncodeResult<std::unique_ptr<VideoEncoder>>(std::unexpected(EncodeError::unavailable()));
  });
  r = run_encoder_probe(false);
  EXPECT_FALSE(r.chosen);
  ASSERT_EQ(r.failures.size(), 2u);
  EXPECT_EQ(r.failures[1].second, "no abre: encode.error.unavailable");
  // HEVC carries the reason that no back end passed H.264, not an error of its own.
  EXPECT_EQ(r.hevc.failure, "ninguno de la cadena pasó H.264");
}

TEST_F(Probe, scripted_back_ends) {
  const auto low_latency = h264_access_units("h264_high_zerolatency.h264");
  const auto with_b = h264_access_units("h264_high_b.h264");
  ASSERT_GE(low_latency.size(), 6u);

  EXPECT_TRUE(run_script({.units = low_latency, .busy_every = 2}));  // 8 frames in 16 calls

  const auto busy = run_script({.units = low_latency, .always_busy = true});
  ASSERT_FALSE(busy);
  // rfind with position 0 is a prefix test; it leaves out the elapsed milliseconds after the
  // parenthesis.
  EXPECT_EQ(busy.error().rfind("solo entregó 0 de 8 fotogramas en 40 intentos (", 0), 0u) << busy.error();
  // Seconds of the loop, read before each call: the call that starts at 3 s is made, none after it.
  EXPECT_EQ(run_script({.units = low_latency, .call_time = std::chrono::seconds(1)}).error(),
            "solo entregó 4 de 8 fotogramas en 4 intentos (4000 ms)");

  EXPECT_EQ(run_script({.units = low_latency, .ignore_key_requests = true}).error(),
            "el fotograma clave pedido a mitad no salió como clave");
  EXPECT_EQ(run_script({.units = low_latency, .all_key = true}).error(), "no salió ningún fotograma P");

  // The B-frame stream's units after the key frame, in the order the script plays them.
  std::size_t first_b = 0;
  // Index 0 is the key frame, so first_b == 0 can mean "not found yet" and also ends the loop at
  // the first rejected unit.
  for (std::size_t i = 1; i < with_b.size() && first_b == 0; ++i) {
    if (!check_picture(Codec::H264, with_b[i])) first_b = i;
  }
  ASSERT_GT(first_b, 0u);
  // Unit i is played as frame i only until the key frame requested mid-run takes a slot, so the
  // B-frame has to come early for the expected message to carry the right number.
  ASSERT_LT(first_b, 4u);
  EXPECT_EQ(run_script({.units = with_b}).error(), "fotograma " + std::to_string(first_b) + ": usa fotogramas B");

  // A first frame that is not a key frame.
  std::vector<Bytes> no_key(low_latency.begin() + 1, low_latency.end());
  // units[0] becomes a predicted picture that the script still labels key, while the units after
  // it play as in the intact stream.
  no_key.insert(no_key.begin(), low_latency[1]);
  EXPECT_EQ(run_script({.units = no_key}).error().rfind("clave sin SPS", 0), 0u);
}

TEST(ProbeTexts, descriptions_and_failed_reports) {
  // With no SPS the description ends after the bit depth; the H.264 case below has an SPS but no
  // bit depth, and drops that part instead.
  CodecProbe av1{"d", "Main", std::nullopt, 8, false};
  EXPECT_EQ(describe_codec_probe("AV1", ProbeOutcome::pass(av1)), "AV1 (Main, 8 bits)");
  EXPECT_EQ(describe_codec_probe("HEVC", ProbeOutcome::fail("x")), "HEVC NO (x)");
  SpsInfo sps;
  sps.bitstream_restriction = true;
  sps.vui_max_num_reorder_frames = 0;
  sps.vui_max_dec_frame_buffering = 1;
  CodecProbe h264{"d", "High", sps, std::nullopt, true};
  EXPECT_EQ(describe_codec_probe("H.264", ProbeOutcome::pass(h264)), "H.264 (High, SPS con reordenación 0 y búfer 1)");
  // The one message is given to all three 8-bit codecs, while the ten-bit modes stay unprobed.
  const EncoderProbeReport r = failed_probe_report({{BackendKind::Nvenc, "a"}}, "m");
  EXPECT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.h264.failure, "m");
  EXPECT_EQ(r.hevc.failure, "m");
  EXPECT_EQ(r.av1.failure, "m");
  EXPECT_FALSE(r.hevc_10bit.probed());
  EXPECT_FALSE(r.chosen);
}

}  // namespace
}  // namespace quorblend::encode
