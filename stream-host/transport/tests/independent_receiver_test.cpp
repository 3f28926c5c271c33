// What the packetisers put on the wire, checked by an independent receiver (media_receiver.py: its own
// field arithmetic, python3-cryptography for the ciphers) after losing datagrams on the way. The video
// datagrams reach it through the sender's own send path: a batched send on a loopback socket.

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <numeric>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>
#include <set>
#include <string>

#include "qbtest/temp_dir.hpp"
#include "stream_audio/opus_encoder.hpp"
#include "stream_host/transport/audio_tx.hpp"
#include "stream_host/transport/send_retry.hpp"
#include "stream_host/transport/video_sender.hpp"
#include "stream_host/transport/video_tx.hpp"
#include "support/udp_receive.hpp"

namespace quorblend::host {
namespace {

using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Two lowercase digits per byte, high half first, which is the order unhex reads them in.
std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// Works on whole pairs, so an odd last digit is ignored.
Bytes unhex(const std::string& s) {
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
  return out;
}

// Passes the input to the script as a JSON file and returns the JSON it writes. A failed run is
// recorded without ending the test, and a missing output file gives a null value, so callers check
// for "frames" before reading any field.
json run_receiver(const char* kind, const json& input) {
  qbtest::TempDir dir;
  const auto in = dir / "in.json";
  const auto out = dir / "out.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // script starts.
  std::ofstream(in) << input.dump();
  const std::string command =
      std::string("/usr/bin/python3 ") + QB_MEDIA_RECEIVER_PY + " " + kind + " " + in.string() + " " + out.string();
  const int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << command;
  std::ifstream f(out);
  if (!f) return json{};
  return json::parse(f);
}

TEST(IndependentReceiver, rebuilds_sealed_video_frames_after_losing_up_to_m_datagrams_per_block) {
  // A fixed seed makes frame contents and losses repeat from run to run, so a failure can be
  // reproduced.
  std::mt19937 rng(2024);
  const std::array<std::uint8_t, 16> key = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF};
  struct FrameCase {
    std::size_t bytes;
    std::uint32_t pct;
  };
  // Empty, one datagram, one block, two and four blocks with parity, and a frame sent without parity.
  const FrameCase cases[] = {{0, 20}, {500, 20}, {5000, 20}, {60'000, 60}, {300'000, 5}, {700'000, 20},
                             {900'000, 20}, {20'000, 33}};
  // Sealed on the calling thread alone, and with helpers sealing every frame, however small.
  VideoTxThreads alone;
  alone.helpers = 0;
  VideoTxThreads shared;
  shared.helpers = 3;
  shared.from_datagrams = 1;
  for (const auto& [frame_times, threads] : {std::pair{0u, alone}, std::pair{1u, shared}, std::pair{2u, alone},
                                             std::pair{2u, shared}}) {
    VideoStreamSettings settings;
    settings.packet_size = 1024;
    settings.frame_times = frame_times;
    settings.encryption_flags = 0x2;
    settings.video_key = key;
    const auto start = std::chrono::steady_clock::now();
    auto packetiser = VideoPacketiser::create(settings, start, nullptr, threads);
    ASSERT_TRUE(packetiser);
    // Besides the datagrams the receiver gets just the key: frame sizes, block plans and the
    // positions of the losses are not passed on.
    json input = {{"key", hex(key)}, {"datagrams", json::array()}};
    boost::asio::io_context io;
    boost::asio::ip::udp::socket receiver(io, UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    // A whole frame is sent before anything is read, and the largest one here is 900,000 bytes
    // plus parity, so the socket is asked for a 4 MiB buffer to hold it.
    receiver.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20));
    const MediaSockets sockets{std::make_shared<AsioMediaSocket>(boost::asio::ip::udp::socket(
                                   io, UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0))),
                               nullptr};
    std::map<std::uint32_t, Bytes> sent;
    std::size_t erased = 0;
    for (const FrameCase& c : cases) {
      Bytes frame(c.bytes);
      for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
      VideoFrameInput in;
      in.bytes = frame;
      in.compose_start = in.encode_done = in.packetise_time = std::chrono::steady_clock::now();
      in.fec_percent = c.pct;
      auto f = packetiser->packetise(in);
      ASSERT_TRUE(f);
      ASSERT_TRUE(packetiser->seal(*f));
      // Kept under the index the packetiser gave the frame, which is how the receiver's output is
      // looked up later.
      sent[f->frame_index] = frame;
      // In runs of eight, as the paced sender hands them over.
      for (std::size_t first = 0; first < f->datagrams.size(); first += kChunkDatagrams) {
        std::vector<ConstByteSpan> chunk;
        for (std::size_t i = first; i < std::min(first + kChunkDatagrams, f->datagrams.size()); ++i) {
          chunk.push_back(f->datagrams[i]);
        }
        const SendTotals totals = send_datagrams_with_retry(sockets, receiver.local_endpoint(), chunk);
        // Losses are chosen further down, block by block. A datagram dropped here would add to
        // them and could take a block past what its parity can repair.
        ASSERT_EQ(totals.dropped, 0u);
      }
      const auto wire = test::receive_datagrams(io, receiver, f->datagrams.size());
      ASSERT_EQ(wire.size(), f->datagrams.size());
      // Position in `wire` is taken as position in the frame, so slot walks the blocks in send
      // order: a block with k 5 and m 2 covers seven entries and the next one starts at slot 7.
      std::size_t slot = 0;
      for (const FecBlock& b : f->plan.blocks) {
        std::vector<std::size_t> order(b.k + b.m);
        std::iota(order.begin(), order.end(), slot);
        std::shuffle(order.begin(), order.end(), rng);
        // Lose any m of the block's k + m datagrams (data or parity), sometimes fewer.
        const std::size_t lose = b.m == 0 ? 0 : std::uniform_int_distribution<std::size_t>(b.m / 2, b.m)(rng);
        erased += lose;
        // The first `lose` entries of the shuffled order are the erased ones; the rest go to the
        // receiver.
        for (std::size_t i = lose; i < order.size(); ++i) input["datagrams"].push_back(hex(wire[order[i]]));
        slot += b.k + b.m;
      }
    }
    // Without this a run that happened to erase nothing would pass and prove nothing about
    // rebuilding.
    ASSERT_GT(erased, 0u);
    auto& list = input["datagrams"];
    // Mixes datagrams of different frames and blocks, so arrival order gives the receiver no help
    // in grouping them.
    std::shuffle(list.begin(), list.end(), rng);
    const json out = run_receiver("video", input);
    ASSERT_TRUE(out.contains("frames")) << "frame_times " << frame_times << " helpers " << threads.helpers;
    EXPECT_EQ(out["opened"].get<std::size_t>(), list.size());
    // Equal counts rule out extra frames; the loop below then finds each sent one by its index.
    ASSERT_EQ(out["frames"].size(), sent.size());
    ASSERT_FALSE(sent.empty()) << "nothing to check";
    for (const auto& [index, frame] : sent) {
      ASSERT_TRUE(out["frames"].contains(std::to_string(index)));
      EXPECT_EQ(unhex(out["frames"][std::to_string(index)].get<std::string>()), frame)
          << "frame " << index << " frame_times " << frame_times << " helpers " << threads.helpers;
    }
  }
}

// Energy of one frequency relative to the whole signal (Goertzel).
double tone_share(const std::vector<float>& mono, double hz) {
  // Angle per sample at 48 kHz; for 1000 Hz it is 2 pi / 48, one turn in 48 samples.
  const double w = 2 * std::numbers::pi * hz / 48000.0;
  double s1 = 0, s2 = 0, total = 0;
  for (const float x : mono) {
    total += double{x} * x;
    // Two-term recurrence: s1 and s2 hold the previous two states, so s2 has to take the old s1
    // before s1 is overwritten.
    const double s = x + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  // A pure tone of amplitude A over N samples has power (A * N / 2)^2 and total A^2 * N / 2, so
  // the result is 1 at its own frequency. Silence or an empty input returns 0 instead of dividing
  // by zero.
  return total > 0 ? 2 * power / (static_cast<double>(mono.size()) * total) : 0;
}

TEST(IndependentReceiver, decrypts_and_rebuilds_audio_that_decodes_back_to_the_tone) {
  constexpr std::uint32_t kMs = 5;
  constexpr std::uint32_t kFrames = 400;  // two seconds
  auto encoder = audio::open_opus_encoder(2, kMs, 96000);
  ASSERT_TRUE(encoder);
  const std::array<std::uint8_t, 16> key = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80,
                                            0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x00};
  const std::uint32_t key_id = 0xFFFFFFF0u;  // the IV wraps within the first block
  auto packetiser = new_audio_packetiser(kMs, AudioEncryption{key, key_id});
  ASSERT_TRUE(packetiser);

  std::mt19937 rng(77);
  json input = {{"key", hex(key)}, {"key_id", key_id}, {"packet_ms", kMs}, {"datagrams", json::array()}};
  std::vector<Bytes> opus_frames;
  std::vector<Bytes> block;
  std::size_t lost_data = 0;
  Bytes packet;
  for (std::uint32_t f = 0; f < kFrames; ++f) {
    // 240 samples for each of two channels are 5 ms at 48 kHz.
    std::vector<std::int16_t> pcm(240 * 2);
    for (std::size_t s = 0; s < 240; ++s) {
      // The phase comes from the absolute sample number f * 240 + s, so the tone runs on without a
      // jump between frames. The peak of 12000 stays well inside 16 bits.
      const auto v = static_cast<std::int16_t>(
          12000 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(f * 240 + s) / 48000.0));
      pcm[2 * s] = pcm[2 * s + 1] = v;
    }
    ASSERT_TRUE(encoder->encode(pcm, packet));
    opus_frames.push_back(packet);
    for (auto& d : packetiser->packetise(packet)) block.push_back(std::move(d));
    // Three calls give one datagram and the fourth gives three, so six means a complete block.
    // This relies on each block getting parity, which is asserted after the loop; 400 frames are
    // exactly 100 blocks, so none is left over.
    if (block.size() == 6) {
      // Lose up to two of the six packets of each block.
      std::vector<std::size_t> order = {0, 1, 2, 3, 4, 5};
      std::shuffle(order.begin(), order.end(), rng);
      const std::size_t lose = std::uniform_int_distribution<std::size_t>(0, 2)(rng);
      // Entries 0 to 3 are data and 4 and 5 parity. Losing 4 and 1 adds one to the count, because
      // just the data packet has to be rebuilt.
      for (std::size_t i = 0; i < lose; ++i) lost_data += order[i] < 4 ? 1 : 0;
      for (std::size_t i = lose; i < 6; ++i) input["datagrams"].push_back(hex(block[order[i]]));
      block.clear();
    }
  }
  ASSERT_EQ(packetiser->blocks_without_parity(), 0u);
  ASSERT_GT(lost_data, 0u);
  const json out = run_receiver("audio", input);
  ASSERT_TRUE(out.contains("frames"));
  // The receiver must have rebuilt exactly the data packets erased above, no more and no fewer.
  EXPECT_EQ(out["rebuilt"].get<std::size_t>(), lost_data);
  EXPECT_EQ(out["matrix"], json::parse("[[119,64,56,14],[199,167,13,108]]"));
  const auto& frames = out["frames"];
  ASSERT_EQ(frames.size(), kFrames);

  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<float> mono;
  std::vector<float> pcm(240 * 2);
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(frames[i]["seq"].get<std::uint32_t>(), i);
    // Timestamps count milliseconds here: the last packet, 399, has 1995.
    EXPECT_EQ(frames[i]["ts"].get<std::uint32_t>(), i * kMs);
    const Bytes opus = unhex(frames[i]["opus"].get<std::string>());
    ASSERT_EQ(opus, opus_frames[i]) << i;
    // One decoder takes the frames in order, because Opus carries state from one frame to the
    // next. The capacity of 240 is per channel, so pcm holds twice that.
    const int n = opus_decode_float(decoder, opus.data(), static_cast<opus_int32>(opus.size()), pcm.data(), 240, 0);
    ASSERT_EQ(n, 240);
    // The first 20 frames (100 ms) are decoded but not measured, which keeps the codec's start-up
    // out of the figures. The left channel is enough, as both were given the same samples.
    if (i >= 20) {
      for (int s = 0; s < n; ++s) mono.push_back(pcm[2 * s]);
    }
  }
  opus_decoder_destroy(decoder);
  EXPECT_GT(tone_share(mono, 1000.0), 0.9);
  // A frequency that was never sent must hold next to nothing; noise or a broken decode would
  // spread energy to it.
  EXPECT_LT(tone_share(mono, 1500.0), 0.01);
}

}  // namespace
}  // namespace quorblend::host
