/*
 * Checks the packetiser by feeding it frames of repeatable bytes and reading the datagrams back
 * through the byte-order helpers, field by field. Each test builds its own fixture, in which one
 * packetiser, its session notes and a log collector live together, so sequence, packet and frame
 * counters carry from one frame to the next within a test. The fixture turns a byte span and a
 * time offset into a frame input, and a small receiver model rebuilds the frame from the data
 * datagrams to prove that nothing was lost or added. Expected values are mostly written out as
 * literal bytes and words, so a change of wire layout fails here even if the packetiser stays
 * consistent with itself.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/byte_order.hpp"
#include "stream_host/transport/video_tx.hpp"

namespace quorblend::host {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// The seed fixes the bytes: the same length and seed give the same vector on every run, so a
// failure can be repeated.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// The packetiser is given the address of notes, and the log callback captures this, so an instance
// must stay where it was constructed. start and notes are declared before packetiser because
// members are initialised in that order and its initialiser uses both.
struct PipelineRun {
  Clock::time_point start = Clock::time_point(std::chrono::seconds(100));
  VideoSessionNotes notes;
  std::vector<std::string> log;
  VideoPacketiser packetiser;

  // The result of create is dereferenced unchecked, so settings must be ones it accepts.
  explicit PipelineRun(VideoStreamSettings settings = {})
      : packetiser(*VideoPacketiser::create(settings, start, &notes)) {
    notes.log_line = [this](std::string line) { log.push_back(std::move(line)); };
  }

  // The input only views the bytes, so the caller keeps them alive until packetise returns.
  // Composing starts 3 ms before the packetise time and encoding ends 0.5 ms before it, which
  // gives every default frame a latency of 2.5 ms.
  VideoFrameInput frame(std::span<const std::uint8_t> bytes, milliseconds at = milliseconds(0),
                        std::uint32_t pct = 20) const {
    VideoFrameInput in;
    in.bytes = bytes;
    in.compose_start = start + at - milliseconds(3);
    in.encode_done = start + at - microseconds(500);
    in.packetise_time = start + at;
    in.fec_percent = pct;
    return in;
  }
};

std::vector<std::uint8_t> header_bytes(std::span<const std::uint8_t> d) { return {d.begin(), d.begin() + 32}; }

// The frame as a receiver rebuilds it from the data datagrams: payloads in order, cut to the header's length.
std::vector<std::uint8_t> reassemble(const PacketisedFrame& f, std::size_t payload) {
  std::vector<std::uint8_t> all;
  std::size_t slot = 0;
  for (const FecBlock& b : f.plan.blocks) {
    // slot runs over all datagrams of the frame, while i restarts in each block; 32 is the length
    // of the datagram header in front of the payload.
    for (std::uint32_t i = 0; i < b.k; ++i, ++slot) {
      auto d = f.datagrams.plain(slot);
      all.insert(all.end(), d.begin() + 32, d.end());
    }
    // Parity datagrams follow the data of their own block, so they are stepped over before the
    // next block begins.
    slot += b.m;
  }
  const std::size_t n = all.size() / payload;
  // Offset 4 of the frame header holds the number of bytes used in the last payload. For the
  // 5000-byte frame, 5 payloads make 5040 bytes, and 4 × 1008 + 976 cuts them to 5008: the 8-byte
  // header and the frame.
  const std::size_t last = get_le16(all, 4);
  all.resize(payload * (n - 1) + last);
  return all;
}

TEST(VideoPacketiser, golden_example_of_a_5000_byte_frame) {
  PipelineRun run;
  ASSERT_EQ(run.packetiser.payload_size(), 1008u);
  ASSERT_EQ(run.packetiser.datagram_size(), 1040u);
  const auto bytes = pattern(5000);
  auto f = run.packetiser.packetise(run.frame(bytes, milliseconds(1234)));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->datagrams.size(), 7u);
  // 20 % of 5 data datagrams would be a single parity datagram, yet the block carries two, and the
  // percentage becomes 2 / 5 = 40 to match.
  EXPECT_EQ(f->plan.blocks, (std::vector<FecBlock>{{0, 5, 2, 40}}));
  const std::uint8_t flags[] = {0x05, 0x01, 0x01, 0x01, 0x03};
  for (std::size_t i = 0; i < 7; ++i) {
    auto d = f->datagrams.plain(i);
    ASSERT_EQ(d.size(), 1040u);
    EXPECT_EQ(d[0], 0x90);
    EXPECT_EQ(d[1], 0x00);
    EXPECT_EQ(get_be16(d, 2), i);
    // The big-endian timestamp ticks at 90 kHz: 1234 ms × 90 = 111,060 = 0x0001B1D4.
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 4, d.begin() + 8), (std::vector<std::uint8_t>{0x00, 0x01, 0xB1, 0xD4}));
    EXPECT_EQ(get_le32(d, 20), 1u);
    EXPECT_EQ(d[27], 0x00);
    // The word packs the data count from bit 22, the index within the block from bit 12 and the
    // percentage from bit 4: 5 << 22 is 0x01400000 and 40 << 4 is 0x280.
    EXPECT_EQ(get_le32(d, 28), 0x01400280u + (i << 12)) << i;
    // Only data datagrams are checked here, since parity datagrams hold parity in these bytes. In
    // the flags, 0x04 marks the first datagram of the frame, 0x02 the last and 0x01 is set on all
    // five.
    if (i < 5) {
      EXPECT_EQ(get_le32(d, 16), i * 256);
      EXPECT_EQ(d[24], flags[i]);
      EXPECT_EQ(d[25], 0x00);
      EXPECT_EQ(d[26], 0x10);
    }
  }
  EXPECT_EQ(header_bytes(f->datagrams.plain(0)),
            (std::vector<std::uint8_t>{0x90, 0x00, 0x00, 0x00, 0x00, 0x01, 0xB1, 0xD4, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x10, 0x00,
                                       0x80, 0x02, 0x40, 0x01}));
  // The frame header: type 1, latency 2.5 ms = 25, P-frame, last payload 976.
  auto first = f->datagrams.plain(0);
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin() + 32, first.begin() + 40),
            (std::vector<std::uint8_t>{0x01, 25, 0x00, 0x01, 0xD0, 0x03, 0x00, 0x00}));
  auto frame = reassemble(*f, 1008);
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin() + 8, frame.end()), bytes);
  // Zero padding after the frame in the last data datagram.
  auto last = f->datagrams.plain(4);
  EXPECT_TRUE(std::all_of(last.begin() + 32 + 976, last.end(), [](std::uint8_t b) { return b == 0; }));

  // Parity covers whole datagrams: bytes 16-19 and 24-26 of a parity datagram are parity, the rest of
  // its header is written over.
  auto matrix = cauchy_parity_matrix(5, 2);
  std::vector<ConstByteSpan> data;
  for (std::size_t i = 0; i < 5; ++i) data.push_back(f->datagrams.plain(i));
  auto parity = encode_parity(*matrix, data);
  ASSERT_TRUE(parity);
  for (std::size_t j = 0; j < 2; ++j) {
    auto p = f->datagrams.plain(5 + j);
    // Parity at one offset depends only on the data bytes at that same offset, so these columns
    // can be compared although other header bytes were overwritten.
    for (std::size_t b : {16u, 17u, 18u, 19u, 24u, 25u, 26u}) EXPECT_EQ(p[b], (*parity)[j][b]) << j << " " << b;
    EXPECT_TRUE(std::equal(p.begin() + 32, p.end(), (*parity)[j].begin() + 32));
  }

  EXPECT_EQ(run.packetiser.sequence(), 7);
  EXPECT_EQ(run.packetiser.packet_counter(), 7u);
  EXPECT_EQ(run.packetiser.frame_index(), 2u);
  auto next = run.packetiser.packetise(run.frame(bytes, milliseconds(1250)));
  ASSERT_TRUE(next);
  EXPECT_EQ(get_be16(next->datagrams.plain(0), 2), 7);
  // The packet counter sits above the low 8 bits and counts parity too, so the second frame starts
  // at 7 and not at 5.
  EXPECT_EQ(get_le32(next->datagrams.plain(0), 16), 7u * 256);
  EXPECT_EQ(get_le32(next->datagrams.plain(0), 20), 2u);
}

TEST(VideoPacketiser, sizes_layout_and_header_variants) {
  struct Case {
    std::uint32_t packet_size, frame_times;
    std::size_t frame_len;
    std::size_t payload, datagram, header_len, data_count;
    std::uint8_t header_type;
  };
  // Packet sizes of 80 and below all end at a 64-byte payload, while 1024 gives 1024 - 16 = 1008.
  // A frame_times of 7 behaves like 2. The 2000-byte frame fills two payloads exactly with a
  // 16-byte header, but the 20-byte header pushes 4 bytes into a third.
  const Case cases[] = {
      {80, 0, 10, 64, 96, 8, 1, 1},      {64, 0, 10, 64, 96, 8, 1, 1},  {1, 0, 10, 64, 96, 8, 1, 1},
      {1024, 1, 2000, 1008, 1040, 16, 2, 2}, {1024, 2, 2000, 1008, 1040, 20, 3, 3},
      {1024, 7, 0, 1008, 1040, 20, 1, 3},
      // Header plus frame fill exactly two payloads: no padding, last payload full.
      {1024, 0, 2016 - 8, 1008, 1040, 8, 2, 1},
  };
  for (const Case& c : cases) {
    VideoStreamSettings settings;
    settings.packet_size = c.packet_size;
    settings.frame_times = c.frame_times;
    PipelineRun run(settings);
    EXPECT_EQ(run.packetiser.payload_size(), c.payload);
    EXPECT_EQ(run.packetiser.datagram_size(), c.datagram);
    const auto bytes = pattern(c.frame_len, 3);
    VideoFrameInput in = run.frame(bytes, milliseconds(50));
    in.kind = VideoFrameKind::Key;
    auto f = run.packetiser.packetise(in);
    ASSERT_TRUE(f);
    std::size_t data_count = 0;
    for (const auto& b : f->plan.blocks) data_count += b.k;
    EXPECT_EQ(data_count, c.data_count) << c.packet_size << "/" << c.frame_len;
    auto d0 = f->datagrams.plain(0);
    const std::span<const std::uint8_t> h = d0.subspan(32);
    EXPECT_EQ(h[0], c.header_type);
    EXPECT_EQ(h[3], 2);  // keyframe
    // With the 20-byte header, 20 + 2000 - 2 × 1008 = 4 bytes are left for the last payload; an
    // exact fit gives the full 1008, not 0.
    const std::size_t last = c.header_len + c.frame_len - c.payload * (c.data_count - 1);
    EXPECT_EQ(get_le16(h, 4), last);
    EXPECT_EQ(get_le16(h, 6), 0);
    if (c.header_len >= 16) {
      EXPECT_EQ(get_le32(h, 8), 47000u);  // composing started 3 ms before the 50 ms mark
      EXPECT_EQ(get_le16(h, 12), get_le16(h, 1));
      EXPECT_EQ(get_le16(h, 14), 0);
    }
    if (c.header_len == 20) {
      const std::uint32_t crc = c.frame_len == 0 ? 0 : static_cast<std::uint32_t>(crc32(0, bytes.data(), bytes.size()));
      EXPECT_EQ(get_le32(h, 16), crc);
    }
    // A lone datagram is both first and last, so it carries all three flag bits.
    if (c.data_count == 1) {
      EXPECT_EQ(d0[24], 0x07);
    }
    auto frame = reassemble(*f, c.payload);
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin() + static_cast<std::ptrdiff_t>(c.header_len), frame.end()), bytes);
  }
}

TEST(VideoPacketiser, crc_is_the_ieee_crc32_of_the_frame_bytes) {
  VideoStreamSettings settings;
  settings.frame_times = 2;
  PipelineRun run(settings);
  const std::string text = "123456789";
  // 0xCBF43926 is the well-known check value of CRC-32 for these nine digits. It sits 16 bytes
  // into the frame header, after the 32-byte datagram header.
  auto f = run.packetiser.packetise(run.frame({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  ASSERT_TRUE(f);
  EXPECT_EQ(get_le32(f->datagrams.plain(0), 32 + 16), 0xCBF43926u);
}

TEST(VideoPacketiser, frame_kinds_and_saturated_latency) {
  PipelineRun run;
  const auto bytes = pattern(100);
  VideoFrameInput in = run.frame(bytes, milliseconds(10'000));
  // Latency is counted in units of 100 µs in 16 bits: 7 s would be 70,000 units, so it is held at
  // 65535 instead of wrapping to 4464.
  in.compose_start = in.encode_done - std::chrono::seconds(7);
  in.kind = VideoFrameKind::InvalidationAnswer;
  auto f = run.packetiser.packetise(in);
  ASSERT_TRUE(f);
  auto h = f->datagrams.plain(0).subspan(32);
  EXPECT_EQ(get_le16(h, 1), 65535);
  EXPECT_EQ(h[3], 5);
  // Just under: 6.5535 s gives 65535 too, 6.5534 s 65534.
  in.compose_start = in.encode_done - microseconds(6'553'499);
  f = run.packetiser.packetise(in);
  EXPECT_EQ(get_le16(f->datagrams.plain(0).subspan(32), 1), 65534);
}

TEST(VideoPacketiser, sequence_wraps_inside_a_frame) {
  PipelineRun run;
  const std::vector<std::uint8_t> empty;
  // Empty frames are one data datagram and two parity: 21845 of them bring the sequence to 65535.
  for (int i = 0; i < 21845; ++i) ASSERT_TRUE(run.packetiser.packetise(run.frame(empty)));
  ASSERT_EQ(run.packetiser.sequence(), 65535);
  const auto bytes = pattern(5000);
  auto f = run.packetiser.packetise(run.frame(bytes));
  ASSERT_TRUE(f);
  EXPECT_EQ(get_be16(f->datagrams.plain(0), 2), 65535);
  EXPECT_EQ(get_be16(f->datagrams.plain(1), 2), 0);
  EXPECT_EQ(get_be16(f->datagrams.plain(6), 2), 5);
  // Only the 16-bit sequence wraps. The packet counter goes on to 65536, and the index within the
  // block stays 1, so neither may be derived from the sequence number.
  EXPECT_EQ(get_le32(f->datagrams.plain(1), 16), 65536u * 256);
  EXPECT_EQ(get_le32(f->datagrams.plain(1), 28), 0x01401280u);
  // 65535 + 7 datagrams = 65542, which is 6 modulo 65536.
  EXPECT_EQ(run.packetiser.sequence(), 6);
}

TEST(VideoPacketiser, frames_needing_five_blocks_go_without_parity) {
  PipelineRun run;
  // 1000 data datagrams at 20 %: four blocks of 250, no parity, percentage 0, last block index 3.
  const auto bytes = pattern(1000 * 1008 - 8, 5);
  auto f = run.packetiser.packetise(run.frame(bytes));
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->plan.fec_on);
  ASSERT_EQ(f->datagrams.size(), 1000u);
  for (std::size_t i = 0; i < 1000; ++i) {
    auto d = f->datagrams.plain(i);
    const std::uint32_t word = get_le32(d, 28);
    ASSERT_EQ(word >> 22, 250u);
    ASSERT_EQ((word >> 12) & 0x3FF, i % 250);
    ASSERT_EQ((word >> 4) & 0xFF, 0u);
    // Byte 27 holds the block index in bits 4-5 and the last block's index in bits 6-7, two bits
    // each, hence at most four blocks. Datagram 517 is number 17 of block 2 and has 0x20 | 0xC0 =
    // 0xE0.
    ASSERT_EQ(d[27], ((i / 250) << 4) | (3 << 6));
  }
  EXPECT_EQ(run.packetiser.frames_without_fec(), 1u);
  EXPECT_EQ(reassemble(*f, 1008).size(), bytes.size() + 8);
}

TEST(VideoPacketiser, frame_too_large_for_block_numbering_is_dropped_and_logged_once_per_session) {
  PipelineRun run;
  // With the 8-byte frame header this is one byte more than 1020 full payloads, and 1020 is four
  // blocks of 255.
  const auto big = pattern(1020 * 1008 - 8 + 1, 6);  // 1021 data datagrams
  auto f = run.packetiser.packetise(run.frame(big));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), VideoTxError::FrameTooLarge);
  EXPECT_EQ(run.packetiser.frames_too_large(), 1u);
  // A dropped frame uses no sequence or packet numbers, so it doesn't look like lost datagrams;
  // only the frame index moves on.
  EXPECT_EQ(run.packetiser.sequence(), 0);
  EXPECT_EQ(run.packetiser.packet_counter(), 0u);
  // The encoder used the index: the client sees the gap.
  EXPECT_EQ(run.packetiser.frame_index(), 2u);
  ASSERT_EQ(run.log.size(), 1u);
  EXPECT_EQ(run.log[0].rfind("vídeo: ", 0), 0u);
  EXPECT_NE(run.log[0].find("1021"), std::string::npos);

  // The largest frame that can be numbered still goes out.
  const auto fits = pattern(1020 * 1008 - 8, 7);
  auto ok = run.packetiser.packetise(run.frame(fits));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->datagrams.size(), 1020u);
  EXPECT_EQ(get_le32(ok->datagrams.plain(0), 20), 2u);

  EXPECT_FALSE(run.packetiser.packetise(run.frame(big)));
  // A new pipeline run of the same session: counted again, not logged again.
  auto next_run = VideoPacketiser::create({}, run.start, &run.notes);
  ASSERT_TRUE(next_run);
  EXPECT_FALSE(next_run->packetise(run.frame(big)));
  EXPECT_EQ(next_run->frames_too_large(), 1u);
  EXPECT_EQ(run.notes.frames_too_large, 3u);
  EXPECT_EQ(run.log.size(), 1u);
}

TEST(VideoPacketiser, a_new_run_starts_every_counter_again) {
  PipelineRun run;
  const auto bytes = pattern(3000);
  // Three frames at different times move the counters and the timestamp away from their starting
  // values before the second fixture is compared with them.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run.packetiser.packetise(run.frame(bytes, milliseconds(100 * i))));
  PipelineRun rebuilt;
  auto f = rebuilt.packetiser.packetise(rebuilt.frame(bytes, milliseconds(0)));
  ASSERT_TRUE(f);
  auto d = f->datagrams.plain(0);
  EXPECT_EQ(get_be16(d, 2), 0);
  EXPECT_EQ(get_be32(d, 4), 0u);
  EXPECT_EQ(get_le32(d, 16), 0u);
  EXPECT_EQ(get_le32(d, 20), 1u);
}

TEST(VideoPacketiser, without_the_video_flag_nothing_is_sealed) {
  VideoStreamSettings settings;
  settings.encryption_flags = 0x4;  // audio only
  PipelineRun run(settings);
  EXPECT_FALSE(run.packetiser.encrypts());
  const auto bytes = pattern(4000);
  auto f = run.packetiser.packetise(run.frame(bytes));
  ASSERT_TRUE(f);
  // seal works on the frame itself, so the bytes are copied first. Without video encryption it
  // still reports success, leaving the datagrams unsealed and unchanged, so callers can call it
  // for either setting.
  std::vector<std::vector<std::uint8_t>> before;
  for (std::size_t i = 0; i < f->datagrams.size(); ++i) before.emplace_back(f->datagrams[i].begin(), f->datagrams[i].end());
  ASSERT_TRUE(run.packetiser.seal(*f));
  EXPECT_FALSE(f->datagrams.sealed());
  for (std::size_t i = 0; i < f->datagrams.size(); ++i) {
    EXPECT_TRUE(std::equal(before[i].begin(), before[i].end(), f->datagrams[i].begin(), f->datagrams[i].end()));
  }
}

}  // namespace
}  // namespace quorblend::host
