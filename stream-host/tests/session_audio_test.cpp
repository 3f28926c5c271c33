// The session's audio end to end on loopback: a scripted client launches and negotiates over RTSP, pings
// the audio port and keeps what arrives; the independent receiver (media_receiver.py) rebuilds lost
// datagrams from the parity and decrypts; libopus's multistream decoder, set up from the DESCRIBE's
// surround-params line, decodes; each output channel must carry the tone the layout puts there. The
// simulated PC's default output plays a different tone on each of its eight speakers.
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "qbtest/temp_dir.hpp"
#include "rtsp_test_client.hpp"
#include "stream_audio/sim/audio_pc.hpp"
#include "stream_host/media/audio_stream.hpp"
#include "stream_host/media/endpoint_audio_service.hpp"
#include "stream_host/session/session.hpp"
#include "stream_host_sim/sim_pc.hpp"
#include "support/nvhttp_test_host.hpp"
#include "support/session_harness.hpp"

namespace quorblend::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const std::array<std::uint8_t, 16> kKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
constexpr std::uint32_t kKeyId = 0xFFFFFFF0u;  // the IVs wrap within the test

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (const std::uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

Bytes unhex(const std::string& s) {
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
  return out;
}

double goertzel(const std::vector<float>& pcm, int channels, int channel, double hz) {
  const std::size_t frames = pcm.size() / static_cast<std::size_t>(channels);
  const double w = 2.0 * std::numbers::pi * hz / 48000.0, c = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double s0 = pcm[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return 2.0 * std::sqrt(std::max(s1 * s1 + s2 * s2 - c * s1 * s2, 0.0)) / static_cast<double>(frames);
}

struct Layout {
  int channels = 2, streams = 1, coupled = 1;
  std::vector<unsigned char> mapping{0, 1};
};

// "a=fmtp:97 surround-params=642012453": channels, streams, coupled, then the mapping, one digit each.
Layout layout_from_describe(const std::string& describe, int channels) {
  Layout l;
  std::size_t at = 0;
  const std::string key = "a=fmtp:97 surround-params=";
  while ((at = describe.find(key, at)) != std::string::npos) {
    at += key.size();
    const std::string digits = describe.substr(at, describe.find_first_of("\r\n", at) - at);
    if (!digits.empty() && digits[0] - '0' == channels) {
      l.channels = channels;
      l.streams = digits[1] - '0';
      l.coupled = digits[2] - '0';
      l.mapping.clear();
      for (std::size_t i = 3; i < digits.size(); ++i) l.mapping.push_back(static_cast<unsigned char>(digits[i] - '0'));
    }
  }
  return l;
}

std::uint16_t seq_of(const Bytes& d) { return static_cast<std::uint16_t>(d[2] << 8 | d[3]); }
// A parity datagram's block: its FEC header's first data sequence number, over four.
std::uint16_t parity_block_of(const Bytes& d) { return static_cast<std::uint16_t>((d[14] << 8 | d[15]) / 4); }
std::uint16_t block_of(const Bytes& d) { return d[1] == 127 ? parity_block_of(d) : static_cast<std::uint16_t>(seq_of(d) / 4); }

// The datagrams of the latest run of whole blocks (four data and two parity datagrams each, in a row)
// that holds at least `frames` frames; none while the capture has no such run. The newest block is left
// out: its parity may still be on its way. The host drops a datagram its socket keeps refusing, as on a
// loaded machine, and the stream goes on: what the tests check is in a stretch that came whole.
std::vector<Bytes> latest_whole_run(const std::vector<Bytes>& got, std::size_t frames) {
  std::map<std::uint16_t, int> data_of_block;
  std::map<std::uint16_t, int> parity_of_block;
  std::optional<std::uint16_t> newest;
  for (const auto& d : got) {
    if (d.size() < 16) continue;
    const auto block = block_of(d);
    if (d[1] == 127) {
      ++parity_of_block[block];
    } else if (d[1] == 97) {
      ++data_of_block[block];
      newest = block;
    }
  }
  if (!newest) return {};
  const auto whole = [&](std::uint16_t b) { return data_of_block[b] == 4 && parity_of_block[b] == 2; };
  const auto last = static_cast<std::uint16_t>(*newest - 1);
  std::uint16_t first = last;
  std::size_t blocks = 0;
  while (whole(first) && blocks * 4 < frames) {
    ++blocks;
    first = static_cast<std::uint16_t>(first - 1);
  }
  if (blocks * 4 < frames) return {};
  first = static_cast<std::uint16_t>(first + 1);
  std::vector<Bytes> out;
  for (const auto& d : got) {
    if (d.size() < 16) continue;
    if (static_cast<std::uint16_t>(block_of(d) - first) < blocks) out.push_back(d);
  }
  return out;
}

struct SessionAudioFixture : ::testing::Test, test::SessionHarness {
  platform::ManualSteadyClock clock{std::chrono::seconds(1000)};
  sim::SimPc pc{clock};
  EndpointAudioService endpoint_audio;
  audio::sim::SimAudioPc& sound = audio::sim::sim_audio_pc();
  std::string describe;

  void SetUp() override {
    {
      std::lock_guard lock(sound.mutex);
      sound.reset();
      sound.endpoints.push_back(audio::sim::tone_endpoint("{71}", "Altavoces 7.1", 8));
      sound.defaults[audio::Direction::Render] = "{71}";
    }
    pc.cfg.paired_path = std::filesystem::temp_directory_path() / "qb-session-audio" / "paired.json";
    pc.cfg.media_encryption = true;
    AppEntry game;
    game.id = 7;
    game.title = "Juego";
    game.target = "C:\\juego.exe";
    pc.apps_by_id[7] = game;
    pc.permissions["client-1"] = Permissions{};
    pc.names["client-1"] = "Tablet";
  }

  void TearDown() override {
    stop_runtime();
    std::lock_guard lock(sound.mutex);
    sound.reset();
  }

  void start() {
    SessionRunArgs args;
    args.services = pc.services();
    args.services.audio = &endpoint_audio;
    args.services.media.run_audio_thread = endpoint_audio_thread();
    args.ipv4_bind = asio::ip::make_address("127.0.0.1");
    ASSERT_TRUE(start_runtime(std::move(args))) << "no port report";
  }

  // Launch and negotiate; gives the audio ping payload.
  std::string negotiate(std::uint32_t channels, std::uint32_t packet_ms, bool high_quality) {
    LaunchRequest r;
    r.uniqueid = "client-1";
    r.paired_id = "client-1";
    r.client_ip = asio::ip::make_address("127.0.0.1");
    r.app_id = 7;
    r.app = pc.apps_by_id[7];
    r.rikey = kKey;
    r.rikeyid = kKeyId;
    r.width = 1280;
    r.height = 720;
    r.fps = 60;
    r.local_audio_play_mode = true;
    return negotiate(r, channels, packet_ms, high_quality);
  }

  std::string negotiate(const LaunchRequest& r, std::uint32_t channels, std::uint32_t packet_ms, bool high_quality) {
    commands.send(host_command::Launch{r});
    EXPECT_TRUE(wait_for<session_event::AppStarted>().has_value());
    describe = rtsp("DESCRIBE", "rtsp://127.0.0.1");
    rtsp("SETUP", "rtsp://127.0.0.1/streamid=video/0/0");
    const auto a = rtsp("SETUP", "rtsp://127.0.0.1/streamid=audio/0/0");
    rtsp("SETUP", "rtsp://127.0.0.1/streamid=control/13/0");
    const std::string body = "a=x-nv-video[0].clientViewportWd:1280\r\na=x-nv-video[0].clientViewportHt:720\r\n"
                             "a=x-nv-video[0].maxFPS:60\r\na=x-nv-video[0].packetSize:1024\r\n"
                             "a=x-nv-vqos[0].bw.maximumBitrateKbps:20000\r\n"
                             "a=x-nv-video[0].videoEncoderSlicesPerFrame:1\r\n"
                             "a=x-nv-video[0].maxNumReferenceFrames:1\r\na=x-nv-audio.surround.channelMask:3\r\n"
                             "a=x-nv-audio.surround.numChannels:" + std::to_string(channels) + "\r\n"
                             "a=x-nv-aqos.packetDuration:" + std::to_string(packet_ms) + "\r\n"
                             "a=x-nv-audio.surround.AudioQuality:" + (high_quality ? "1" : "0") + "\r\n"
                             "a=x-ss-general.encryptionEnabled:7\r\n";
    EXPECT_TRUE(rtsp("ANNOUNCE", "rtsp://127.0.0.1", body).starts_with("RTSP/1.0 200 OK"));
    EXPECT_TRUE(rtsp("PLAY", "rtsp://127.0.0.1").starts_with("RTSP/1.0 200 OK"));
    return header(a, "X-SS-Ping-Payload");
  }

  // Pings the audio port and keeps every datagram until `done` says the test has what it waits for
  // (asked after each datagram and whenever none is waiting). The bound only keeps a stream that never
  // comes from hanging the test: a loaded machine makes the wait longer, never the test's outcome.
  std::vector<Bytes> receive_audio_until(const std::string& ping, const std::function<bool(const std::vector<Bytes>&)>& done) {
    udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s.non_blocking(true);
    // Room for seconds of audio while a loaded machine keeps this thread waiting (the system may give less).
    boost::system::error_code ignored;
    s.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
    s.send_to(asio::buffer(ping), udp::endpoint(asio::ip::make_address("127.0.0.1"), ports.audio));
    std::vector<Bytes> got;
    const auto deadline = std::chrono::steady_clock::now() + kStreamGuard;
    std::uint8_t buf[4096];
    while (!done(got)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the stream did not give what the test waits for in " << kStreamGuard.count() << " s ("
                      << got.size() << " datagrams)";
        break;
      }
      boost::system::error_code ec;
      udp::endpoint from;
      const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) {
        got.emplace_back(buf, buf + n);
        continue;
      }
      std::this_thread::sleep_for(1ms);
    }
    return got;
  }

  // Keeps every datagram until a stretch of at least `frames` audio frames has come whole; that stretch.
  std::vector<Bytes> receive_audio_frames(const std::string& ping, std::size_t frames) {
    return latest_whole_run(
        receive_audio_until(ping, [frames](const std::vector<Bytes>& got) { return !latest_whole_run(got, frames).empty(); }),
        frames);
  }

  static std::size_t data_datagrams(const std::vector<Bytes>& got) {
    return static_cast<std::size_t>(
        std::count_if(got.begin(), got.end(), [](const Bytes& d) { return d.size() > 1 && d[1] == 97; }));
  }

  static constexpr std::chrono::seconds kStreamGuard{60};

  // The runtime has ended (after a Stop); the bound only guards against a hang.
  bool wait_finished() {
    const auto deadline = std::chrono::steady_clock::now() + kStreamGuard;
    while (!finished && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return finished;
  }

  // Through the independent receiver; the frames in sequence order. The key id is a JSON number as
  // the client holds it, signed or not; the receiver does its own 32-bit arithmetic with it.
  json rebuild(const std::vector<Bytes>& datagrams, std::uint32_t packet_ms) {
    return rebuild(datagrams, packet_ms, json(kKeyId));
  }

  json rebuild(const std::vector<Bytes>& datagrams, std::uint32_t packet_ms, const json& key_id) {
    json input = {{"key", hex(kKey)}, {"key_id", key_id}, {"packet_ms", packet_ms}, {"datagrams", json::array()}};
    for (const auto& d : datagrams) input["datagrams"].push_back(hex(d));
    qbtest::TempDir dir;
    const auto in = dir / "in.json";
    const auto out = dir / "out.json";
    std::ofstream(in) << input.dump();
    const std::string command =
        std::string("/usr/bin/python3 ") + QB_MEDIA_RECEIVER_PY + " audio " + in.string() + " " + out.string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream f(out);
    return f ? json::parse(f) : json{};
  }
};

// The running session's audio handle, once the session has one (the bound only guards against a hang).
std::shared_ptr<AudioControl> wait_handle(sim::SimPc& pc) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(pc.mutex);
      if (pc.session_audio) return pc.session_audio;
    }
    std::this_thread::sleep_for(5ms);
  }
  return nullptr;
}

struct DecodedAudio {
  std::vector<float> pcm;
  int channels = 0;
};

DecodedAudio decode(const json& frames, const Layout& l, std::uint32_t packet_ms, std::size_t skip) {
  int err = 0;
  OpusMSDecoder* dec = opus_multistream_decoder_create(48000, l.channels, l.streams, l.coupled, l.mapping.data(), &err);
  EXPECT_EQ(err, OPUS_OK);
  DecodedAudio out;
  out.channels = l.channels;
  std::vector<float> buf(static_cast<std::size_t>(l.channels) * 960);
  std::size_t i = 0;
  for (const auto& f : frames) {
    const Bytes opus = unhex(f["opus"].get<std::string>());
    const int n = opus_multistream_decode_float(dec, opus.data(), static_cast<opus_int32>(opus.size()), buf.data(),
                                                static_cast<int>(packet_ms * 48), 0);
    EXPECT_EQ(n, static_cast<int>(packet_ms * 48));
    if (n > 0 && i++ >= skip) out.pcm.insert(out.pcm.end(), buf.begin(), buf.begin() + n * l.channels);
  }
  opus_multistream_decoder_destroy(dec);
  return out;
}

// Drops two data datagrams of every fifth block, within what its two parity datagrams can rebuild.
std::vector<Bytes> lose_some(const std::vector<Bytes>& in, std::size_t& dropped) {
  // Only blocks the capture holds whole can be rebuilt: all four data and both parity datagrams
  // present, and not the last block, whose parity may have come after the capture ended.
  std::map<std::uint16_t, int> data_of_block;
  std::map<std::uint16_t, int> parity_of_block;
  std::optional<std::uint16_t> last_block;
  for (const auto& d : in) {
    if (d[1] == 127) ++parity_of_block[parity_block_of(d)];
    if (d[1] != 97) continue;
    ++data_of_block[static_cast<std::uint16_t>(seq_of(d) / 4)];
    last_block = static_cast<std::uint16_t>(seq_of(d) / 4);
  }
  std::vector<Bytes> out;
  for (const auto& d : in) {
    const std::uint16_t seq = seq_of(d);
    const auto block = static_cast<std::uint16_t>(seq / 4);
    const bool whole = data_of_block[block] == 4 && parity_of_block[block] == 2 && block != last_block;
    if (d[1] == 97 && whole && block % 5 == 2 && (seq % 4 == 1 || seq % 4 == 2)) {
      ++dropped;
      continue;
    }
    out.push_back(d);
  }
  return out;
}

void expect_contiguous(const json& frames) {
  ASSERT_FALSE(frames.empty());
  std::uint16_t want = static_cast<std::uint16_t>(frames.front()["seq"].get<int>());
  for (const auto& f : frames) {
    EXPECT_EQ(f["seq"].get<int>(), want);
    ++want;
  }
}

TEST_F(SessionAudioFixture, seven_one_reaches_the_client_with_each_tone_where_the_layout_puts_it) {
  start();
  const std::string ping = negotiate(8, 5, false);
  const auto datagrams = receive_audio_frames(ping, 300);
  ASSERT_GT(datagrams.size(), 150u);
  std::size_t dropped = 0;
  const json out = rebuild(lose_some(datagrams, dropped), 5);
  EXPECT_GT(dropped, 10u);
  EXPECT_EQ(out["rebuilt"].get<std::size_t>(), dropped);
  expect_contiguous(out["frames"]);
  // Constant bitrate: 384000 bit/s at 5 ms is 240 bytes per packet.
  EXPECT_EQ(unhex(out["frames"][10]["opus"].get<std::string>()).size(), 240u);
  const Layout l = layout_from_describe(describe, 8);
  ASSERT_EQ(l.streams, 5);
  ASSERT_EQ(l.coupled, 3);
  const DecodedAudio a = decode(out["frames"], l, 5, 20);
  ASSERT_GT(a.pcm.size(), 8u * 48000 / 2);
  // Output channel k decodes encoder channel mapping[k]; the host encodes its channel j from speaker j,
  // which plays 300 + 200 j Hz at a quarter of full scale.
  for (int k = 0; k < 8; ++k) {
    const int host_channel = l.mapping[k];
    for (int j = 0; j < 8; ++j) {
      const double level = goertzel(a.pcm, 8, k, 300.0 + 200.0 * j);
      if (j == host_channel) {
        EXPECT_NEAR(level, 0.25, 0.05) << "output " << k << " tone " << j;
      } else {
        EXPECT_LT(level, 0.08) << "output " << k << " tone " << j;  // joint coding of a pair leaks a little
      }
    }
  }
  EXPECT_TRUE(logged("sonido: se captura «Altavoces 7.1 (la de por omisión)» · 8 canal(es) · trama 5 ms"));
}

// Clients write the key id of /launch as a signed 32-bit decimal; read any other way, every audio packet
// fails to decrypt on the client. The launch goes through the /launch route from its query text.
struct KeyIdLaunch : SessionAudioFixture, ::testing::WithParamInterface<const char*> {};

TEST_P(KeyIdLaunch, gives_audio_that_the_client_decrypts_and_decodes) {
  qbtest::NvhttpHost nv;
  nv.pair("client-1", qbtest::test_identity(1));
  start();
  const std::string target = std::string("/launch?uniqueid=0123456789ABCDEF&appid=1&mode=1280x720x60&rikey=") +
                             hex(kKey) + "&rikeyid=" + GetParam() + "&localAudioPlayMode=1&surroundAudioInfo=196610";
  ASSERT_EQ(qbtest::status_of(nv.route(qbtest::cert_of(qbtest::test_identity(1)), target, "127.0.0.1")), 200);
  auto sent = nv.host_commands->try_receive();
  ASSERT_TRUE(sent);
  const LaunchRequest r = std::get<host_command::Launch>(*sent).request;
  ASSERT_EQ(r.paired_id, "client-1");
  const std::string ping = negotiate(r, 2, 5, false);
  const auto datagrams = receive_audio_frames(ping, 160);
  // The receiver is given the key id as the client wrote it.
  const json out = rebuild(datagrams, 5, json(std::stoll(GetParam())));
  ASSERT_GT(out["frames"].size(), 50u);
  expect_contiguous(out["frames"]);
  const DecodedAudio a = decode(out["frames"], layout_from_describe(describe, 2), 5, 20);
  // Stereo from the 7.1 output: front left's 300 Hz on the left, front right's 500 Hz on the right.
  EXPECT_GT(goertzel(a.pcm, 2, 0, 300.0), 0.1);
  EXPECT_GT(goertzel(a.pcm, 2, 1, 500.0), 0.1);
}

INSTANTIATE_TEST_SUITE_P(SignedUnsignedAndBoundaries, KeyIdLaunch,
                         ::testing::Values("-1639002488", "1639002488", "-2147483648", "4294967295"));

TEST_F(SessionAudioFixture, five_one_from_a_71_output_is_the_hosts_own_mix) {
  start();
  const std::string ping = negotiate(6, 10, true);
  const auto datagrams = receive_audio_frames(ping, 150);
  std::size_t dropped = 0;
  const json out = rebuild(lose_some(datagrams, dropped), 10);
  EXPECT_EQ(out["rebuilt"].get<std::size_t>(), dropped);
  expect_contiguous(out["frames"]);
  // High quality 5.1: 1536000 bit/s at 10 ms is 1920 bytes per packet.
  EXPECT_EQ(unhex(out["frames"][10]["opus"].get<std::string>()).size(), 1920u);
  const Layout l = layout_from_describe(describe, 6);
  ASSERT_EQ(l.streams, 4);
  const DecodedAudio a = decode(out["frames"], l, 10, 10);
  // The host's 5.1 channels: FL, FR, FC, LFE at 1.0; back = back + side of the 7.1 output at 1/√2.
  const std::vector<std::vector<std::pair<int, double>>> tones = {
      {{0, 1.0}}, {{1, 1.0}}, {{2, 1.0}}, {{3, 1.0}}, {{4, 0.7071}, {6, 0.7071}}, {{5, 0.7071}, {7, 0.7071}}};
  for (int k = 0; k < 6; ++k) {
    for (const auto& [speaker, coefficient] : tones[l.mapping[k]]) {
      EXPECT_NEAR(goertzel(a.pcm, 6, k, 300.0 + 200.0 * speaker), 0.25 * coefficient, 0.04) << "output " << k;
    }
  }
  EXPECT_TRUE(logged("· 7.1 → 5.1 (mezcla propia)"));
}

TEST_F(SessionAudioFixture, stereo_with_capture_off_is_a_steady_stream_of_silence) {
  pc.cfg.stream_audio = false;
  start();
  const std::string ping = negotiate(2, 20, false);
  const auto began = std::chrono::steady_clock::now();
  const auto datagrams = receive_audio_frames(ping, 40);
  const auto took = std::chrono::steady_clock::now() - began;
  const json out = rebuild(datagrams, 20);
  expect_contiguous(out["frames"]);
  const std::size_t n = out["frames"].size();
  EXPECT_GE(n, 30u);
  // Steady: the silence comes at the pace of the audio it stands for, never faster (a loaded machine
  // can only make it come later).
  EXPECT_LE(std::chrono::milliseconds(20) * (static_cast<int>(data_datagrams(datagrams)) - 10), took);
  const DecodedAudio a = decode(out["frames"], layout_from_describe(describe, 2), 20, 0);
  double energy = 0;
  for (float v : a.pcm) energy += v * v;
  EXPECT_LT(energy, 1e-6);
  // The timestamps count milliseconds of audio.
  EXPECT_EQ(out["frames"][1]["ts"].get<std::uint32_t>() - out["frames"][0]["ts"].get<std::uint32_t>(), 20u);
}

TEST_F(SessionAudioFixture, a_test_tone_replaces_the_sound_on_one_speaker) {
  start();
  const std::string ping = negotiate(2, 5, false);
  const auto handle = wait_handle(pc);
  ASSERT_TRUE(handle);
  // The tone is asked for once the stream runs, and the stream is kept until some time after it ended.
  bool asked = false;
  std::optional<std::size_t> frames_at_tone_end;
  const auto datagrams = receive_audio_until(ping, [&](const std::vector<Bytes>& got) {
    const std::size_t frames = data_datagrams(got);
    if (!asked && frames >= 60) {
      asked = true;
      request_stream_test_tone(*handle, 2, 900);
    }
    if (asked && !frames_at_tone_end && handle->tone_frames_left.load() == 0) frames_at_tone_end = frames;
    return frames_at_tone_end && frames >= *frames_at_tone_end + 60;
  });
  const json out = rebuild(datagrams, 5);
  const DecodedAudio a = decode(out["frames"], layout_from_describe(describe, 2), 5, 0);
  // Find the tone's frames: 180 of 5 ms, a 660 Hz sine on the right channel alone.
  std::size_t tone_frames = 0;
  for (std::size_t at = 0; at + 240 * 2 <= a.pcm.size(); at += 240 * 2) {
    std::vector<float> one(a.pcm.begin() + static_cast<std::ptrdiff_t>(at), a.pcm.begin() + static_cast<std::ptrdiff_t>(at + 480));
    if (goertzel(one, 2, 1, 660) > 0.15 && goertzel(one, 2, 0, 300) < 0.02) ++tone_frames;
  }
  EXPECT_NEAR(static_cast<double>(tone_frames), 180.0 - 2 * 18, 12.0);  // the full-level middle part
  EXPECT_EQ(handle->tone_frames_left.load(), 0u);
  EXPECT_EQ(handle->tone_channel.load(), 0u);
}


TEST_F(SessionAudioFixture, a_lost_output_pauses_the_stream_and_its_numbering_runs_on_after_it) {
  start();
  const std::string ping = negotiate(2, 5, false);
  const auto handle = wait_handle(pc);
  ASSERT_TRUE(handle);
  const auto output = [&](auto&& look) {
    std::lock_guard lock(sound.mutex);
    return look(*sound.find("{71}"));
  };
  // The output goes away once the stream runs, and comes back after the audio thread has tried to open
  // it again three times; the stream is kept until 100 more frames came after that.
  enum class Step { Streaming, Lost, Back } step = Step::Streaming;
  std::optional<std::uint64_t> sent_at_first_refusal, sent_at_third_refusal;
  std::size_t frames_at_return = 0;
  const auto datagrams = receive_audio_until(ping, [&](const std::vector<Bytes>& got) {
    const std::size_t frames = data_datagrams(got);
    if (step == Step::Streaming && frames >= 100) {
      output([](audio::sim::SimEndpoint& e) { e.lost = true; });
      step = Step::Lost;
    }
    if (step == Step::Lost) {
      const std::uint32_t refused = output([](audio::sim::SimEndpoint& e) { return e.refused_opens; });
      if (refused >= 1 && !sent_at_first_refusal) sent_at_first_refusal = handle->counters[0].load();
      if (refused >= 3) {
        sent_at_third_refusal = handle->counters[0].load();
        output([](audio::sim::SimEndpoint& e) { e.lost = false; });
        step = Step::Back;
        frames_at_return = frames;
      }
    }
    return step == Step::Back && frames >= frames_at_return + 100;
  });
  const json out = rebuild(datagrams, 5);
  expect_contiguous(out["frames"]);
  // Nothing was sent while the output was gone.
  ASSERT_TRUE(sent_at_first_refusal && sent_at_third_refusal);
  EXPECT_EQ(*sent_at_third_refusal, *sent_at_first_refusal);
  EXPECT_GE(output([](audio::sim::SimEndpoint& e) { return e.streams_opened; }), 2u);
}

TEST_F(SessionAudioFixture, a_virtual_sink_is_captured_at_full_volume_and_given_its_volume_back) {
  {
    std::lock_guard lock(sound.mutex);
    auto& e = sound.endpoints.front();
    e.name = "CABLE Input (VB-Audio Virtual Cable)";
    e.scalar = 0.4f;
    e.level_db = -8.0f;
  }
  start();
  const std::string ping = negotiate(2, 5, false);
  receive_audio_until(ping, [&](const std::vector<Bytes>& got) {
    return data_datagrams(got) >= 20 && logged("es un sink virtual: se captura a volumen completo (estaba al 40 %)");
  });
  EXPECT_TRUE(logged("es un sink virtual: se captura a volumen completo (estaba al 40 %)"));
  {
    std::lock_guard lock(sound.mutex);
    EXPECT_EQ(sound.find("{71}")->scalar, 1.0f);
  }
  commands.send(host_command::Stop{});
  ASSERT_TRUE(wait_finished());
  std::lock_guard lock(sound.mutex);
  EXPECT_FLOAT_EQ(sound.find("{71}")->scalar, 0.4f);
  EXPECT_EQ(sound.find("{71}")->streams_open, 0u);
}

TEST_F(SessionAudioFixture, a_low_windows_volume_is_compensated_with_a_warning) {
  {
    std::lock_guard lock(sound.mutex);
    sound.endpoints.front().level_db = -20.0f;
  }
  start();
  const std::string ping = negotiate(2, 5, false);
  const auto datagrams = receive_audio_frames(ping, 160);
  EXPECT_TRUE(logged("sonido: OJO — «Altavoces 7.1 (la de por omisión)» tiene el volumen de Windows muy bajo (-20 dB)"));
  EXPECT_TRUE(logged("Se compensa ×10"));
  const json out = rebuild(datagrams, 5);
  const DecodedAudio a = decode(out["frames"], layout_from_describe(describe, 2), 5, 20);
  EXPECT_NEAR(goertzel(a.pcm, 2, 0, 300), 0.25, 0.05);  // back at the game's own level
}

TEST_F(SessionAudioFixture, a_capture_failure_ends_the_stream_with_one_error) {
  start();
  const std::string ping = negotiate(2, 5, false);
  const auto handle = wait_handle(pc);
  ASSERT_TRUE(handle);
  receive_audio_frames(ping, 40);
  {
    std::lock_guard lock(sound.mutex);
    sound.find("{71}")->read_failure = static_cast<std::int32_t>(0x80004005u);
  }
  const auto error = wait_for<session_event::Error>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->key, "audio.error.system");
  EXPECT_EQ(error->detail, "audio.error.system (0x80004005)");
  EXPECT_TRUE(handle->failed);
}

TEST_F(SessionAudioFixture, more_than_40_ms_at_once_drops_the_oldest_samples_and_counts_them) {
  {
    std::lock_guard lock(sound.mutex);
    sound.endpoints.front().packet_frames = {2400};  // 50 ms per delivery
  }
  start();
  const std::string ping = negotiate(8, 5, false);
  const auto handle = wait_handle(pc);
  ASSERT_TRUE(handle);
  receive_audio_until(ping, [&](const std::vector<Bytes>& got) { return data_datagrams(got) >= 60 && handle->counters[3] > 0; });
  const std::uint64_t dropped = handle->counters[3];
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(dropped % (480u * 8), 0u);  // 10 ms of eight channels from each 50 ms delivery
}

// Surround for a client while the PC's output is stereo: the sink is mounted in 7.1 and made the
// default through the policy object, the record file is written, and all of it is undone at the end.
TEST_F(SessionAudioFixture, surround_moves_the_sound_to_a_virtual_sink_and_gives_the_output_back) {
  {
    std::lock_guard lock(sound.mutex);
    sound.reset();
    sound.endpoints.push_back(audio::sim::tone_endpoint("{st}", "Altavoces", 2));
    sound.endpoints.push_back(audio::sim::tone_endpoint("{sink}", "Steam Streaming Speakers", 2));
    sound.defaults[audio::Direction::Render] = "{st}";
  }
  std::filesystem::remove(pc.cfg.paired_path.parent_path() / "audio-default.txt");
  start();
  const std::string ping = negotiate(8, 5, false);
  receive_audio_until(ping, [&](const std::vector<Bytes>& got) {
    return data_datagrams(got) >= 20 && logged("sonido: se captura «Steam Streaming Speakers» · 8 canal(es)");
  });
  EXPECT_TRUE(logged("audio: «Steam Streaming Speakers» montado en 8 canales (48 kHz) para esta sesión"));
  EXPECT_TRUE(logged("sonido: se captura «Steam Streaming Speakers» · 8 canal(es)"));
  {
    std::lock_guard lock(sound.mutex);
    EXPECT_EQ(sound.defaults[audio::Direction::Render], "{sink}");
    EXPECT_EQ(sound.find("{sink}")->channels, 8u);
  }
  const auto record = audio::read_audio_default_record(pc.cfg.paired_path.parent_path() / "audio-default.txt");
  EXPECT_EQ(record, (audio::AudioDefaultRecord{"{sink}", "{st}"}));
  commands.send(host_command::Stop{});
  ASSERT_TRUE(wait_finished());
  std::lock_guard lock(sound.mutex);
  EXPECT_EQ(sound.defaults[audio::Direction::Render], "{st}");
  EXPECT_FALSE(std::filesystem::exists(pc.cfg.paired_path.parent_path() / "audio-default.txt"));
}

TEST_F(SessionAudioFixture, without_the_policy_object_nothing_is_switched_and_the_failure_is_reported) {
  {
    std::lock_guard lock(sound.mutex);
    sound.reset();
    sound.endpoints.push_back(audio::sim::tone_endpoint("{st}", "Altavoces", 2));
    sound.endpoints.push_back(audio::sim::tone_endpoint("{sink}", "Steam Streaming Speakers", 2));
    sound.defaults[audio::Direction::Render] = "{st}";
    sound.policy_config_present = false;
  }
  start();
  negotiate(8, 5, false);
  const auto error = wait_for<session_event::Error>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->key, "audio.error.system");
  EXPECT_EQ(error->detail, "virtual sink: audio.error.system (0x80040154)");
  EXPECT_TRUE(logged("audio: OJO — no se pudo montar «Steam Streaming Speakers» en 8 canales (audio.error.system (0x80040154))"));
  std::lock_guard lock(sound.mutex);
  EXPECT_EQ(sound.defaults[audio::Direction::Render], "{st}");
  EXPECT_TRUE(sound.default_switches.empty());
}

TEST(AudioStreamSettings, channel_duration_and_bitrate_tables) {
  const std::pair<std::uint32_t, std::uint32_t> channels[] = {{0, 2}, {1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 2},
                                                              {6, 6}, {7, 2}, {8, 8}, {9, 2}};
  for (auto [in, want] : channels) EXPECT_EQ(audio_stream_channels(in), want) << in;
  const std::pair<std::uint32_t, std::uint32_t> durations[] = {{5, 5}, {10, 10}, {20, 20}, {0, 5}, {15, 5}, {40, 5}};
  for (auto [in, want] : durations) EXPECT_EQ(audio_stream_packet_ms(in), want) << in;
  EXPECT_EQ(audio_stream_bitrate(2, false), 96000u);
  EXPECT_EQ(audio_stream_bitrate(1, false), 96000u);
  EXPECT_EQ(audio_stream_bitrate(2, true), 512000u);
  EXPECT_EQ(audio_stream_bitrate(6, false), 288000u);
  EXPECT_EQ(audio_stream_bitrate(8, true), 2048000u);
}

TEST(AudioStreamTone, fades_counts_down_and_ignores_a_channel_the_stream_lacks) {
  AudioControl h;
  h.packet_ms = 10;
  request_stream_test_tone(h, 3, 900);  // 90 frames at 10 ms
  std::vector<std::int16_t> frame(480 * 2, 1000);
  float phase = 0;
  apply_stream_test_tone(h, frame, 2, phase);
  EXPECT_EQ(h.tone_frames_left.load(), 90u);  // channel 3 of a stereo stream: untouched, not counted
  EXPECT_EQ(frame[0], 1000);
  request_stream_test_tone(h, 1, 100);  // held to 120 ms: 12 frames, faded over one
  EXPECT_EQ(h.tone_frames_total.load(), 12u);
  std::vector<int> peaks;
  for (int f = 0; f < 13; ++f) {
    std::fill(frame.begin(), frame.end(), 1000);
    apply_stream_test_tone(h, frame, 2, phase);
    int peak = 0;
    for (std::size_t i = 0; i < frame.size(); i += 2) peak = std::max(peak, std::abs(static_cast<int>(frame[i])));
    if (f < 12) {
      EXPECT_EQ(frame[1], 0) << f;  // the other channel is muted during the tone
    }
    peaks.push_back(peak);
  }
  EXPECT_EQ(peaks[0], 0);  // fade-in: (total − left) / fade = 0
  EXPECT_NEAR(peaks[5], static_cast<int>(0.22 * 32767), 40);
  EXPECT_EQ(peaks[12], 1000);  // over: the frame is left alone
  EXPECT_EQ(h.tone_channel.load(), 0u);
  // 900 ms at 5 ms packets: 180 frames.
  AudioControl five;
  request_stream_test_tone(five, 1, 900);
  EXPECT_EQ(five.tone_frames_total.load(), 180u);
}

}  // namespace
}  // namespace quorblend::host
