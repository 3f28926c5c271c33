// The phone's microphone played into the simulated PC's virtual cable: 'R' records made with the libopus
// encoder, fed in order, reordered, repeated and after a gap; the render end keeps every sample.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "goertzel.hpp"
#include "qbtest/app_data_sandbox.hpp"
#include "stream_audio/render.hpp"
#include "stream_audio/sim/audio_pc.hpp"
#include "platform/log.hpp"

namespace quorblend::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 20 ms Opus packets of a 440 Hz tone, one per call.
struct PhoneEncoder {
  OpusEncoder* enc = nullptr;
  // Runs on across packets and is never reset, so the sine's phase continues from one packet to
  // the next. Starting each packet at zero would put a jump at the borders, since 20 ms of 440 Hz
  // is 8.8 cycles.
  std::uint64_t n = 0;
  PhoneEncoder() {
    int err = 0;
    enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  }
  ~PhoneEncoder() { opus_encoder_destroy(enc); }
  Bytes packet() {
    std::int16_t pcm[960];
    for (int i = 0; i < 960; ++i, ++n) {
      pcm[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(n) / 48000.0));
    }
    std::uint8_t out[1275];
    const int len = opus_encode(enc, pcm, 960, out, sizeof out);
    // opus_encode returns a negative code on failure; the clamp turns that into an empty packet
    // rather than a range that ends before it begins.
    return Bytes(out, out + std::max(len, 0));
  }
};

// Builds a 43-byte header followed by the Opus payload. The sequence number sits little-endian at
// 33 to 36, the flags at 39 (bit 0 starts, bit 1 ends) and the payload length little-endian at 41
// and 42: 1276 bytes is 0x04FC, stored as FC 04. The other header bytes stay zero.
Bytes record(std::uint32_t seq, std::uint8_t flags, const Bytes& opus) {
  Bytes r(43 + opus.size(), 0);
  r[0] = 'R';
  for (int i = 0; i < 4; ++i) r[33 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
  r[39] = flags;
  r[41] = static_cast<std::uint8_t>(opus.size());
  r[42] = static_cast<std::uint8_t>(opus.size() >> 8);
  std::copy(opus.begin(), opus.end(), r.begin() + 43);
  return r;
}

std::vector<std::string> log_lines() { return platform::log_tail().lines(); }
bool logged(std::string_view needle) {
  for (const auto& l : log_lines()) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

struct MicFixture : ::testing::Test {
  sim::SimAudioPc& pc = sim::sim_audio_pc();
  platform::ManualSteadyClock clock;
  PhoneEncoder phone;
  PhoneMicState state;
  void SetUp() override {
    std::lock_guard lock(pc.mutex);
    pc.reset();
    // Set after the reset, so the sink's time moves only when a test calls tick().
    pc.clock = &clock;
    sim::SimEndpoint r;
    r.id = "{cable-in}";
    r.name = "CABLE Input (VB-Audio Virtual Cable)";
    pc.endpoints.push_back(r);
    sim::SimEndpoint c = r;
    c.id = "{cable-out}";
    c.name = "CABLE Output (VB-Audio Virtual Cable)";
    c.direction = Direction::Capture;
    pc.endpoints.push_back(c);
  }
  void TearDown() override {
    // Closed before the reset, while the endpoints it plays into still exist, and before this
    // thread takes the lock.
    close_phone_mic(state);
    std::lock_guard lock(pc.mutex);
    pc.reset();
  }
  // Counts samples written to the cable so far, whether or not the clock has played them out. It
  // takes the lock itself, so call it without holding pc.mutex.
  std::size_t rendered() {
    std::lock_guard lock(pc.mutex);
    return pc.find("{cable-in}")->rendered.size();
  }
  // Plays 20 ms out of the render end.
  void tick() { clock.advance(std::chrono::milliseconds(20)); }
};

TEST_F(MicFixture, malformed_and_foreign_records) {
  // False means the packet is not a microphone record at all; true means it was recognised, even
  // when it is then dropped as malformed.
  EXPECT_FALSE(handle_phone_mic_packet({}, state));
  EXPECT_FALSE(handle_phone_mic_packet(Bytes{'K', 1, 2}, state));
  // One byte short of the header.
  EXPECT_TRUE(handle_phone_mic_packet(Bytes(42, 'R'), state));
  Bytes too_long = record(1, 0, Bytes(1276, 0xF8));
  EXPECT_TRUE(handle_phone_mic_packet(too_long, state));
  Bytes short_body = record(1, 0, phone.packet());
  // The header still declares the full length, so the body is now one byte shorter than promised.
  short_body.pop_back();
  EXPECT_TRUE(handle_phone_mic_packet(short_body, state));
  EXPECT_FALSE(state.is_open());
  EXPECT_TRUE(handle_phone_mic_packet(record(1, 0, Bytes(1275, 0)), state));  // 1275 is accepted
  EXPECT_TRUE(state.is_open());
}

TEST_F(MicFixture, in_order_plays_every_sample_into_the_cable_as_a_tone) {
  for (std::uint32_t seq = 100; seq < 110; ++seq) {
    ASSERT_TRUE(handle_phone_mic_packet(record(seq, seq == 100 ? 1 : 0, phone.packet()), state));
    tick();
  }
  ASSERT_TRUE(state.is_open());
  EXPECT_EQ(state.device_name(), "CABLE Output (VB-Audio Virtual Cable)");
  EXPECT_TRUE(logged("micrófono del móvil: abierto; se oye en el PC como «CABLE Output (VB-Audio Virtual Cable)»"));
  EXPECT_EQ(state.lost_frames(), 0u);
  EXPECT_EQ(state.late_frames(), 0u);
  std::vector<float> samples;
  {
    std::lock_guard lock(pc.mutex);
    samples = pc.find("{cable-in}")->rendered;
  }
  // Ten packets of 960 samples.
  ASSERT_EQ(samples.size(), 9600u);
  const std::span<const float> tail(samples.data() + 1920, 7680);  // past the codec's start-up
  EXPECT_NEAR(qbtest::tone_amplitude(tail, 1, 0, 440, 1.0), 8000.0 / 32768.0, 0.05);
  ASSERT_TRUE(handle_phone_mic_packet(record(110, 2, phone.packet()), state));
  EXPECT_FALSE(state.is_open());
  EXPECT_TRUE(logged("micrófono del móvil: cerrado (0 tramas perdidas, 0 descartadas por retraso)"));
}

TEST_F(MicFixture, gaps_are_concealed_up_to_three_frames) {
  handle_phone_mic_packet(record(7, 1, phone.packet()), state);
  tick();
  handle_phone_mic_packet(record(10, 0, phone.packet()), state);  // 8 and 9 lost: two concealed
  EXPECT_EQ(state.lost_frames(), 2u);
  // Packet 7, two concealed frames and packet 10.
  EXPECT_EQ(rendered(), 960u * 4);
  // Four ticks drain the three frames just queued. Without them the next four would not fit in the
  // 100 ms buffer, which holds five.
  tick();
  tick();
  tick();
  tick();
  handle_phone_mic_packet(record(20, 0, phone.packet()), state);  // nine lost, three concealed
  EXPECT_EQ(state.lost_frames(), 11u);
  EXPECT_EQ(rendered(), 960u * 8);
}

TEST_F(MicFixture, repeated_and_overtaken_packets_are_late_never_a_wrapping_gap) {
  handle_phone_mic_packet(record(50, 1, phone.packet()), state);
  tick();
  const Bytes p51 = record(51, 0, phone.packet());
  const Bytes p52 = record(52, 0, phone.packet());
  handle_phone_mic_packet(p52, state);  // 51 is overtaken: counted lost at first
  tick();
  // 53 is expected by now, so an unsigned 51 - 53 would wrap to a gap of over four billion. The
  // packet counts as late instead, and the loss already counted for 51 stands.
  handle_phone_mic_packet(p51, state);  // arrives late
  tick();
  handle_phone_mic_packet(p52, state);  // repeated
  EXPECT_EQ(state.lost_frames(), 1u);
  EXPECT_EQ(state.late_frames(), 2u);
  EXPECT_EQ(rendered(), 960u * 3);  // 50, one concealed frame for 51, 52; nothing for the late ones
  // Plays with no new loss, which shows the late packets did not move the expected number.
  handle_phone_mic_packet(record(53, 0, phone.packet()), state);
  EXPECT_EQ(rendered(), 960u * 4);
  EXPECT_EQ(state.lost_frames(), 1u);
}

TEST_F(MicFixture, full_render_buffer_counts_late_and_never_blocks) {
  {
    std::lock_guard lock(pc.mutex);
    pc.find("{cable-in}")->render_stalled = true;
  }
  // The clock never advances: five packets fill the buffer and the last three are dropped as late.
  for (std::uint32_t seq = 1; seq <= 8; ++seq) handle_phone_mic_packet(record(seq, 0, phone.packet()), state);
  EXPECT_EQ(rendered(), 4800u);  // the 100 ms buffer
  EXPECT_EQ(state.late_frames(), 3u);
}

TEST_F(MicFixture, without_a_cable_every_record_logs_the_hint) {
  {
    std::lock_guard lock(pc.mutex);
    // Removes the capture end, which SetUp added last; the render end alone does not count as a
    // cable.
    pc.endpoints.pop_back();
  }
  EXPECT_TRUE(handle_phone_mic_packet(record(1, 1, phone.packet()), state));
  EXPECT_FALSE(state.is_open());
  EXPECT_TRUE(logged(kNoCableHint));
}

TEST_F(MicFixture, start_and_end_in_one_record) {
  // Flags 3 set both bits: the payload is played before the close, hence 960 samples.
  handle_phone_mic_packet(record(5, 3, phone.packet()), state);
  EXPECT_FALSE(state.is_open());
  EXPECT_EQ(rendered(), 960u);
  EXPECT_TRUE(logged("micrófono del móvil: cerrado (0 tramas perdidas, 0 descartadas por retraso)"));
}

}  // namespace
}  // namespace quorblend::audio
