// A GameStream client streams the simulated screen: the session runtime with the real video thread
// (generated screen, CPU compositor, the simulated PC's encoder, packetiser, FEC, sealing, paced
// sender) against an independent client on loopback: RTSP, Debian's libenet on the control port, and
// a Python receiver that rebuilds the datagrams from their parity under random loss, opens them,
// decodes the stream with FFmpeg and reads the frame counter from the pictures.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/hex.hpp"
#include "qbtest/temp_dir.hpp"
#include "stream_host/pc/session_displays.hpp"
#include "stream_host/pc/sim/display_pc.hpp"
#include "stream_host/media/sim_video.hpp"
#include "stream_host_sim/sim_pc.hpp"
#include "support/gamestream_session_driver.hpp"
#include "support/port_loss.hpp"
#include "support/receiver_process.hpp"
#include "support/scripted_encoder.hpp"

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;

using VideoClientProcess = test::ReceiverProcess;

// A steady-clock instant in seconds: the receiver's stamps are on the same monotonic clock.
double seconds_since_boot(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// What the receiver's lines have told so far. Each "LOST first last" is answered at once with an
// invalidation of those frames, as the host answers a client's repair request.
struct ReceiverWatch {
  bool streaming = false;
  std::chrono::steady_clock::time_point streaming_since{};
  std::size_t keys_seen = 0;
  std::uint32_t last_key_frame = 0;
  std::size_t decoded = 0;                // frames decoded, as the receiver's "FRAMES n" lines tell
  bool repair_pending = false;            // a loss was reported and no key frame has come since
  std::vector<std::uint32_t> first_lost;  // the first frame of every loss the receiver reported

  void read(test::SessionDriver& driver, VideoClientProcess& client) {
    for (const auto& line : client.take_lines()) {
      if (line == "STREAMING" && !streaming) {
        streaming = true;
        streaming_since = std::chrono::steady_clock::now();
      }
      if (line.starts_with("LOST ")) {
        std::istringstream in(line.substr(5));
        std::uint32_t first = 0, last = 0;
        in >> first >> last;
        first_lost.push_back(first);
        driver.invalidate_references(first, last);
        repair_pending = true;
      }
      if (line.starts_with("KEY ")) {
        keys_seen++;
        last_key_frame = static_cast<std::uint32_t>(std::stoul(line.substr(4)));
        repair_pending = false;
      }
      if (line.starts_with("FRAMES ")) decoded = std::stoul(line.substr(7));
    }
  }
  bool streaming_for(std::chrono::steady_clock::duration d) const {
    return streaming && std::chrono::steady_clock::now() - streaming_since > d;
  }
};

struct VideoStreamE2e : ::testing::Test {
  platform::ManualSteadyClock clock{std::chrono::seconds(1000)};
  sim::SimPc pc{clock};
  std::shared_ptr<capture::sim::SimScreen> screen = std::make_shared<capture::sim::SimScreen>();

  void SetUp() override {
    // The binary runs in a network namespace of its own, whose loopback starts down.
    if (test::PortLoss::private_namespace()) {
      ASSERT_TRUE(test::PortLoss::bring_up_loopback());
    }
    pc.cfg.media_encryption = true;
    AppEntry desktop;
    desktop.id = 1;
    desktop.title = "Escritorio";
    desktop.session_follows_app = false;
    pc.apps_by_id[1] = desktop;
    pc.permissions["client-1"] = Permissions{};
    pc.names["client-1"] = "Tablet";
  }

  LaunchRequest launch(const test::StreamAsk& ask) { return test::client_launch(pc.apps_by_id[1], ask.width, ask.height, ask.fps); }

  // Launch, RTSP, the audio ping and the control connection: the stream runs once this is true.
  bool open_stream(test::SessionDriver& driver, const test::StreamAsk& ask) {
    driver.launch(launch(ask));
    driver.service(300ms);
    if (!driver.negotiate(ask)) return false;
    driver.service(200ms);
    driver.ping_audio();
    return driver.connect_control();
  }

  // The services of a session that streams the simulated screen, with no audio.
  SessionServices video_only() {
    auto services = pc.services();
    services.media.run_audio_thread = {};
    services.media.run_video_thread = sim_video_thread(screen);
    return services;
  }
  // The same on a 1280×720 screen.
  SessionServices video_only_720p() {
    screen = std::make_shared<capture::sim::SimScreen>(capture::sim::SimScreenSettings{1280, 720, {}});
    return video_only();
  }
  static test::StreamAsk ask_720p() {
    test::StreamAsk ask;
    ask.width = 1280;
    ask.height = 720;
    return ask;
  }

  // Where the receiver writes its result (removed first, with its stop file).
  static std::string result_file(const char* name) {
    const char* dir = std::getenv("QB_TEST_OUTPUT");
    const std::string out = std::string(dir ? dir : "/tmp/qb-video-e2e") + name;
    std::remove(out.c_str());
    std::remove(stop_file(out).c_str());
    return out;
  }
  // The file that tells a receiver started with "--stop-file" to stop and write its result.
  static std::string stop_file(const std::string& out) { return out + ".stop"; }
  static void tell_to_stop(const std::string& out) { std::ofstream(stop_file(out)) << "stop\n"; }

  // The independent receiver's command line for this session's video port, ping payload and key.
  static std::string receiver_command(const test::SessionDriver& driver, const std::string& rest) {
    const std::string& ping = driver.streams.video_ping_payload;
    const std::string ping_hex =
        encode_hex_upper(std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()));
    return "/usr/bin/python3 " QB_VIDEO_CLIENT_PY " --port " + std::to_string(driver.ports.video) + " --ping " +
           ping_hex + " --key " + encode_hex_upper(test::SessionDriver::kKey) + " " + rest;
  }
};

// A device asks for HDR when it launches, on a PC whose monitor has no HDR, and then sets its stream up
// as SDR, or as HDR: the display step says what it could not do and nothing about the stream, and the
// video's HDR line says what the stream set-up made of it, so the log tells one story.
TEST_F(VideoStreamE2e, hdr_asked_at_launch_on_a_monitor_without_it_is_told_once_by_the_video_line) {
  struct Case {
    std::uint32_t dynamic_range;
    const char* video_line;
  };
  const Case cases[] = {
      {0, "HDR: no (SDR) · captura BGRA 8 bits (SDR) "},
      {1, "HDR: SÍ (P010, BT.2020 PQ) · captura BGRA 8 bits (SDR) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dynamic_range);
    qbtest::TempDir dir;
    // The display PC is the process's: the next test finds none, whatever this case ends with.
    struct DisplayPcReset {
      ~DisplayPcReset() { sim::set_display_pc({}); }
    } reset;
    sim::set_display_pc(sim::pc_with_monitors(
        {{"Dell P2419H", sim::sim_mode(1920, 1080, 60), {sim::sim_mode(1920, 1080, 60)}, false}}, false));
    pc.cfg.paired_path = dir.path() / "host" / "paired.json";
    pc.cfg.ten_bit_encoder = true;
    SessionDisplays displays(pc.cfg);
    auto services = video_only();
    services.displays = &displays;
    test::SessionDriver driver(services);
    ASSERT_TRUE(driver.start());
    test::StreamAsk ask;
    ask.codec = 1;  // HEVC, which has 10 bits here
    ask.dynamic_range = c.dynamic_range;
    LaunchRequest request = launch(ask);
    request.hdr_mode = true;
    driver.launch(request);
    ASSERT_TRUE(driver.negotiate(ask));
    auto find = [&](std::string_view start) -> std::optional<std::string> {
      for (const auto& l : driver.logs()) {
        if (l.starts_with(start)) return l;
      }
      return std::nullopt;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(find("HDR: el aparato") && find(c.video_line)) && std::chrono::steady_clock::now() < deadline) {
      driver.service(20ms);
    }
    const auto display = find("HDR: el aparato");
    ASSERT_TRUE(display) << "no display line";
    EXPECT_EQ(*display,
              "HDR: el aparato lo pidió al lanzar, pero en \\\\.\\DISPLAY1 no se puede encender «Usar HDR» (esa "
              "pantalla no admite HDR (Windows no ofrece «Usar HDR» en ella))");
    const auto video = find(c.video_line);
    ASSERT_TRUE(video) << "no video line starting " << c.video_line;
    if (c.dynamic_range == 0) {
      EXPECT_NE(video->find(" · perfil 8 bits · "), std::string::npos) << *video;
      EXPECT_NE(video->find(" · pedido por el aparato no · "), std::string::npos) << *video;
    } else {
      EXPECT_NE(video->find(" · pedido por el aparato sí · "), std::string::npos) << *video;
      EXPECT_NE(video->find("AVISO: el escritorio se captura en SDR y va dentro del contenedor HDR"), std::string::npos)
          << *video;
    }
    driver.stop();
  }
}

TEST_F(VideoStreamE2e, a_client_decodes_99_percent_of_1080p60_frames_in_order_under_5_percent_loss) {
  test::SessionDriver driver(video_only());
  ASSERT_TRUE(driver.start());
  test::StreamAsk ask;
  ask.slices = 4;
  // The client asks for enough parity per block that 5 % random loss rarely costs a whole frame.
  ask.min_fec_packets = 6;
  ASSERT_TRUE(open_stream(driver, ask));

  const std::string out = result_file("-video.json");
  // The receiver runs until the test has seen each step answered and 300 frames decoded (the last one or
  // two may still sit in the decoder when it stops); 120 s only bound a host that hangs. The steps follow
  // the frames the client decoded, so a loaded machine only makes the run longer.
  VideoClientProcess client(
      receiver_command(driver, "--seconds 120 --stop-file " + stop_file(out) + " --loss 0.05 --seed 7 --out " + out));
  ASSERT_TRUE(client.started());
  // Serve the control channel, answer the client's repair requests, and once the stream runs ask for a
  // key frame on our own.
  const auto limit = std::chrono::steady_clock::now() + 180s;
  bool keyframe_asked = false, invalidation_sent = false, tuned = false, stop_told = false;
  std::size_t keys_before_request = 0, keys_before_invalidation = 0, keys_at_invalidation_plus = 0;
  std::size_t decoded_at_invalidation = 0;
  ReceiverWatch watch;
  while (!client.done() && std::chrono::steady_clock::now() < limit) {
    driver.service(5ms);
    watch.read(driver, client);
    if (!tuned && watch.decoded >= 20) {
      // The device asks for another preset mid-stream: the encoder is rebuilt in place.
      tuned = true;
      EncoderTuning t;
      t.preset = 2;
      driver.tune(t);
    }
    if (!keyframe_asked && watch.decoded >= 40) {
      keyframe_asked = true;
      keys_before_request = watch.keys_seen;
      driver.request_keyframe();
    }
    if (keyframe_asked && !invalidation_sent && watch.keys_seen > keys_before_request) {
      // Frames a couple after the last key frame count as lost: the host must repair with a key frame.
      invalidation_sent = true;
      keys_before_invalidation = watch.keys_seen;
      decoded_at_invalidation = watch.decoded;
      driver.invalidate_references(watch.last_key_frame + 1, watch.last_key_frame + 2);
    }
    if (invalidation_sent && !stop_told && watch.keys_seen > keys_before_invalidation && !watch.repair_pending &&
        watch.decoded >= std::max<std::size_t>(300, decoded_at_invalidation + 20)) {
      stop_told = true;
      tell_to_stop(out);
    }
  }
  keys_at_invalidation_plus = watch.keys_seen;
  ASSERT_TRUE(client.done()) << "the receiver did not finish";
  ASSERT_TRUE(watch.streaming);
  std::ifstream in(out);
  ASSERT_TRUE(in.good()) << "no result from the receiver";
  const auto r = nlohmann::json::parse(in);
  ASSERT_FALSE(r.contains("error")) << r.dump();
  const double sent = r["frames_sent"].get<double>();
  const double read = r["counters_read"].get<double>();
  // The rate the host holds depends on the machine (the simulated encoder is software); what the
  // client must see is every frame the host sent, decoded and in order.
  EXPECT_GE(sent, 60) << r.dump();  // a stream ran, on a sanitizer build under load too
  std::printf("video end to end: %.0f frames, %.0f decoded with their counter, %d datagrams dropped\n", sent, read,
              r["dropped"].get<int>());
  EXPECT_GE(read / sent, 0.99) << r.dump();
  EXPECT_TRUE(r["in_order"].get<bool>()) << r.dump();
  EXPECT_GT(r["dropped"].get<int>(), 0);
  // The key-frame request was answered with a key frame.
  EXPECT_GT(keys_before_invalidation, keys_before_request) << r.dump();
  EXPECT_GT(keys_at_invalidation_plus, keys_before_invalidation) << r.dump();
  // Every invalidation the client sent was answered by a key frame.
  for (const auto& repair : r["repairs"]) EXPECT_TRUE(repair.contains("answered_by")) << r.dump();
  driver.stop();
  const auto logs = driver.logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) { return l.starts_with("vídeo acordado: H.264 1920×1080@60"); }));
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
    return l.find("codificador rehecho para el cambio: preset P2 · pasadas 1") != std::string::npos;
  }));
}

// AV1 under loss: the simulated PC's encoder gives each frame out of its own call, answers every repair the
// client asks for with a key frame (AV1 has no reference invalidation here), and libdav1d in the client
// decodes every frame it is given, in order. 720p30 keeps the software encoder in time on a loaded machine.
TEST_F(VideoStreamE2e, an_av1_client_decodes_every_frame_in_order_and_each_repair_is_a_key_frame_under_loss) {
  test::SessionDriver driver(video_only());
  ASSERT_TRUE(driver.start());
  test::StreamAsk ask;
  ask.codec = 2;
  ask.width = 1280;
  ask.height = 720;
  ask.fps = 30;
  ask.min_fec_packets = 6;
  ASSERT_TRUE(open_stream(driver, ask));

  const std::string out = result_file("-video-av1.json");
  VideoClientProcess client(receiver_command(driver, "--codec av1 --capture-size 1920x1080 --seconds 10 --loss 0.05 --seed 11 --out " + out));
  ASSERT_TRUE(client.started());
  const auto limit = std::chrono::steady_clock::now() + 60s;
  bool invalidation_sent = false;
  std::size_t keys_before_invalidation = 0;
  ReceiverWatch watch;
  while (!client.done() && std::chrono::steady_clock::now() < limit) {
    driver.service(5ms);
    watch.read(driver, client);
    if (!invalidation_sent && watch.streaming_for(4s)) {
      invalidation_sent = true;
      keys_before_invalidation = watch.keys_seen;
      driver.invalidate_references(watch.last_key_frame + 1, watch.last_key_frame + 2);
    }
  }
  ASSERT_TRUE(client.done()) << "the receiver did not finish";
  ASSERT_TRUE(watch.streaming);
  std::ifstream in(out);
  ASSERT_TRUE(in.good()) << "no result from the receiver";
  const auto r = nlohmann::json::parse(in);
  ASSERT_FALSE(r.contains("error")) << r.dump();
  const double sent = r["frames_sent"].get<double>();
  const double read = r["counters_read"].get<double>();
  std::printf("AV1 end to end: %.0f frames in 10 s, %.0f decoded with their counter, %d datagrams dropped\n", sent, read,
              r["dropped"].get<int>());
  EXPECT_GE(sent, 30) << r.dump();  // a stream ran, however loaded the machine
  // No frame refused by the decoder, and every picture it gave carries its counter. The last frames of the
  // run may still be queued in the receiver when it stops, so the share of frames is not the 99 % above.
  EXPECT_EQ(r["undecodable"].get<int>(), 0) << r.dump();
  EXPECT_EQ(r["counters_read"].get<int>(), r["decoded"].get<int>()) << r.dump();
  EXPECT_GE(read / sent, 0.9) << r.dump();
  EXPECT_TRUE(r["in_order"].get<bool>()) << r.dump();
  EXPECT_GT(r["dropped"].get<int>(), 0);
  EXPECT_GT(watch.keys_seen, keys_before_invalidation) << r.dump();
  for (const auto& repair : r["repairs"]) EXPECT_TRUE(repair.contains("answered_by")) << r.dump();
  driver.stop();
  const auto logs = driver.logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) { return l.starts_with("vídeo acordado: AV1 1280×720@30"); }));
}

// The encoder the host opened first stops delivering two seconds into the stream: the host moves the
// stream to the next encoder of its order, and the client goes on decoding every frame in order.
TEST_F(VideoStreamE2e, a_stuck_encoder_gives_way_to_the_next_and_the_client_keeps_decoding) {
  test::ScriptedBackend card(test::EncoderScript{test::EncoderScript::Breakdown::Stalls, 60,
                                                 encode::BackendKind::MfHardware, "Media Foundation de la tarjeta (de prueba)"});
  test::SessionDriver driver(video_only_720p());
  ASSERT_TRUE(driver.start());
  test::StreamAsk ask = ask_720p();
  ask.min_fec_packets = 6;
  ASSERT_TRUE(open_stream(driver, ask));

  const std::string out = result_file("-fallback-video.json");
  // The receiver runs until the stream has gone on for a while from the next encoder's first key frame.
  VideoClientProcess client(
      receiver_command(driver, "--seconds 120 --stop-file " + stop_file(out) + " --loss 0.02 --seed 3 --out " + out));
  ASSERT_TRUE(client.started());
  const auto limit = std::chrono::steady_clock::now() + 180s;
  ReceiverWatch watch;
  std::optional<std::size_t> decoded_at_switch;
  bool stop_told = false;
  while (!client.done() && std::chrono::steady_clock::now() < limit) {
    driver.service(5ms);
    watch.read(driver, client);
    if (!decoded_at_switch && watch.last_key_frame > 60) decoded_at_switch = watch.decoded;
    if (!stop_told && decoded_at_switch && watch.decoded >= *decoded_at_switch + 40 && !watch.repair_pending) {
      stop_told = true;
      tell_to_stop(out);
    }
  }
  ASSERT_TRUE(client.done()) << "the receiver did not finish";
  driver.stop();
  const auto logs = driver.logs();
  const auto fell = std::find_if(logs.begin(), logs.end(), [](const std::string& l) {
    return l.starts_with("vídeo: codificador Media Foundation (tarjeta) falló (no entrega fotogramas desde hace ");
  });
  ASSERT_NE(fell, logs.end());
  EXPECT_NE(fell->find(") → Media Foundation: libx264 del PC simulado (por software)"), std::string::npos) << *fell;
  std::ifstream in(out);
  ASSERT_TRUE(in.good()) << "no result from the receiver";
  const auto r = nlohmann::json::parse(in);
  ASSERT_FALSE(r.contains("error")) << r.dump();
  const double sent = r["frames_sent"].get<double>();
  const double read = r["counters_read"].get<double>();
  // The scripted encoder delivered 60 frames; the next one starts with a key frame, and the client
  // decodes on from it.
  std::uint32_t switch_key = 0;
  for (const auto& k : r["keyframes"]) {
    if (k.get<std::uint32_t>() > 60) {
      switch_key = k.get<std::uint32_t>();
      break;
    }
  }
  EXPECT_GT(switch_key, 0u) << r.dump();
  EXPECT_GE(r["highest_frame"].get<std::uint32_t>(), switch_key + 30) << r.dump();
  EXPECT_GE(read / sent, 0.99) << r.dump();
  EXPECT_TRUE(r["in_order"].get<bool>()) << r.dump();
}
// The encoder throws on its third frame. The session ends with the stream's system error (the page gets
// the reason, the client the termination code), and the host goes on: the client's next session streams.
TEST_F(VideoStreamE2e, an_encoder_that_throws_mid_stream_ends_the_session_with_an_error_and_the_host_streams_on) {
  std::optional<test::ScriptedBackend> card;
  card.emplace(test::EncoderScript{test::EncoderScript::Breakdown::Throws, 2, encode::BackendKind::MfHardware,
                                   "Media Foundation de la tarjeta (de prueba)"});
  test::SessionDriver driver(video_only_720p());
  ASSERT_TRUE(driver.start());
  const test::StreamAsk ask = ask_720p();
  ASSERT_TRUE(open_stream(driver, ask));
  const auto termination = [&]() -> std::optional<std::uint32_t> {
    for (const auto& m : driver.host_messages) {
      if (m.size() == 8 && wire::le16(m, 0) == control_type::kTermination) return wire::be32(m, 4);
    }
    return std::nullopt;
  };
  const auto ended = [&] {
    return std::any_of(driver.seen.begin(), driver.seen.end(),
                       [](const SessionEvent& e) { return std::holds_alternative<session_event::SessionEnded>(e); });
  };
  {
    const std::string out = result_file("-throw-video.json");
    VideoClientProcess client(receiver_command(driver, "--seconds 4 --loss 0 --out " + out));
    ASSERT_TRUE(client.started());
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!(termination() && ended()) && std::chrono::steady_clock::now() < limit) {
      driver.service(5ms);
      (void)client.take_lines();
    }
    const auto until_done = std::chrono::steady_clock::now() + 20s;
    while (!client.done() && std::chrono::steady_clock::now() < until_done) driver.service(5ms);
  }
  EXPECT_EQ(termination(), std::optional<std::uint32_t>(0x800E9403u));
  const auto error = std::find_if(driver.seen.begin(), driver.seen.end(),
                                  [](const SessionEvent& e) { return std::holds_alternative<session_event::Error>(e); });
  ASSERT_NE(error, driver.seen.end());
  EXPECT_EQ(std::get<session_event::Error>(*error).key, "capture.error.system");
  EXPECT_EQ(std::get<session_event::Error>(*error).detail, "panic: el controlador lanzó una excepción");
  const auto end = std::find_if(driver.seen.begin(), driver.seen.end(),
                                [](const SessionEvent& e) { return std::holds_alternative<session_event::SessionEnded>(e); });
  ASSERT_NE(end, driver.seen.end());
  EXPECT_EQ(std::get<session_event::SessionEnded>(*end).reason, SessionEndReason::PipelineFailed);
  EXPECT_EQ(card->record().delivered.size(), 2u);

  // The card's encoder is mended; the client launches again and decodes its frames.
  card.reset();
  driver.host_messages.clear();
  ASSERT_TRUE(open_stream(driver, ask));
  const std::string out = result_file("-after-throw-video.json");
  VideoClientProcess client(receiver_command(driver, "--seconds 3 --loss 0 --out " + out));
  ASSERT_TRUE(client.started());
  const auto limit = std::chrono::steady_clock::now() + 40s;
  while (!client.done() && std::chrono::steady_clock::now() < limit) driver.service(5ms);
  ASSERT_TRUE(client.done()) << "the receiver did not finish";
  driver.stop();
  std::ifstream in(out);
  ASSERT_TRUE(in.good()) << "no result from the receiver";
  const auto r = nlohmann::json::parse(in);
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_GE(r["frames_sent"].get<double>(), 20) << r.dump();
  EXPECT_TRUE(r["in_order"].get<bool>()) << r.dump();
}

// The client names lost frames by the index their datagrams carry. The host's encoder answers busy now
// and then and can invalidate references: every frame the client sees went through the encoder under
// the index it carries, and the client's loss report reaches the encoder with that index.
TEST_F(VideoStreamE2e, a_loss_report_reaches_the_encoder_under_the_index_the_client_saw_despite_busy_answers) {
  test::EncoderScript script{test::EncoderScript::Breakdown::Never, 0, encode::BackendKind::MfHardware,
                             "Media Foundation de la tarjeta (de prueba)"};
  script.busy_every = 3;
  script.invalidates = true;
  test::ScriptedBackend card(script);
  test::SessionDriver driver(video_only_720p());
  ASSERT_TRUE(driver.start());
  const test::StreamAsk ask = ask_720p();
  ASSERT_TRUE(open_stream(driver, ask));

  const std::string out = result_file("-busy-video.json");
  // A lossy network: frames get lost within the first seconds.
  VideoClientProcess client(receiver_command(driver, "--seconds 8 --loss 0.2 --seed 5 --out " + out));
  ASSERT_TRUE(client.started());
  ReceiverWatch watch;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!client.done() && std::chrono::steady_clock::now() < limit) {
    driver.service(5ms);
    watch.read(driver, client);
  }
  const std::vector<std::uint32_t>& reported = watch.first_lost;
  ASSERT_TRUE(client.done()) << "the receiver did not finish";
  // The report has reached the encoder once the host logs what the invalidation gave.
  const auto until_logged = std::chrono::steady_clock::now() + 10s;
  while (!driver.logged("RFI: invalidadas ") && std::chrono::steady_clock::now() < until_logged) driver.service(5ms);
  driver.stop();
  ASSERT_FALSE(reported.empty()) << "no frame was lost";
  std::ifstream in(out);
  ASSERT_TRUE(in.good()) << "no result from the receiver";
  const auto r = nlohmann::json::parse(in);
  ASSERT_FALSE(r.contains("error")) << r.dump();
  std::set<std::uint64_t> seen;
  for (const auto& [index, block] : r["fec_blocks"].items()) seen.insert(std::stoull(index));
  std::lock_guard lock(card.record().mutex);
  EXPECT_GE(card.calls(), static_cast<int>(card.record().delivered.size()) + 10) << "busy answers came";
  // The encoder was given the frame indices 1, 2, 3 … of the frames it delivered, a busy answer using
  // none up, and the client saw its frames under them.
  const auto& delivered = card.record().delivered;
  ASSERT_FALSE(delivered.empty());
  for (std::size_t i = 0; i < delivered.size(); ++i) ASSERT_EQ(delivered[i], i + 1) << "frame " << i;
  ASSERT_FALSE(seen.empty());
  EXPECT_LE(*seen.rbegin(), delivered.back());
  // A report the host answers with a key frame (one at the stream's start) never reaches the encoder.
  ASSERT_FALSE(card.record().invalidations.empty());
  for (const auto& [first, end] : card.record().invalidations) {
    EXPECT_NE(std::find(reported.begin(), reported.end(), first), reported.end()) << first;
    EXPECT_GE(end, first);
  }
}

// The client moves the mouse and types through the control stream (sealed input packets): the PC's
// pointer follows, and the client finds it moved in the picture it decodes; the key reaches the PC.
TEST_F(VideoStreamE2e, the_pcs_pointer_follows_the_clients_mouse_in_the_decoded_picture_and_keys_reach_the_pc) {
  auto services = pc.services();
  services.media.run_audio_thread = {};
  screen = std::make_shared<capture::sim::SimScreen>(capture::sim::SimScreenSettings{1280, 720, {}});
  {
    std::lock_guard lock(pc.input_sinks.mutex);
    pc.input_sinks.screen = input::VirtualScreen{0, 0, 1280, 720};
  }
  pc.show_pointer_on(screen);
  services.media.run_video_thread = sim_video_thread(screen);
  test::SessionDriver driver(services);
  ASSERT_TRUE(driver.start());
  test::StreamAsk ask;
  ask.width = 1280;
  ask.height = 720;
  ASSERT_TRUE(open_stream(driver, ask));

  const std::string out = result_file("-pointer-video.json");
  VideoClientProcess client(receiver_command(driver, "--seconds 20 --loss 0 --pointer --out " + out));
  ASSERT_TRUE(client.started());
  // Each step moves the mouse once and waits (at most 10 s) for the receiver to see the pointer there.
  struct Step {
    const char* name;
    std::function<void()> move;
    std::int32_t x, y;
  };
  const Step steps[] = {
      {"where the PC's pointer starts", [] {}, 400, 300},
      {"an absolute move to the picture's centre", [&] { driver.move_mouse_to(640, 360, 1280, 720); }, 640, 360},
      {"a relative move right and up", [&] { driver.move_mouse_by(100, -50); }, 740, 310},
      {"an absolute move in a smaller picture of the client's own", [&] { driver.move_mouse_to(80, 45, 320, 180); }, 320, 180},
  };
  bool streaming = false;
  std::pair<std::int32_t, std::int32_t> pointer{-1, -1};
  const auto serve = [&] {
    driver.service(5ms);
    for (const auto& line : client.take_lines()) {
      if (line == "STREAMING") streaming = true;
      if (line.starts_with("POINTER ")) {
        std::istringstream in(line.substr(8));
        in >> pointer.first >> pointer.second;
      }
    }
  };
  const auto until_started = std::chrono::steady_clock::now() + 30s;
  while (!streaming && !client.done() && std::chrono::steady_clock::now() < until_started) serve();
  ASSERT_TRUE(streaming);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.move();
    const auto near = [&] { return std::abs(pointer.first - step.x) <= 3 && std::abs(pointer.second - step.y) <= 3; };
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!near() && !client.done() && std::chrono::steady_clock::now() < until) serve();
    EXPECT_TRUE(near()) << "the pointer seen at " << pointer.first << ", " << pointer.second;
  }
  // A key press and release: the PC's input log has them as scan codes (A is 0x1E).
  driver.press_key(0x41, true);
  driver.press_key(0x41, false);
  const auto key_records = [&] {
    std::vector<input::InputRecord> keys;
    for (const auto& r : pc.input_sinks.all_records()) {
      if (r.type == input::InputRecord::Type::Keyboard) keys.push_back(r);
    }
    return keys;
  };
  const auto until_keys = std::chrono::steady_clock::now() + 10s;
  while (key_records().size() < 2 && std::chrono::steady_clock::now() < until_keys) serve();
  const auto keys = key_records();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].scan, 0x1E);
  EXPECT_EQ(keys[0].flags, input::input_flag::kKeyScanCode);
  EXPECT_EQ(keys[1].flags, input::input_flag::kKeyScanCode | input::input_flag::kKeyUp);
  driver.stop();
}

// The phone changes the bit rate, the frame rate and the repair share mid-stream, each beyond what the
// stream allows: the host applies them within the stream's limits, the client's datagrams carry the
// parity share asked for, and a tuning change whose encoder cannot be rebuilt leaves the stream running.
TEST_F(VideoStreamE2e, the_phones_quality_requests_apply_mid_stream_within_the_streams_limits) {
  // A card encoder that takes frame-rate changes and cannot be opened a second time.
  test::EncoderScript script{test::EncoderScript::Breakdown::Never, 0, encode::BackendKind::MfHardware,
                             "Media Foundation de la tarjeta (de prueba)"};
  script.takes_frame_rate = true;
  script.opens_allowed = 1;
  test::ScriptedBackend card(script);
  test::SessionDriver driver(video_only_720p());
  ASSERT_TRUE(driver.start());
  test::StreamAsk ask = ask_720p();
  ask.min_fec_packets = 0;  // the parity of each block is the repair share alone
  ASSERT_TRUE(open_stream(driver, ask));

  const std::string out = result_file("-tweak-video.json");
  VideoClientProcess client(receiver_command(driver, "--seconds 15 --loss 0 --out " + out));
  ASSERT_TRUE(client.started());
  struct Step {
    const char* name;
    std::function<void()> ask;
    std::vector<std::string> lines;  // the host's lines that say it was applied
  };
  const Step steps[] = {
      {"more than the stream's bit rate and frame rate, a repair share above 60 %",
       [&] { driver.tweak(40000, 90, 80); },
       {"reparación: 60 % (la pide el cliente)", "calidad aplicada: 7308 kbps · 60 fps"}},
      {"less than the floors, a repair share below 5 %",
       [&] { driver.tweak(300, 5, 3); },
       {"reparación: 5 % (la pide el cliente)", "calidad aplicada: 500 kbps · 10 fps"}},
      {"another preset, which the encoder cannot be rebuilt for",
       [&] {
         EncoderTuning t;
         t.preset = 3;
         driver.tune(t);
       },
       {"el codificador no admite ese cambio, se queda como estaba: "}},
  };
  bool streaming = false;
  const auto serve = [&] {
    driver.service(5ms);
    for (const auto& line : client.take_lines()) streaming = streaming || line == "STREAMING";
  };
  const auto until_started = std::chrono::steady_clock::now() + 30s;
  while (!streaming && !client.done() && std::chrono::steady_clock::now() < until_started) serve();
  ASSERT_TRUE(streaming);
  const auto logged_line = [&](const std::string& want) {
    const auto logs = driver.logs();
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.starts_with(want); });
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Half a second of stream at the values in force before each change.
    const auto settle = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < settle) serve();
    step.ask();
    for (const auto& want : step.lines) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!logged_line(want) && std::chrono::steady_clock::now() < until) serve();
      EXPECT_TRUE(logged_line(want)) << want;
    }
  }
  // Half a second more on the last values, then the receiver is done.
  const auto settle = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < settle) serve();
  const auto until_done = std::chrono::steady_clock::now() + 40s;
  while (!client.done() && std::chrono::steady_clock::now() < until_done) serve();
  ASSERT_TRUE(client.done());
  driver.stop();
  {
    std::lock_guard lock(card.record().mutex);
    EXPECT_EQ(card.record().frame_rates, (std::vector<std::uint32_t>{10})) << "only the change to 10 fps reached the encoder";
    EXPECT_EQ(card.record().opens, 1);
  }
  std::ifstream in(out);
  ASSERT_TRUE(in.good()) << "no result from the receiver";
  const auto r = nlohmann::json::parse(in);
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_TRUE(r["in_order"].get<bool>()) << r.dump();
  EXPECT_GE(r["counters_read"].get<double>() / r["frames_sent"].get<double>(), 0.99) << r.dump();
  // Each frame's first block: k data datagrams and the parity percentage its header announces. Without a
  // minimum, a block gets max(1, ceil(p·k/100)) parity datagrams for the repair share p in force, which
  // the header gives as a percentage of k rounded up; in frame order the shares run 20 %, 60 %, 5 %.
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> blocks;
  for (const auto& [index, block] : r["fec_blocks"].items()) {
    blocks[static_cast<std::uint32_t>(std::stoul(index))] = {block[0].get<std::uint32_t>(), block[1].get<std::uint32_t>()};
  }
  const auto percent_for = [](std::uint32_t k, std::uint32_t p) {
    return (100 * std::max<std::uint32_t>(1, (p * k + 99) / 100) + k - 1) / k;
  };
  const std::uint32_t shares[] = {20, 60, 5};
  std::size_t phase = 0;
  std::array<std::size_t, 3> frames_in{};
  for (const auto& [index, block] : blocks) {
    const auto [k, pct] = block;
    while (phase < 3 && pct != percent_for(k, shares[phase])) ++phase;
    ASSERT_LT(phase, 3u) << "frame " << index << ": " << pct << " % parity for " << k << " datagrams\n" << r.dump();
    frames_in[phase]++;
  }
  EXPECT_GE(frames_in[1], 5u) << r.dump();
  EXPECT_GE(frames_in[2], 5u) << r.dump();
}

// The same over a lossy link: the datagrams leave through the kernel, where nftables drops a share of
// them (the test binary runs in a network namespace of its own). The receiver asks for a key frame after
// every frame it cannot rebuild from the parity, as clients do, and the driver sends each request.
TEST_F(VideoStreamE2e, losses_raise_the_repair_share_key_frame_requests_are_answered_and_quiet_lowers_it_again) {
  ASSERT_TRUE(test::PortLoss::private_namespace()) << "run inside a network namespace of its own (unshare -rn)";
  screen = std::make_shared<capture::sim::SimScreen>(capture::sim::SimScreenSettings{1280, 720, {}});
  test::SessionDriver driver(video_only());
  ASSERT_TRUE(driver.start());
  // 720p60 at 10 Mb/s keeps the simulated PC's software encoder and the receiver's decoder in time on a
  // loaded machine; its frames (about 20 data datagrams) are small blocks, which random loss hits hardest.
  test::StreamAsk ask = ask_720p();
  ask.bitrate_kbps = 10000;
  ASSERT_TRUE(open_stream(driver, ask));

  test::PortLoss link(driver.ports.video);
  ASSERT_TRUE(link.ready()) << "nftables could not make its rules";

  const std::string out = result_file("-loss-video.json");
  VideoClientProcess client(
      receiver_command(driver, "--loss 0 --arrivals --seconds 170 --stop-file " + stop_file(out) + " --out " + out));
  ASSERT_TRUE(client.started());

  // One hang guard for the whole run; every phase waits for what it checks.
  const auto limit = std::chrono::steady_clock::now() + 150s;
  bool streaming = false;
  std::size_t requests = 0;
  const auto serve = [&] {
    driver.service(5ms);
    for (const auto& line : client.take_lines()) {
      if (line == "STREAMING") streaming = true;
      if (line.starts_with("LOST ")) {
        ++requests;
        driver.request_keyframe();
      }
    }
  };
  const auto wait_for = [&](const std::function<bool()>& done) {
    while (!done() && !client.done() && std::chrono::steady_clock::now() < limit) serve();
    return done();
  };
  // The share's changes, "vídeo: reparación N % → M % (pérdidas: …)": a rise counts the losses, a fall
  // says there were none.
  constexpr bool rise = true, fall = false;
  const auto count_lines = [&](bool rises) {
    std::size_t n = 0;
    for (const auto& l : driver.logs()) {
      const bool change = l.starts_with("vídeo: reparación ") && l.find(" % → ") != std::string::npos &&
                          l.ends_with(" en 10 s)");
      if (!change) continue;
      const bool none = l.ends_with("(pérdidas: ninguna en 10 s)");
      n += none != rises ? 1 : 0;
    }
    return n;
  };

  ASSERT_TRUE(wait_for([&] { return streaming; })) << "no video came";
  // Two seconds without loss first: the stream is at the client's share.
  const auto clean_until = std::chrono::steady_clock::now() + 2s;
  wait_for([&] { return std::chrono::steady_clock::now() >= clean_until; });
  EXPECT_EQ(count_lines(rise), 0u);

  // 10 % of the video datagrams dropped at random: losses come and are reported, the share rises, and
  // the stream goes on until the share has settled (two rises) and 20 s have passed.
  ASSERT_TRUE(link.set(10));
  const auto lossy_from = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return count_lines(rise) >= 2 && std::chrono::steady_clock::now() - lossy_from >= 20s; }))
      << "rises: " << count_lines(rise) << ", key-frame requests: " << requests;
  const auto lossy_to = std::chrono::steady_clock::now();
  const std::size_t requests_lossy = requests;
  EXPECT_GT(link.dropped(), 0u);

  // The link is clean again: after a quiet span the share comes down.
  const std::size_t falls_in_loss = count_lines(fall);
  ASSERT_TRUE(link.set(0));
  const auto clean_from = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for([&] { return count_lines(fall) > falls_in_loss; })) << "the share did not come down";
  const auto fell_at = std::chrono::steady_clock::now();
  // A second more for the last key frame asked for to arrive, then the receiver stops.
  wait_for([&] { return std::chrono::steady_clock::now() >= fell_at + 1s; });
  tell_to_stop(out);
  wait_for([&] { return client.done(); });
  ASSERT_TRUE(client.done()) << "the receiver did not finish";
  driver.stop();

  std::ifstream in(out);
  ASSERT_TRUE(in.good()) << "no result from the receiver";
  const auto r = nlohmann::json::parse(in);
  ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["undecodable"].get<int>(), 0);
  EXPECT_TRUE(r["in_order"].get<bool>());

  // Every loss was answered by a key frame; print how fast (loss decided to the key frame's last datagram).
  std::vector<double> answer_ms;
  for (const auto& repair : r["repairs"]) {
    ASSERT_TRUE(repair.contains("answered_by")) << repair.dump();
    if (repair.contains("key_arrived") && !repair["key_arrived"].is_null()) {
      answer_ms.push_back((repair["key_arrived"].get<double>() - repair["at"].get<double>()) * 1000.0);
    }
  }
  std::sort(answer_ms.begin(), answer_ms.end());
  EXPECT_GT(r["repairs"].size(), 0u);

  // Frames decoded per second in the lossy phase, beside what the host sent in that time: the frames a
  // loss costs are few, however fast this machine encodes.
  std::size_t decoded_lossy = 0;
  std::uint64_t first_index = 0, last_index = 0;
  for (const auto& a : r["arrivals"]) {
    const double when = a[1].get<double>();
    if (when < seconds_since_boot(lossy_from) + 3 || when > seconds_since_boot(lossy_to)) continue;
    ++decoded_lossy;
    const auto index = a[2].get<std::uint64_t>();
    if (first_index == 0) first_index = index;
    last_index = index;
  }
  const double sent_lossy = static_cast<double>(last_index - first_index + 1);
  const double lossy_s = std::chrono::duration<double>(lossy_to - lossy_from).count() - 3;
  std::printf("10 %% loss for %.1f s: %zu of %.0f frames decoded (%.1f fps), %zu key-frame requests, %llu datagrams "
              "dropped; key frame %zu answers, median %.0f ms, worst %.0f ms; share came down %.1f s after the loss\n",
              lossy_s + 3, decoded_lossy, sent_lossy, decoded_lossy / lossy_s, requests_lossy,
              static_cast<unsigned long long>(link.dropped()), answer_ms.size(),
              answer_ms.empty() ? 0.0 : answer_ms[answer_ms.size() / 2], answer_ms.empty() ? 0.0 : answer_ms.back(),
              std::chrono::duration<double>(fell_at - clean_from).count());
  // At the 20 % the stream starts with, 10 % loss costs a frame every second or so, and each costs the
  // frames until its key frame; with the share raised such losses are rare.
  EXPECT_GE(decoded_lossy / sent_lossy, 0.85) << r.dump();

  // The datagrams' own headers: each frame's first block announces the share in force, and frames carry
  // a raised share during the loss. The fall is read from the host's log above, not from the headers:
  // after one step down the key frames still carry the top share (they get more while the share is
  // raised), and the other frames, coded at the rate the raised share leaves, are blocks of a few
  // datagrams whose announced share rounds up a long way (the client's minimum of 2 parity datagrams).
  std::uint32_t highest = 0;
  for (const auto& [index, block] : r["fec_blocks"].items()) {
    const auto k = block[0].get<std::uint32_t>(), pct = block[1].get<std::uint32_t>();
    if (k < 10) continue;
    highest = std::max(highest, pct);
  }
  EXPECT_GE(highest, 30u);
}

}  // namespace
}  // namespace quorblend::host
