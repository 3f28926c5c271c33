// The video thread's own report on its stream: the stuck-encoder rule, the first three seconds, the
// statistics pair and the first frame's sequence header.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/hex.hpp"
#include "stream_host/media/stream_diagnostics.hpp"

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;
using Clock = StreamDiagnostics::Clock;

struct Diag {
  explicit Diag(std::uint32_t fps = 60, std::uint32_t refresh_period = 0, std::uint32_t refresh_frames = 0)
      : diag({start, fps, refresh_period, refresh_frames}, video, sender, [this](std::string l) { lines.push_back(std::move(l)); }, {}) {}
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

namespace quorblend::host {
namespace {

TEST(StreamDiagnostics, session_dump_seconds_from_the_environment_text) {
  struct Case {
    const char* text;
    std::uint32_t seconds;
  };
  const Case cases[] = {{"+10", 10}, {"10", 10}, {"0", 0}, {"-5", 0}, {"abc", 0}, {"", 0}, {"+", 0}, {"1 0", 0}, {"７", 0}};
  for (const auto& c : cases) EXPECT_EQ(StreamDiagnostics::parse_session_seconds(c.text), c.seconds) << c.text;
}

// Frames of a run packetised for real; the dumps read back from the folder.
struct DumpRun {
  explicit DumpRun(StreamDiagnostics::DumpSettings dumps)
      : diag({start, 60, 0, 0}, video, sender, [this](std::string l) { lines.push_back(std::move(l)); }, std::move(dumps)),
        packetiser(*VideoPacketiser::create(VideoStreamSettings{}, start, nullptr)) {}
  void frame(std::size_t bytes, bool key, Clock::duration at) {
    std::vector<std::uint8_t> data(bytes, static_cast<std::uint8_t>(bytes & 0xFF));
    VideoFrameInput in;
    in.bytes = data;
    in.kind = key ? VideoFrameKind::Key : VideoFrameKind::Other;
    in.compose_start = in.encode_done = in.packetise_time = start + at;
    auto p = packetiser.packetise(in);
    ASSERT_TRUE(p);
    diag.dump_frame(data, p->datagrams, key, p->frame_index, start + at);
    const auto t = start + at;
    diag.handed_off({{t, t, t, t, t}, in.kind, p->frame_index, data.size(), 20000, 0});
    datagram_counts.push_back(p->datagrams.size());
  }
  Clock::time_point start = Clock::now();
  VideoControl video;
  SenderStats sender;
  std::vector<std::string> lines;
  StreamDiagnostics diag;
  VideoPacketiser packetiser;
  std::vector<std::size_t> datagram_counts;
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(StreamDiagnostics, frame_dumps_one_of_each_kind_and_the_first_five) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("qb-dumps-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  {
    DumpRun r({folder / "nueva", 0});
    r.frame(3000, true, 0ms);       // the first keyframe: "clave", though small
    r.frame(500, false, 16ms);      // one datagram: no "diferencia"
    r.frame(300000, true, 32ms);    // several FEC blocks: "clave-multibloque"
    r.frame(5000, false, 48ms);     // four datagrams or more: "diferencia"
    r.frame(6000, false, 64ms);
    r.frame(7000, false, 80ms);     // the sixth frame: no f5.bin
    const auto dir = folder / "nueva";
    // Built in place: g++ 12 at -O3 warns falsely about a literal plus a temporary.
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(std::filesystem::exists(dir / std::string("f").append(std::to_string(i)).append(".bin"))) << i;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "f5.bin"));
    EXPECT_EQ(read_file(dir / "f2.bin").size(), 300000u);
    for (const char* name : {"clave", "clave-multibloque", "diferencia"}) {
      EXPECT_TRUE(std::filesystem::exists(dir / (std::string(name) + ".txt"))) << name;
    }
    EXPECT_EQ(read_file(dir / "diferencia.bin").size(), 5000u);
    // The .dgrams file: each datagram's length, then its bytes.
    const std::string dgrams = read_file(dir / "diferencia.dgrams");
    std::size_t at = 0, count = 0;
    while (at + 4 <= dgrams.size()) {
      std::uint32_t len = 0;
      std::memcpy(&len, dgrams.data() + at, 4);
      at += 4 + len;
      ++count;
    }
    EXPECT_EQ(at, dgrams.size());
    EXPECT_EQ(count, r.datagram_counts[3]);
    const std::string txt = read_file(dir / "clave-multibloque.txt");
    EXPECT_TRUE(txt.starts_with("fotograma clave-multibloque\nbytes del codificador: 300000\ndatagramas: " +
                                std::to_string(r.datagram_counts[2]) + "\n"));
    EXPECT_EQ(static_cast<std::size_t>(std::count(txt.begin(), txt.end(), '\n')), 6 + r.datagram_counts[2]);
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_TRUE(r.lines[0].starts_with("volcado «clave»: 3000 bytes, "));
    EXPECT_NE(r.lines[1].find("clave-multibloque"), std::string::npos);
    EXPECT_EQ(r.lines[1].find(" 1 bloque(s)"), std::string::npos) << r.lines[1];
  }
  {
    // A session dump of one second; a folder alone gives no session dump.
    DumpRun r({folder / "sesion", 1});
    for (int i = 0; i < 70; ++i) r.frame(2000, i == 0, std::chrono::milliseconds(16 * i));
    std::uint64_t expected = 0;
    for (int i = 0; i < 63; ++i) expected += 8 + 2000 + r.datagram_counts[i] * (4 + 1040);
    EXPECT_EQ(read_file(folder / "sesion" / "sesion.frames").size(), 63u * (8 + 2000));
    EXPECT_EQ(read_file(folder / "sesion" / "sesion.frames").size() + read_file(folder / "sesion" / "sesion.dgrams").size(),
              expected);
    EXPECT_EQ(r.lines.back(), "volcado de sesión cerrado: 0 MB en 64 fotogramas");
    DumpRun off({folder / "sin-sesion", 0});
    off.frame(2000, true, 0ms);
    EXPECT_FALSE(std::filesystem::exists(folder / "sin-sesion" / "sesion.frames"));
  }
  std::error_code ec;
  if (!std::getenv("QB_KEEP_DUMPS")) std::filesystem::remove_all(folder, ec);
}

}  // namespace
}  // namespace quorblend::host

namespace quorblend::host {
namespace {

TEST(StreamDiagnostics, a_requested_keyframe_says_how_long_it_took) {
  platform::ManualSteadyClock session_clock;
  Diag d;
  d.video.request_clock = &session_clock;
  d.frame(0ms, VideoFrameKind::Key, 1);
  d.frame(16ms, VideoFrameKind::Other, 2);
  d.video.first_keyframe_request = session_clock.now();
  session_clock.advance(37ms);
  d.frame(32ms, VideoFrameKind::Other, 3);  // not a keyframe: the request waits
  EXPECT_TRUE(d.lines.empty());
  d.frame(48ms, VideoFrameKind::Key, 4, 42000);
  EXPECT_EQ(d.lines, std::vector<std::string>{"fotograma clave enviado 37 ms después de que lo pidiera el móvil (42000 bytes, nº 3)"});
  EXPECT_FALSE(d.video.first_keyframe_request);
  d.frame(64ms, VideoFrameKind::Key, 5);  // no request pending: no line
  EXPECT_EQ(d.lines.size(), 1u);
}

}  // namespace
}  // namespace quorblend::host
