// The video thread's own report on its stream: the stuck-encoder rule, the first three seconds, the
// statistics pair and the first frame's sequence header.

#include <gtest/gtest.h>

#include "stream_host/hex.hpp"
#include "stream_host/stream_diagnostics.hpp"

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;
using Clock = StreamDiagnostics::Clock;

struct Diag {
  explicit Diag(std::uint32_t fps = 60, std::uint32_t refresh_period = 0, std::uint32_t refresh_frames = 0)
      : diag({start, fps, refresh_period, refresh_frames}, video, sender, [this](std::string l) { lines.push_back(std::move(l)); }) {}
  // A frame handed off at `at` after the run start, its stages 1, 4 and 0.5 ms long.
  void frame(Clock::duration at, VideoFrameKind kind, std::uint32_t index, std::size_t bytes = 10000,
             std::uint64_t deferred = 0) {
    const auto t4 = start + at;
    const auto t0 = t4 - 6ms;
    diag.handed_off({{t0, t0 + 1ms, t0 + 5ms, t0 + 5500us, t4}, kind, index, bytes, 20000, deferred});
  }
  Clock::time_point start = Clock::now();
  VideoControl video;
  SenderStats sender;
  std::vector<std::string> lines;
  StreamDiagnostics diag;
};

TEST(StreamDiagnostics, an_encoder_is_stuck_after_30_busy_answers_and_2_s) {
  Diag d;
  const auto t0 = Clock::now();
  // 30 answers within 1.9 s: still waiting.
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(d.diag.encoder_busy(t0 + std::chrono::milliseconds(i * 65))) << i;
  d.diag.encoder_delivered();
  // A fresh count: 29 quick answers, then the 30th two seconds after the first.
  for (int i = 0; i < 29; ++i) EXPECT_FALSE(d.diag.encoder_busy(t0 + 3s + std::chrono::milliseconds(i)));
  EXPECT_EQ(d.diag.encoder_busy(t0 + 5s), std::optional<std::string>("no entrega fotogramas desde hace 2000 ms (30 intentos)"));
}

TEST(StreamDiagnostics, first_three_seconds_as_runs_of_frame_types) {
  using E = std::pair<std::uint32_t, char>;
  EXPECT_EQ(first_seconds_runs(std::vector<E>{}), "");
  std::vector<E> frames;
  for (std::uint32_t i = 1; i <= 3; ++i) frames.emplace_back(i, 'I');
  for (std::uint32_t i = 4; i <= 180; ++i) frames.emplace_back(i, 'P');
  EXPECT_EQ(first_seconds_runs(frames), "1-3:I 4-180:P");
  EXPECT_EQ(first_seconds_runs(std::vector<E>{{7, 'P'}, {8, 'R'}, {9, 'P'}, {10, 'P'}}), "7:P 8:R 9-10:P");

  // Through the hand-offs: the letters from the frame kinds and the intra-refresh wave (period 10,
  // 3 frames per wave), reported at the first frame 3 s after the start.
  Diag d(60, 10, 3);
  std::uint32_t index = 1;
  for (int i = 0; i < 12; ++i, ++index) {
    const bool key = i == 0;
    d.diag.encode_requested(key);
    d.frame(std::chrono::milliseconds(16 * i), key ? VideoFrameKind::Key : i == 5 ? VideoFrameKind::InvalidationAnswer
                                                                                 : VideoFrameKind::Other, index);
  }
  EXPECT_TRUE(d.lines.empty());
  d.diag.encode_requested(false);
  d.frame(3s, VideoFrameKind::Other, index);
  ASSERT_FALSE(d.lines.empty());
  // Frames since the keyframe request (mod 10) below 3 are in the wave: 1 (the keyframe), 2, then 10..12.
  EXPECT_EQ(d.lines[0], "vídeo, primeros 3 s (12 fotogramas) — I clave · R recuperación · r P en ola de refresco · P normal: "
                        "1:I 2:r 3-5:P 6:R 7-9:P 10-12:r");
}

TEST(StreamDiagnostics, statistics_pair_every_three_seconds) {
  Diag d(60);
  d.video.capture_new_images = 170;
  d.video.capture_repeats = 9;
  d.video.capture_pointer_only = 4;
  d.video.capture_pictures = 1;
  d.sender.max_send_us = 2500;
  d.sender.age_sum_us = 180 * 8000;
  d.sender.age_count = 180;
  d.sender.max_age_us = 12000;
  // 180 frames over 3.0035 s, 16.556 ms apart but one 40 ms gap; two keyframes, one request held back.
  Clock::duration at = 0ms;
  for (std::uint32_t i = 1; i <= 180; ++i) {
    at += (i == 90) ? 40ms : std::chrono::microseconds(16556);
    d.frame(at, i == 1 || i == 120 ? VideoFrameKind::Key : VideoFrameKind::Other, i, 12500, i == 121 ? 1 : 0);
    if (!d.lines.empty()) break;
  }
  // The first-seconds line comes at the same frame; the pair follows it.
  ASSERT_EQ(d.lines.size(), 3u);
  EXPECT_TRUE(d.lines[0].starts_with("vídeo, primeros 3 s (179 fotogramas)")) << d.lines[0];
  d.lines.erase(d.lines.begin());
  EXPECT_EQ(d.lines[0],
            "vídeo: 59.9 fps reales (pedidos 60) · hueco máx 40.0 ms (ideal 16.7, 1 por encima de vez y media) · 6.0 "
            "Mb/s efectivos (pedidos 20) · 2 IDR (1 peticiones frenadas) · encode 4 ms · imágenes nuevas 170 · "
            "repetidas 9 · solo cursor 4 · fotos GDI 1");
  EXPECT_EQ(d.lines[1],
            "vídeo (peor vuelta): captura 1.0 · componer+codificar 4.0 · trocear 0.5 · enviar 2.5 (en su hilo, a la vez "
            "que el siguiente) · vuelta entera 6.0 ms (el intervalo es 16.7) · edad de la imagen al salir del PC: media "
            "8.0 · máx 12.0 ms (180 imágenes)");
  // The sender's figures were taken, and the next window starts empty.
  EXPECT_EQ(d.sender.age_count, 0u);
  EXPECT_EQ(d.sender.max_send_us, 0u);
}

TEST(StreamDiagnostics, the_first_frame_names_its_sequence_header) {
  Diag d;
  // An access unit delimiter, then the SPS x264 wrote for a 1280x720 High-profile stream without
  // B-frames, then the start of a PPS.
  const std::vector<std::uint8_t> frame = {0x00, 0x00, 0x00, 0x01, 0x09, 0x10, 0x00, 0x00, 0x00, 0x01, 0x67, 0x64,
                                           0x00, 0x1F, 0xAC, 0xB2, 0x00, 0xA0, 0x0B, 0x76, 0x02, 0x20, 0x00, 0x00,
                                           0x03, 0x00, 0x20, 0x00, 0x00, 0x03, 0x00, 0x41, 0xE3, 0x06, 0x49, 0x00,
                                           0x00, 0x00, 0x01, 0x68, 0xEB, 0xE3, 0xCB};
  d.diag.first_frame(0, frame);
  ASSERT_EQ(d.lines.size(), 1u);
  EXPECT_TRUE(d.lines[0].starts_with("vídeo: ")) << d.lines[0];
  EXPECT_NE(d.lines[0], "vídeo: no se pudo leer el SPS del primer fotograma clave");
  d.lines.clear();
  d.diag.first_frame(0, std::vector<std::uint8_t>{0, 0, 1});
  d.diag.first_frame(1, std::vector<std::uint8_t>{0, 0, 0, 1, 0x40, 0x01, 0x0C});
  d.diag.first_frame(2, frame);  // AV1: nothing to read
  EXPECT_EQ(d.lines, (std::vector<std::string>(2, "vídeo: no se pudo leer el SPS del primer fotograma clave")));
}

}  // namespace
}  // namespace quorblend::host

namespace quorblend::host {
namespace {

TEST(StreamDiagnostics, the_first_frame_fec_layout_read_back_from_its_datagrams) {
  VideoStreamSettings settings;
  settings.packet_size = 1024;
  const auto start = Clock::now();
  auto packetiser = VideoPacketiser::create(settings, start, nullptr);
  ASSERT_TRUE(packetiser);
  // 3000 bytes: three data datagrams of one block with its parity, as the plan gives it.
  std::vector<std::uint8_t> frame(3000);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  VideoFrameInput in;
  in.bytes = frame;
  in.kind = VideoFrameKind::Key;
  in.compose_start = in.encode_done = in.packetise_time = start;
  in.fec_percent = 20;
  auto packets = packetiser->packetise(in);
  ASSERT_TRUE(packets);
  Diag d;
  d.diag.first_frame_fec(frame.size(), packets->datagrams);
  ASSERT_EQ(d.lines.size(), 1u);
  const std::string& line = d.lines[0];
  const std::size_t n = packets->datagrams.size();
  const FecBlock& block = packets->plan.blocks.at(0);
  EXPECT_EQ(block.k, 3u);
  EXPECT_TRUE(line.starts_with("first frame fec: 3000 bytes, n=3 pct=" + std::to_string(block.pct) + " datagrams=" + std::to_string(n) +
                               " sizes=" + std::to_string(packets->datagrams.plain(0).size()) + " heads(d0..,p0..)="))
      << line;
  // One head per datagram up to k + 4, each the 8 bytes after the 32-byte header.
  const auto heads_at = line.find("heads(d0..,p0..)=") + 17;
  const auto heads = line.substr(heads_at, line.find(" selfcheck") - heads_at);
  EXPECT_EQ(static_cast<std::size_t>(std::count(heads.begin(), heads.end(), ' ')) + 1, std::min<std::size_t>(7, n));
  EXPECT_EQ(heads.substr(0, 16), encode_hex_upper(packets->datagrams.plain(0).subspan(32, 8)));
  // The parity self-check agrees with what went out.
  const auto check = line.substr(line.find(" selfcheck"));
  ASSERT_NE(check.find("emitido 0x"), std::string::npos) << line;
  EXPECT_EQ(check.substr(check.find("emitido ") + 8, 4), check.substr(check.find("recalculado ") + 12, 4));
}

}  // namespace
}  // namespace quorblend::host
