/*
 * Checks the stream encoder through its packet sizes, its errors and the sound that comes back
 * from libopus. Synthetic 16-bit interleaved tones go in frame by frame; for surround, a libopus
 * decoder turns the packets back into samples and the share of each channel's own tone is
 * measured. The generator and the probe both assume 48 kHz and must be given the same frequencies
 * in the same channel order. An encoder keeps state between frames, so the loops advance the start
 * sample instead of repeating one frame.
 */
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "stream_audio/opus_encoder.hpp"

namespace quorblend::audio {
namespace {

// Gives each channel its own sine, so hz needs at least one entry per channel. The start is an
// absolute sample index: passing f * 480 for frame f continues the phase, where restarting at 0
// could put a jump at each frame boundary. The peak of 12000 stays well inside the 16-bit range.
std::vector<std::int16_t> tones(std::uint32_t channels, std::uint64_t samples, std::uint64_t start,
                                const std::vector<double>& hz) {
  std::vector<std::int16_t> pcm(samples * channels);
  for (std::uint64_t s = 0; s < samples; ++s)
    for (std::uint32_t c = 0; c < channels; ++c)
      pcm[s * channels + c] = static_cast<std::int16_t>(
          12000 * std::sin(2 * std::numbers::pi * hz[c] * static_cast<double>(start + s) / 48000.0));
  return pcm;
}

// Energy of one frequency in a channel (Goertzel), relative to the channel's total energy.
double tone_share(const std::vector<float>& pcm, std::uint32_t channels, std::uint32_t channel, double hz) {
  const double w = 2 * std::numbers::pi * hz / 48000.0;
  double s1 = 0, s2 = 0, total = 0;
  const std::size_t n = pcm.size() / channels;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = pcm[i * channels + channel];
    total += x * x;
    const double s = x + 2 * std::cos(w) * s1 - s2;
    // The older state must be saved before the newer one is overwritten, or the recurrence loses
    // its second delay.
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  // Scaled so that a pure tone gives about 1 whatever its loudness. With amplitude 1 over 14400
  // samples, power is about 7200 squared and the total about 7200, so 2 * 51840000 / (14400 *
  // 7200) = 1. Silence gives 0 instead of dividing by zero.
  return total > 0 ? 2 * power / (static_cast<double>(n) * total) : 0;
}

TEST(OpusStreamEncoder, frame_sizes_follow_the_packet_duration) {
  // At 48 kHz a millisecond is 48 samples per channel, so 5 ms gives 240. The count does not
  // include the channels.
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {{5, 240}, {10, 480}, {20, 960}};
  for (const auto& [ms, samples] : cases) {
    auto encoder = open_opus_encoder(2, ms, 96000);
    ASSERT_TRUE(encoder) << ms;
    EXPECT_EQ(encoder->frame_samples(), samples);
    EXPECT_FALSE(encoder->multistream());
  }
}

TEST(OpusStreamEncoder, refuses_unsupported_formats_and_sample_counts) {
  for (const std::uint32_t ch : {0u, 3u, 4u, 5u, 7u, 9u})
    EXPECT_EQ(open_opus_encoder(ch, 5, 96000).error(), (AudioError{AudioErrorKind::UnsupportedFormat, 0})) << ch;
  // Opus itself knows 40 ms frames, but this encoder refuses them.
  for (const std::uint32_t ms : {0u, 2u, 40u})
    EXPECT_EQ(open_opus_encoder(2, ms, 96000).error(), (AudioError{AudioErrorKind::UnsupportedFormat, 0})) << ms;

  auto encoder = open_opus_encoder(2, 10, 96000);
  ASSERT_TRUE(encoder);
  std::vector<std::uint8_t> out;
  // 10 ms of stereo: 480 samples per channel, 960 in the interleaved call.
  for (const std::size_t n : {959u, 961u, 480u, 1920u}) {
    std::vector<std::int16_t> pcm(n);
    EXPECT_EQ(encoder->encode(pcm, out).error().kind, AudioErrorKind::UnsupportedFormat) << n;
  }
  // The same encoder is used again on purpose: the refused calls must leave it able to encode a
  // correct frame.
  std::vector<std::int16_t> pcm(960);
  EXPECT_TRUE(encoder->encode(pcm, out));
}

TEST(OpusStreamEncoder, a_bitrate_libopus_refuses_fails_with_its_code) {
  // Channels and duration are valid here, so the error comes from the bitrate alone and keeps the
  // libopus code.
  auto encoder = open_opus_encoder(2, 5, 0);
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error(), (AudioError{AudioErrorKind::Encoder, OPUS_BAD_ARG}));
  EXPECT_EQ(to_text(encoder.error()), "audio.error.encoder (-1)");
}

TEST(OpusStreamEncoder, constant_bitrate_gives_one_packet_size) {
  struct Case {
    std::uint32_t channels, ms, bitrate;
    std::size_t bytes;
  };
  // The expected size is bitrate * ms / 8000: 96000 * 5 / 8000 = 60 bytes, and 512000 * 5 / 8000 =
  // 320.
  const Case cases[] = {{2, 5, 96000, 60}, {2, 5, 512000, 320}, {2, 20, 96000, 240}, {1, 10, 64000, 80}};
  for (const Case& c : cases) {
    auto encoder = open_opus_encoder(c.channels, c.ms, c.bitrate);
    ASSERT_TRUE(encoder);
    std::vector<std::uint8_t> out;
    std::vector<double> hz(c.channels, 1000.0);
    for (std::uint64_t f = 0; f < 20; ++f) {
      auto pcm = tones(c.channels, encoder->frame_samples(), f * encoder->frame_samples(), hz);
      auto n = encoder->encode(pcm, out);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, c.bytes) << c.channels << "/" << c.ms << "/" << c.bitrate;
      // The output vector must be sized to the packet, not left at a larger working capacity.
      EXPECT_EQ(out.size(), *n);
    }
  }
}

TEST(OpusStreamEncoder, a_frame_over_4000_bytes_is_limited_to_4000) {
  // At 2048000 bits per second, 20 ms would take 5120 bytes, so the limit has to act.
  auto encoder = open_opus_encoder(8, 20, 2048000);
  ASSERT_TRUE(encoder);
  std::vector<std::uint8_t> out;
  std::vector<double> hz = {300, 500, 700, 900, 1100, 1300, 1500, 1700};
  for (std::uint64_t f = 0; f < 5; ++f) {
    auto n = encoder->encode(tones(8, 960, f * 960, hz), out);
    ASSERT_TRUE(n);
    EXPECT_LE(*n, kOpusMaxPacketBytes);
  }
}

TEST(OpusStreamEncoder, surround_layouts_decode_channel_by_channel) {
  for (const std::uint32_t channels : {6u, 8u}) {
    auto encoder = open_opus_encoder(channels, 10, 96000 * channels / 2 + 128000);
    ASSERT_TRUE(encoder);
    EXPECT_TRUE(encoder->multistream());
    const OpusLayout layout = opus_layout_for(channels);
    // A coupled stream carries two channels and the others one: 4 streams with 2 coupled make 6
    // channels, 5 with 3 coupled make 8.
    EXPECT_EQ(layout.streams, channels == 6 ? 4 : 5);
    EXPECT_EQ(layout.coupled_streams, channels == 6 ? 2 : 3);
    auto* ms = static_cast<OpusMSEncoder*>(encoder->native_handle());
    OpusEncoder* stream = nullptr;
    // Stream indices start at 0, so the last one must exist and the next must be refused. Together
    // they prove that the native encoder has exactly the announced number of streams.
    EXPECT_EQ(opus_multistream_encoder_ctl(ms, OPUS_MULTISTREAM_GET_ENCODER_STATE(layout.streams - 1, &stream)),
              OPUS_OK);
    EXPECT_NE(opus_multistream_encoder_ctl(ms, OPUS_MULTISTREAM_GET_ENCODER_STATE(layout.streams, &stream)), OPUS_OK);

    // A decoder given the layout the session announces hears each channel's own tone in that channel.
    int error = 0;
    OpusMSDecoder* decoder = opus_multistream_decoder_create(48000, static_cast<int>(channels), layout.streams,
                                                             layout.coupled_streams, layout.mapping.data(), &error);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<double> hz;
    // Frequencies run from 400 Hz in steps of 250, up to 1650 Hz for six channels and 2150 for
    // eight. Since they all differ, swapped channels would fail the check below.
    for (std::uint32_t c = 0; c < channels; ++c) hz.push_back(400.0 + 250.0 * c);
    std::vector<float> decoded;
    std::vector<std::uint8_t> packet;
    std::vector<float> pcm(480 * channels);
    for (std::uint64_t f = 0; f < 40; ++f) {
      ASSERT_TRUE(encoder->encode(tones(channels, 480, f * 480, hz), packet));
      const int n = opus_multistream_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()),
                                                  pcm.data(), 480, 0);
      ASSERT_EQ(n, 480);
      // The first 10 frames are left out so that the codec's start-up does not dilute the measured
      // share. The remaining 30 give 14400 samples per channel.
      if (f >= 10) decoded.insert(decoded.end(), pcm.begin(), pcm.end());
    }
    opus_multistream_decoder_destroy(decoder);
    for (std::uint32_t c = 0; c < channels; ++c) {
      // The LFE channel of a coupled C/LFE pair is still coded full band by this encoder.
      EXPECT_GT(tone_share(decoded, channels, c, hz[c]), 0.8) << channels << " ch, channel " << c;
    }
  }
}

TEST(AudioError, display_texts) {
  EXPECT_EQ(to_text({AudioErrorKind::Unavailable, 0}), "audio.error.unavailable");
  EXPECT_EQ(to_text({AudioErrorKind::DeviceLost, 0}), "audio.error.deviceLost");
  EXPECT_EQ(to_text({AudioErrorKind::UnsupportedFormat, 0}), "audio.error.unsupportedFormat");
  // Encoder codes are shown as signed decimals and system codes as hexadecimal HRESULTs, while the
  // other kinds show no code.
  EXPECT_EQ(to_text({AudioErrorKind::Encoder, -3}), "audio.error.encoder (-3)");
  EXPECT_EQ(to_text(audio_error_from_hresult(static_cast<std::int32_t>(0x80070005u))),
            "audio.error.system (0x80070005)");
  // This HRESULT must become a lost device rather than a general system error.
  EXPECT_EQ(audio_error_from_hresult(static_cast<std::int32_t>(0x88890004u)).kind, AudioErrorKind::DeviceLost);
}

}  // namespace
}  // namespace quorblend::audio
