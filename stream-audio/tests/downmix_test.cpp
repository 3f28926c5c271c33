// Downmix matrices, gain compensation and the soft clipper, and the loopback capture of the simulated
// PC's tone endpoints checked per output channel by frequency content.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <span>
#include <vector>
#include <thread>

#include "goertzel.hpp"
#include "stream_audio/loopback.hpp"
#include "platform/clock.hpp"
#include "stream_audio/sim/audio_pc.hpp"

namespace quorblend::audio {
namespace {

using namespace std::chrono_literals;

TEST(Downmix, stereo_matrix_of_a_71_endpoint) {
  const auto m = build_downmix_matrix(0x63F, 2);
  ASSERT_EQ(m.size(), 16u);
  // Columns FL FR FC LFE BL BR SL SR; row 0 left, row 1 right.
  const float L[8] = {1, 0, kInvSqrt2, 0, kInvSqrt2, 0, kInvSqrt2, 0};
  const float R[8] = {0, 1, kInvSqrt2, 0, 0, kInvSqrt2, 0, kInvSqrt2};
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(m[c], L[c]) << c;
    EXPECT_EQ(m[8 + c], R[c]) << c;
  }
}

TEST(Downmix, surround_matrix_of_a_71_endpoint_and_the_rarer_speakers) {
  const auto m = build_downmix_matrix(0x63F, 6);
  ASSERT_EQ(m.size(), 48u);
  auto at = [&](int out, int in) { return m[out * 8 + in]; };
  for (int c = 0; c < 4; ++c) EXPECT_EQ(at(c, c), 1.0f);
  EXPECT_EQ(at(4, 4), kInvSqrt2);  // back left
  EXPECT_EQ(at(4, 6), kInvSqrt2);  // side left lands on the same output
  EXPECT_EQ(at(5, 5), kInvSqrt2);
  EXPECT_EQ(at(5, 7), kInvSqrt2);
  // Back centre, top centre, top front left, and a speaker past bit 17 (mask bits 8, 11, 12, 20).
  const auto r = build_downmix_matrix(1u << 8 | 1u << 11 | 1u << 12 | 1u << 20, 6);
  auto rr = [&](int out, int in) { return r[out * 4 + in]; };
  EXPECT_EQ(rr(4, 0), 0.5f);
  EXPECT_EQ(rr(5, 0), 0.5f);
  EXPECT_EQ(rr(2, 1), kInvSqrt2);
  EXPECT_EQ(rr(0, 2), kInvSqrt2);
  for (int out = 0; out < 6; ++out) EXPECT_EQ(rr(out, 3), 0.0f);
  const auto s = build_downmix_matrix(1u << 8 | 1u << 11 | 1u << 3, 2);  // LFE, BC, TC on stereo
  EXPECT_EQ(s, (std::vector<float>{0, 0.5f, 0.5f, 0, 0.5f, 0.5f}));
}

TEST(Downmix, conversion_gain_and_soft_clipper_table) {
  struct Case {
    float x, gain;
    std::int16_t want;
    std::uint64_t clipped;
  };
  const Case cases[] = {
      {0.5f, 1.0f, 16383, 0},   {1.0f, 1.0f, 31907, 0},   {-4.0f, 1.0f, -32767, 1}, {0.89f, 1.0f, 29162, 0},
      {0.0f, 100.0f, 0, 0},     {0.01f, 100.0f, 31907, 0}, {0.5f, 3.0f, 32766, 1},  {-0.5f, 1.0f, -16383, 0},
      {1e9f, 1.0f, 32767, 1},
  };
  for (const auto& c : cases) {
    std::uint64_t clipped = 0;
    EXPECT_NEAR(convert_captured_value(c.x, c.gain, clipped), c.want, 1) << c.x << " × " << c.gain;
    EXPECT_EQ(clipped, c.clipped) << c.x;
  }
  EXPECT_NEAR(soft_clip(1.0f), 0.9737754f, 1e-6f);
  EXPECT_EQ(soft_clip(0.5f), 0.5f);
}

// Runs of values converted together give the codes and the count of converting them one by one,
// wherever the values past the knee (or not numbers) fall among the blocks.
TEST(Downmix, a_run_converts_as_its_values_one_by_one) {
  std::vector<float> values(203);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.8f * std::sin(0.37f * static_cast<float>(i));
  values[5] = 0.95f;                     // past the knee in the first block
  values[40] = -1.5f;                    // clipped in the second
  values[64] = std::nanf("");            // not a number, first of the third
  values[127] = 1e9f;                    // last of the fourth
  values[200] = -0.9f;                   // in the tail
  for (const float gain : {1.0f, 1.2f, 100.0f}) {
    std::uint64_t want_clipped = 0;
    std::vector<std::int16_t> want(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) want[i] = convert_captured_value(values[i], gain, want_clipped);
    for (const std::size_t from : {std::size_t{0}, std::size_t{3}}) {
      std::uint64_t clipped = 0;
      std::vector<std::int16_t> got(values.size() - from);
      convert_captured_values(std::span(values).subspan(from), gain, got, clipped);
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[from + i]) << gain << " at " << from + i;
      std::uint64_t skipped = 0;
      for (std::size_t i = 0; i < from; ++i) (void)convert_captured_value(values[i], gain, skipped);
      EXPECT_EQ(clipped, want_clipped - skipped) << gain;
    }
  }
}

TEST(Downmix, gain_compensation_table) {
  struct Case {
    float db;
    bool muted;
    float gain;
  };
  const Case cases[] = {{-6.0f, false, 1.9953f}, {-20.0f, false, 10.0f}, {-12.0f, false, 3.981f},
                        {-40.0f, false, 100.0f}, {-60.0f, false, 100.0f}, {-20.0f, true, 1.0f},
                        {0.0f, false, 1.0f},     {3.0f, false, 1.0f}};
  for (const auto& c : cases) EXPECT_NEAR(compensation_gain(c.db, c.muted), c.gain, 1e-3f) << c.db;
}

TEST(Downmix, plans_by_request_and_mix_format) {
  struct Case {
    std::uint32_t requested;
    std::optional<MixFormatInfo> mix;
    bool own;
    std::uint32_t stream_channels, mask;
  };
  const Case cases[] = {
      {2, MixFormatInfo{8, 0x63F, true}, true, 8, 0x63F},
      {6, MixFormatInfo{8, 0x63F, true}, true, 8, 0x63F},
      {2, MixFormatInfo{6, 0, false}, true, 6, 0x3F},  // not extensible: the standard mask
      {6, MixFormatInfo{2, 0x3, true}, false, 6, 0x3F},
      {8, MixFormatInfo{6, 0x3F, true}, false, 8, 0x63F},
      {1, MixFormatInfo{2, 0x3, true}, false, 1, 0x4},
      {2, MixFormatInfo{4, 0, false}, false, 2, 0x3},      // no standard mask for four channels
      {2, MixFormatInfo{4, 0x33, true}, true, 4, 0x33},    // an extensible quad mask gets its own mix
      {2, MixFormatInfo{6, 0x7, true}, true, 6, 0x3F},     // a mask that disagrees with the count
      {2, std::nullopt, false, 2, 0x3},
  };
  for (const auto& c : cases) {
    const auto plan = plan_capture(c.requested, c.mix);
    EXPECT_EQ(plan.matrix.has_value(), c.own) << c.requested;
    EXPECT_EQ(plan.stream_channels, c.stream_channels) << c.requested;
    EXPECT_EQ(plan.stream_mask, c.mask) << c.requested;
  }
}

struct LoopbackFixture : ::testing::Test {
  sim::SimAudioPc& pc = sim::sim_audio_pc();
  void SetUp() override {
    std::lock_guard lock(pc.mutex);
    pc.reset();
  }
  void TearDown() override {
    std::lock_guard lock(pc.mutex);
    pc.reset();
  }
  void add(sim::SimEndpoint e, bool is_default = true) {
    std::lock_guard lock(pc.mutex);
    if (is_default) pc.defaults[Direction::Render] = e.id;
    pc.endpoints.push_back(std::move(e));
  }
  // About `ms` of capture.
  std::vector<std::int16_t> capture(LoopbackCapture& c, std::size_t frames) {
    std::vector<std::int16_t> q;
    while (q.size() < frames * c.requested_channels()) {
      std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(drain_loopback_capture(c, q));
    }
    q.resize(frames * c.requested_channels());
    return q;
  }
};

TEST_F(LoopbackFixture, seven_one_to_stereo_per_channel_by_frequency) {
  add(sim::tone_endpoint("{71}", "Altavoces 7.1", 8));
  auto c = open_loopback_capture(std::nullopt, 2);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->has_downmix());
  EXPECT_EQ(c->mix_description(), "7.1 → estéreo (mezcla propia)");
  const auto q = capture(*c, 9600);
  const std::span<const std::int16_t> s(q);
  const double a = 0.25;  // the endpoint's tone amplitude
  // FL 300, FR 500, FC 700, LFE 900, BL 1100, BR 1300, SL 1500, SR 1700.
  struct Want {
    double hz, left, right;
  };
  const Want wants[] = {{300, 1, 0}, {500, 0, 1}, {700, kInvSqrt2, kInvSqrt2}, {900, 0, 0},
                        {1100, kInvSqrt2, 0}, {1300, 0, kInvSqrt2}, {1500, kInvSqrt2, 0}, {1700, 0, kInvSqrt2}};
  for (const auto& w : wants) {
    EXPECT_NEAR(qbtest::tone_amplitude(s, 2, 0, w.hz, 32767.0), a * w.left, 0.01) << w.hz;
    EXPECT_NEAR(qbtest::tone_amplitude(s, 2, 1, w.hz, 32767.0), a * w.right, 0.01) << w.hz;
  }
}

TEST_F(LoopbackFixture, seven_one_to_five_one_per_channel_by_frequency) {
  add(sim::tone_endpoint("{71}", "Altavoces 7.1", 8));
  auto c = open_loopback_capture("{71}", 6);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mix_description(), "7.1 → 5.1 (mezcla propia)");
  const auto q = capture(*c, 9600);
  const std::span<const std::int16_t> s(q);
  const double hz[8] = {300, 500, 700, 900, 1100, 1300, 1500, 1700};
  // Output channel of each input speaker and its coefficient.
  const int out[8] = {0, 1, 2, 3, 4, 5, 4, 5};
  const double k[8] = {1, 1, 1, 1, kInvSqrt2, kInvSqrt2, kInvSqrt2, kInvSqrt2};
  for (int in = 0; in < 8; ++in) {
    for (int o = 0; o < 6; ++o) {
      EXPECT_NEAR(qbtest::tone_amplitude(s, 6, o, hz[in], 32767.0), o == out[in] ? 0.25 * k[in] : 0.0, 0.01)
          << "speaker " << in << " on output " << o;
    }
  }
}

// The host's own mix sample by sample against the matrices worked out here in double precision, on
// packets of sizes that leave odd frames over.
TEST_F(LoopbackFixture, own_mix_matches_the_matrix_sample_by_sample) {
  const double r = 1.0 / std::sqrt(2.0);
  struct Case {
    std::uint32_t requested;
    std::vector<std::vector<double>> rows;  // per output, one coefficient per input speaker
  };
  const Case cases[] = {
      {2, {{1, 0, r, 0, r, 0, r, 0}, {0, 1, r, 0, 0, r, 0, r}}},
      {6, {{1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 0, 0},
           {0, 0, 0, 0, r, 0, r, 0}, {0, 0, 0, 0, 0, r, 0, r}}},
  };
  for (const auto& c : cases) {
    platform::ManualSteadyClock clock;
    {
      std::lock_guard lock(pc.mutex);
      pc.reset();
      pc.clock = &clock;
    }
    auto e = sim::tone_endpoint("{71}", "Altavoces 7.1", 8);
    e.packet_frames = {480, 97, 3, 61};
    add(e);
    auto capture = open_loopback_capture(std::nullopt, c.requested);
    ASSERT_TRUE(capture);
    ASSERT_TRUE(capture->has_downmix());
    clock.advance(std::chrono::milliseconds(100));
    std::vector<std::int16_t> q;
    ASSERT_TRUE(drain_loopback_capture(*capture, q));
    const std::size_t frames = q.size() / c.requested;
    ASSERT_GE(frames, 4000u);
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t o = 0; o < c.requested; ++o) {
        double want = 0;
        for (std::size_t in = 0; in < 8; ++in) {
          const double hz = 300.0 + 200.0 * static_cast<double>(in);
          want += c.rows[o][in] * 0.25 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(f) / 48000.0);
        }
        ASSERT_NEAR(q[f * c.requested + o], std::trunc(want * 32767.0), 1.0)
            << c.requested << " outputs: frame " << f << ", output " << o;
      }
    }
    close_loopback_capture(*capture);
    std::lock_guard lock(pc.mutex);
    pc.reset();
  }
}

TEST_F(LoopbackFixture, no_own_mix_when_windows_converts) {
  add(sim::tone_endpoint("{st}", "Altavoces", 2));
  for (std::uint32_t ch : {1u, 6u, 8u}) {
    auto c = open_loopback_capture(std::nullopt, ch);
    ASSERT_TRUE(c) << ch;
    EXPECT_FALSE(c->has_downmix());
    EXPECT_EQ(c->stream_channels(), ch);
  }
  EXPECT_EQ(open_loopback_capture(std::nullopt, 3).error().kind, AudioErrorKind::UnsupportedFormat);
  EXPECT_EQ(open_loopback_capture("{nope}", 2).error().kind, AudioErrorKind::Unavailable);
}

TEST_F(LoopbackFixture, software_volume_is_compensated_and_a_virtual_sink_can_be_held_at_full) {
  auto e = sim::tone_endpoint("{st}", "CABLE Input (VB-Audio Virtual Cable)", 2);
  e.level_db = -20.0f;
  e.scalar = 0.3f;
  add(e);
  auto c = open_loopback_capture(std::nullopt, 2);
  ASSERT_TRUE(c);
  EXPECT_NEAR(c->gain(), 10.0f, 1e-3f);
  // The loopback carries the sound after the -20 dB; the gain brings the tone back to its own level.
  auto q = capture(*c, 4800);
  EXPECT_NEAR(qbtest::tone_amplitude(std::span<const std::int16_t>(q), 2, 0, 300, 32767.0), 0.25, 0.01);

  const auto previous = force_full_endpoint_volume(*c);
  ASSERT_TRUE(previous);
  EXPECT_FLOAT_EQ(*previous, 0.3f);
  EXPECT_TRUE(c->volume_forced());
  refresh_capture_gain(*c);
  EXPECT_EQ(c->gain(), 1.0f);
  restore_endpoint_volume(*c, 1.7f);  // clamped
  EXPECT_FALSE(c->volume_forced());
  std::lock_guard lock(pc.mutex);
  EXPECT_FLOAT_EQ(pc.find("{st}")->scalar, 1.0f);
}

TEST_F(LoopbackFixture, hardware_volume_means_no_compensation_and_no_forcing) {
  auto e = sim::tone_endpoint("{st}", "Altavoces", 2);
  e.hardware_volume = true;
  e.level_db = -20.0f;
  add(e);
  auto c = open_loopback_capture(std::nullopt, 2);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->gain(), 1.0f);
  EXPECT_FALSE(force_full_endpoint_volume(*c));
}

TEST_F(LoopbackFixture, silent_packets_scripted_sizes_and_device_loss) {
  auto e = sim::tone_endpoint("{st}", "Altavoces", 2);
  e.packet_frames = {480, 96};
  e.silent_packets = {true, false};
  add(e);
  auto c = open_loopback_capture(std::nullopt, 2);
  ASSERT_TRUE(c);
  std::vector<std::int16_t> q;
  while (c->frames_captured() < 576) {
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(drain_loopback_capture(*c, q));
  }
  // The first packet (480 frames) is flagged silent: 960 zero samples; the next carries the tone.
  for (std::size_t i = 0; i < 960; ++i) ASSERT_EQ(q[i], 0) << i;
  EXPECT_GE(c->silent_packets(), 1u);
  bool any = false;
  for (std::size_t i = 960; i < 960 + 192; ++i) any |= q[i] != 0;
  EXPECT_TRUE(any);
  {
    std::lock_guard lock(pc.mutex);
    pc.find("{st}")->lost = true;
  }
  const auto failed = drain_loopback_capture(*c, q);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kDeviceInvalidatedHr);
}

}  // namespace
}  // namespace quorblend::audio
