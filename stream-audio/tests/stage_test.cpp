// The speaker test's gains and signals, its output stage on the simulated PC's render sinks, the speaker
// check burst and the music file rules.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "goertzel.hpp"
#include "qbtest/temp_dir.hpp"
#include "qbtest/wait.hpp"
#include "stream_audio/sim/audio_pc.hpp"
#include "stream_audio/stage.hpp"

namespace quorblend::audio {
namespace {

using namespace std::chrono_literals;

TEST(StageGains, placing_table) {
  struct Case {
    float x, y;
    std::uint32_t n;
    bool lfe;
    Gains want;
  };
  const Case cases[] = {
      {0.0f, 0.5f, 2, false, {1, 0}},
      {0.5f, 0.5f, 2, false, {0.70710677f, 0.70710677f}},
      {0.2f, 0.9f, 1, false, {0.894427f, 0.447214f}},
      {0.2f, 0.15f, 6, false, {0.982f, 0, 0.176f, 0, 0.070f, 0}},
      {0.2f, 0.15f, 6, true, {0.982f, 0, 0.176f, 0.45f, 0.070f, 0}},
      {0.5f, 0.5f, 6, false, {0, 0, 0.438f, 0, 0.636f, 0.636f}},
  };
  for (const auto& c : cases) {
    const Gains g = position_gains(c.x, c.y, c.n, c.lfe);
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(g[k], c.want[k], 2e-3f) << c.x << "," << c.y << " n=" << c.n << " k=" << k;
  }
  EXPECT_EQ(position_gains(0.3f, 0.3f, 3, true)[3], 0.0f);
  const Gains l6 = layout_gains(6, true);
  EXPECT_NEAR(l6[0], 1 / std::sqrt(5.0f), 1e-6f);
  EXPECT_EQ(l6[3], 0.45f);
  EXPECT_EQ(layout_gains(3, true)[3], 0.0f);
  EXPECT_NEAR(layout_gains(8, false)[7], 1 / std::sqrt(7.0f), 1e-6f);
  Gains cur{}, target{1, 1, 1, 1, 1, 1, 1, 1};
  for (int i = 0; i < 90; ++i) smooth_gains(cur, target);
  EXPECT_GT(cur[0], 0.99f);
}

TEST(StageSignals, pink_noise_and_the_burst_envelope) {
  PinkNoise p;
  double sum = 0, peak = 0;
  for (int i = 0; i < 48000; ++i) {
    const float s = next_pink_sample(p);
    sum += s;
    peak = std::max(peak, static_cast<double>(std::fabs(s)));
  }
  EXPECT_LT(std::fabs(sum / 48000), 0.05);
  EXPECT_LT(peak, 2.0);
  EXPECT_GT(peak, 0.2);
  ToneGenerator g(0, 48000, 43200);  // 900 ms
  EXPECT_EQ(g.next(), 0.0f);  // the first frame is silent
  ToneGenerator tiny(0, 48000, 11);  // T / 6 below 2: a ramp of one frame
  tiny.next();
  EXPECT_NE(tiny.next(), 0.0f);
}

struct StageFixture : ::testing::Test {
  sim::SimAudioPc& pc = sim::sim_audio_pc();
  void SetUp() override {
    std::lock_guard lock(pc.mutex);
    pc.reset();
  }
  void TearDown() override { SetUp(); }
  void add(std::uint32_t channels, std::uint32_t bits = 32, std::uint16_t tag = 0xFFFE) {
    std::lock_guard lock(pc.mutex);
    auto e = sim::tone_endpoint("{out}", "Altavoces", channels);
    e.bits = bits;
    e.tag = tag;
    pc.endpoints.push_back(e);
    pc.defaults[Direction::Render] = "{out}";
  }
  std::vector<float> rendered(std::uint32_t& channels) {
    std::lock_guard lock(pc.mutex);
    channels = pc.find("{out}")->rendered_channels;
    return pc.find("{out}")->rendered;
  }
};

TEST_F(StageFixture, burst_plays_on_one_channel_within_its_band) {
  add(6);
  play_test_tone(ToneRequest{"", 3, 900});
  std::uint32_t ch = 0;
  const auto s = rendered(ch);
  ASSERT_EQ(ch, 6u);
  ASSERT_EQ(s.size(), 43200u * 6);
  double energy[6] = {};
  for (std::size_t i = 0; i < s.size(); ++i) energy[i % 6] += s[i] * s[i];
  for (int c = 0; c < 6; ++c) {
    if (c != 3) {
      EXPECT_EQ(energy[c], 0.0) << c;
    }
  }
  EXPECT_GT(energy[3], 0.0);
  const std::span<const float> sp(s);
  // The LFE band is 26-110 Hz: 60 Hz carries far more than 2 kHz.
  EXPECT_GT(qbtest::tone_amplitude(sp, 6, 3, 60, 1.0), 20 * qbtest::tone_amplitude(sp, 6, 3, 2000, 1.0));
  EXPECT_EQ(s[3], 0.0f);
}

TEST_F(StageFixture, burst_is_held_to_its_limits_and_plays_one_at_a_time) {
  add(2);
  play_test_tone(ToneRequest{"", 0, 10});  // 120 ms at least
  std::uint32_t ch = 0;
  EXPECT_EQ(rendered(ch).size(), 5760u * 2);
  ASSERT_EQ(start_test_tone(ToneRequest{"", 1, 600}), ToneStart::Started);
  EXPECT_EQ(start_test_tone(ToneRequest{"", 0, 600}), ToneStart::Busy);
  EXPECT_TRUE(qbtest::wait_until([] { return !test_tone_playing(); }));
  EXPECT_EQ(rendered(ch).size(), (5760u + 28800u) * 2);
  // A channel the device does not have, or an integer mix format: nothing plays.
  play_test_tone(ToneRequest{"", 2, 200});
  EXPECT_EQ(rendered(ch).size(), (5760u + 28800u) * 2);
}

TEST_F(StageFixture, integer_mix_format_plays_nothing_and_ends_the_stage) {
  add(2, 16, 1);
  play_test_tone(ToneRequest{"", 0, 200});
  std::uint32_t ch = 0;
  EXPECT_TRUE(rendered(ch).empty());
  auto shared = std::make_shared<StageShared>();
  speaker_test_output(StageRequest{std::nullopt, std::nullopt, 48000.0f, shared, false, false});
  EXPECT_TRUE(shared->ended);
}

TEST_F(StageFixture, stage_places_noise_publishes_meters_and_stops) {
  add(6);
  auto shared = std::make_shared<StageShared>();
  shared->x = 200;
  shared->y = 150;
  std::thread t([&] { speaker_test_output(StageRequest{"{out}", std::nullopt, 48000.0f, shared, false, false}); });
  EXPECT_TRUE(qbtest::wait_until([&] { return shared->meters[0] >= 900; }));
  EXPECT_NEAR(shared->meters[0].load(), 982u, 3u);
  EXPECT_NEAR(shared->meters[2].load(), 176u, 3u);
  EXPECT_EQ(shared->meters[1].load(), 0u);
  shared->pause = true;
  EXPECT_TRUE(qbtest::wait_until([&] { return shared->meters[0] == 0; }));
  EXPECT_EQ(shared->meters[0].load(), 0u);
  shared->stop = true;
  t.join();
  EXPECT_TRUE(shared->ended);
  std::uint32_t ch = 0;
  const auto s = rendered(ch);
  double e1 = 0, e0 = 0;
  for (std::size_t i = 0; i < s.size(); i += 6) {
    e0 += s[i] * s[i];
    e1 += s[i + 1] * s[i + 1];
  }
  EXPECT_GT(e0, 0.0);
  EXPECT_EQ(e1, 0.0);
}

TEST_F(StageFixture, empty_music_plays_silence_once_and_ends) {
  add(2);
  auto shared = std::make_shared<StageShared>();
  speaker_test_output(StageRequest{std::nullopt, std::vector<float>{}, 44100.0f, shared, false, false});
  EXPECT_TRUE(shared->ended);
  std::uint32_t ch = 0;
  const auto s = rendered(ch);
  EXPECT_EQ(s.size(), 4800u * 2);
  for (float v : s) ASSERT_EQ(v, 0.0f);
}

// The stage against a sink whose clock only moves when the test moves it: the output written is exactly
// the 100 ms the sink buffers plus what the clock played out.
struct HeldClockStage : StageFixture {
  platform::ManualSteadyClock clock{std::chrono::seconds(10)};
  std::shared_ptr<StageShared> shared = std::make_shared<StageShared>();
  std::thread stage;
  std::uint32_t played_ms = 0;

  void SetUp() override {
    StageFixture::SetUp();
    std::lock_guard lock(pc.mutex);
    pc.clock = &clock;
  }
  void TearDown() override {
    shared->stop = true;
    qbtest::wait_until([&] {
      if (!stage.joinable() || shared->ended) return true;
      clock.advance(100ms);
      return false;
    });
    if (stage.joinable()) stage.join();
    StageFixture::TearDown();
  }
  void start(std::optional<std::vector<float>> music, float rate, bool sweep) {
    stage = std::thread([this, music = std::move(music), rate, sweep]() mutable {
      speaker_test_output(StageRequest{"{out}", std::move(music), rate, shared, false, sweep});
    });
    wait_frames(4800);
  }
  std::size_t frames() {
    std::lock_guard lock(pc.mutex);
    const auto* e = pc.find("{out}");
    return e->rendered_channels == 0 ? 0 : e->rendered.size() / e->rendered_channels;
  }
  void wait_frames(std::size_t n) {
    qbtest::wait_until([&] { return frames() >= n; });
    ASSERT_GE(frames(), n);
  }
  void play(std::chrono::milliseconds ms) {
    for (std::uint32_t t = 0; t < ms.count(); t += 50) {
      clock.advance(50ms);
      played_ms += 50;
      wait_frames(4800 + 48 * static_cast<std::size_t>(played_ms));
    }
  }
  std::vector<float> channel(std::uint32_t c) {
    std::uint32_t n = 0;
    const auto s = rendered(n);
    std::vector<float> out;
    for (std::size_t i = c; i < s.size(); i += n) out.push_back(s[i]);
    return out;
  }
};

double amplitude_between(const std::vector<float>& mono, double from_s, double to_s, double hz) {
  const auto a = static_cast<std::size_t>(from_s * 48000), b = static_cast<std::size_t>(to_s * 48000);
  return qbtest::tone_amplitude(std::span<const float>(mono).subspan(a, b - a), 1, 0, hz, 1.0);
}

// The sub-bass sweep climbs from 20 Hz (about 53 Hz half-way) over 9 s and starts again; with a
// centre speaker layout it plays on the LFE alone, on stereo on both sides alike.
TEST_F(HeldClockStage, sweep_climbs_over_nine_seconds_then_starts_over) {
  add(6);
  start(std::nullopt, 48000.0f, true);
  play(9700ms);
  for (std::uint32_t c : {0u, 1u, 2u, 4u, 5u}) {
    const auto other = channel(c);
    EXPECT_TRUE(std::all_of(other.begin(), other.end(), [](float v) { return v == 0.0f; })) << c;
  }
  const auto lfe = channel(3);
  EXPECT_GT(amplitude_between(lfe, 0.2, 0.7, 22), 4 * amplitude_between(lfe, 0.2, 0.7, 53));
  EXPECT_GT(amplitude_between(lfe, 4.3, 4.8, 53), 4 * amplitude_between(lfe, 4.3, 4.8, 22));
  EXPECT_GT(amplitude_between(lfe, 8.2, 8.7, 112), 4 * amplitude_between(lfe, 8.2, 8.7, 53));
  EXPECT_GT(amplitude_between(lfe, 9.2, 9.7, 22), 4 * amplitude_between(lfe, 9.2, 9.7, 53)) << "the sweep starts over";
}

TEST_F(HeldClockStage, sweep_on_stereo_plays_both_sides_alike) {
  add(2);
  start(std::nullopt, 48000.0f, true);
  play(500ms);
  const auto left = channel(0), right = channel(1);
  EXPECT_EQ(left, right);
  EXPECT_GT(amplitude_between(left, 0.2, 0.5, 21.5), 0.3);
}

// Music at half the output's rate: every other output frame lies half-way between two samples, and the
// last sample leads back into the first (the track loops).
TEST_F(HeldClockStage, music_is_interpolated_to_the_output_rate_and_loops) {
  add(2);
  shared->fixed_layout = true;
  start(std::vector<float>{0.0f, 0.4f, 0.8f, 0.2f}, 24000.0f, false);
  play(100ms);
  const auto left = channel(0);
  const float expected[8] = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 0.5f, 0.2f, 0.1f};
  // Past the gains' fade-in the side gain is the layout's 1/√2.
  for (std::size_t i = 2000; i < 2100; ++i) EXPECT_NEAR(left[i] / 0.70710677f, expected[i % 8], 1e-4f) << i;
  EXPECT_EQ(channel(1), left);
}

// "Start over" takes the music back to its first sample at the next buffer; pause and the fade-in
// aside, the output is the track itself.
TEST_F(HeldClockStage, rewind_takes_the_music_back_to_its_start) {
  add(2);
  shared->fixed_layout = true;
  std::vector<float> ramp(100000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 100000.0f;
  start(ramp, 48000.0f, false);
  play(500ms);
  const std::size_t before = frames();
  shared->restart = true;
  play(200ms);
  const auto left = channel(0);
  std::size_t drop = 0;
  for (std::size_t i = 1000; i < left.size(); ++i) {
    if (left[i] < left[i - 1]) {
      drop = i;
      break;
    }
  }
  ASSERT_GE(drop, before - 1) << "no step back before the request";
  for (std::size_t j = 0; j < 100; ++j) EXPECT_NEAR(left[drop + j] / 0.70710677f, ramp[j], 1e-5f) << j;
}

// An output with more than eight channels: the stage's speaker layout covers the first eight and the
// rest stay silent; the check burst still reaches a channel above seven (with the last band).
TEST_F(HeldClockStage, channels_eight_and_above) {
  add(10);
  shared->fixed_layout = true;
  start(std::nullopt, 48000.0f, false);
  play(200ms);
  for (std::uint32_t c = 0; c < 10; ++c) {
    const auto samples = channel(c);
    const bool sounds = std::any_of(samples.begin(), samples.end(), [](float v) { return v != 0.0f; });
    EXPECT_EQ(sounds, c != 3 && c < 8) << c;
  }
  shared->stop = true;
  ASSERT_TRUE(qbtest::wait_until([&] {
    if (shared->ended) return true;
    clock.advance(100ms);
    return false;
  }));
  stage.join();
  {
    std::lock_guard lock(pc.mutex);
    pc.find("{out}")->rendered.clear();
  }
  std::thread burst([] { play_test_tone(ToneRequest{"", 9, 200}); });
  qbtest::wait_until([&] {
    if (frames() >= 9600) return true;
    clock.advance(20ms);
    return false;
  });
  burst.join();
  ASSERT_EQ(frames(), 9600u);
  for (std::uint32_t c = 0; c < 10; ++c) {
    const auto samples = channel(c);
    double energy = 0;
    for (float v : samples) energy += v * v;
    EXPECT_EQ(energy > 0, c == 9) << c;
  }
}

TEST(MusicFile, only_existing_local_absolute_files) {
  qbtest::TempDir dir;
  const auto wav = dir / "tono.wav";
  {
    std::ofstream f(wav, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f << "RIFF";
    u32(36 + 8);
    f << "WAVEfmt ";
    u32(16);
    u16(1); u16(1); u32(22050); u32(44100); u16(2); u16(16);
    f << "data";
    u32(8);
    for (std::int16_t s : {0, 16384, -16384, 32767}) u16(static_cast<std::uint16_t>(s));
  }
  const auto m = load_music_file(wav.string());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rate, 22050.0f);
  EXPECT_EQ(m->samples, (std::vector<float>{0.0f, 0.5f, -0.5f, 32767.0f / 32768.0f}));
  for (std::string_view refused : {"http://example.com/a.mp3", "file:///tmp/a.mp3", "\\\\server\\share\\a.mp3",
                                   "//server/share/a.mp3"}) {
    EXPECT_EQ(load_music_file(refused).error().kind, AudioErrorKind::UnsupportedFormat) << refused;
  }
  EXPECT_EQ(load_music_file("relativo.wav").error().kind, AudioErrorKind::Unavailable);
  EXPECT_EQ(load_music_file((dir / "missing.wav").string()).error().kind, AudioErrorKind::Unavailable);
}

// A 16-bit mono WAVE file of `frames` silent samples, written sparse so a long one costs no time.
void write_silent_wav(const std::filesystem::path& file, std::uint32_t frames) {
  std::ofstream f(file, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f << "RIFF";
  u32(36 + frames * 2);
  f << "WAVEfmt ";
  u32(16);
  u16(1); u16(1); u32(48000); u32(96000); u16(2); u16(16);
  f << "data";
  u32(frames * 2);
  if (frames > 0) {
    f.seekp(static_cast<std::streamoff>(frames) * 2 - 1, std::ios::cur);
    f.put('\0');
  }
}

// About ten minutes at most: reading stops at 28,800,000 samples, the last buffer kept whole; a file
// with no sound at all is refused with its own message rather than played as silence.
TEST(MusicFile, music_is_capped_at_ten_minutes_and_an_empty_file_is_refused) {
  qbtest::TempDir dir;
  const auto long_file = dir.path() / "larga.wav";
  write_silent_wav(long_file, static_cast<std::uint32_t>(kMusicSampleCap) + 100'000);
  const auto m = load_music_file(long_file.string());
  ASSERT_TRUE(m);
  EXPECT_GE(m->samples.size(), kMusicSampleCap);
  EXPECT_LT(m->samples.size(), kMusicSampleCap + 100'000) << "reading went on past the cap";

  const auto empty = dir.path() / "vacia.wav";
  write_silent_wav(empty, 0);
  const auto refused = load_music_file(empty.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AudioErrorKind::EmptyMusic);
  EXPECT_EQ(error_key(refused.error()), "audio.error.emptyMusic");
}

}  // namespace
}  // namespace quorblend::audio
