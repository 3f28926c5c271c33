// Whole pipeline runs on the simulated PC (generated screen, CPU compositor, the simulated PC's
// encoders) with the PC's pieces scripted: an encoder that breaks down, a screen that goes away.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "platform/environment.hpp"
#include "qbtest/temp_dir.hpp"
#include "stream_encode/sim/control.hpp"
#include "stream_host/pc/displays.hpp"
#include "stream_host/transport/dual_udp.hpp"
#include "stream_host/media/encode_stage.hpp"
#include "stream_host/pc/sim/display_pc.hpp"
#include "stream_host/transport/sim/wait_timers.hpp"
#include "stream_host/media/sim_video.hpp"
#include "stream_host/transport/video_sender.hpp"
#include "stream_host/transport/video_tx.hpp"
#include "support/scripted_encoder.hpp"

// Debian's libx265 keeps frame-filter buffers and copied parameter strings of its 10-bit encoder for
// ever (its own leak, not ours); the leak checker of the sanitizer builds is told to look past it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;
using test::EncoderScript;
using test::ScriptedBackend;

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// --- the fall-back chain on its own ---

struct FallBack : ::testing::Test {
  // An NVIDIA card: NVENC, then Media Foundation on the card, then in software.
  std::shared_ptr<encode::GpuDevice> device = encode::sim::make_gpu_device(0x10DE);
  encode::EncoderSettings settings;
  std::shared_ptr<encode::Texture> texture;

  void SetUp() override {
    settings.width = 320;
    settings.height = 240;
    settings.bitrate = 2'000'000;
    auto t = device->create_texture({320, 240, encode::TextureFormat::Nv12}, {});
    ASSERT_TRUE(t && *t);
    texture = *t;
  }
  void TearDown() override {
    for (auto k : {encode::BackendKind::Nvenc, encode::BackendKind::MfHardware}) encode::sim::set_backend(k, {});
  }
  std::unique_ptr<encode::VideoEncoder> open(encode::BackendKind kind) {
    auto e = encode::open_encoder_backend(kind, *device, settings);
    EXPECT_TRUE(e);
    return e ? std::move(*e) : nullptr;
  }
};

TEST_F(FallBack, moves_on_through_the_order_with_every_failure_in_the_chain) {
  const std::string software = open(encode::BackendKind::MfSoftware)->describe();
  struct Case {
    const char* name;
    std::optional<EncoderScript::Breakdown> card;  // the Media Foundation card encoder; none: it does not open
    std::string chain_middle;
  };
  const Case cases[] = {
      {"the next one does not open", std::nullopt,
       "codificador Media Foundation (tarjeta) falló (no abre: encode.error.unsupportedCodec (H264)) → "},
      {"the next one refuses the texture", EncoderScript::Breakdown::RefusesTexture,
       "codificador Media Foundation (tarjeta) falló (no acepta la textura: encode.error.invalidConfig (formato no admitido)) → "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptedBackend> nvenc;
    nvenc.emplace(EncoderScript{EncoderScript::Breakdown::Fails, 0, encode::BackendKind::Nvenc, "NVENC roto"});
    std::optional<ScriptedBackend> card;
    if (c.card) card.emplace(EncoderScript{*c.card, 0, encode::BackendKind::MfHardware, "MF roto"});
    auto current = open(encode::BackendKind::Nvenc);
    ASSERT_TRUE(current);
    auto fell = fall_back_to_next_encoder(current, *device, settings, {texture}, 1'500'000, 30, "se cayó");
    ASSERT_TRUE(fell) << fell.error();
    EXPECT_EQ(*fell, "codificador NVENC falló (se cayó) → " + c.chain_middle + software);
    EXPECT_EQ(current->kind(), encode::BackendKind::MfSoftware);
    // The new encoder runs at the bit rate in force (Media Foundation keeps its frame rate) and encodes
    // the registered texture.
    EXPECT_EQ(current->settings().bitrate, 1'500'000u);
    encode::EncodeRequest key;
    key.force_keyframe = true;
    bool delivered = false;
    for (int i = 0; i < 8 && !delivered; ++i) delivered = current->encode(3, key).has_value();
    EXPECT_TRUE(delivered);
  }
}

TEST_F(FallBack, the_last_of_the_order_has_nothing_after_it_and_stays) {
  auto current = open(encode::BackendKind::MfSoftware);
  const encode::VideoEncoder* before = current.get();
  auto fell = fall_back_to_next_encoder(current, *device, settings, {texture}, 1'000'000, 60, "no entrega");
  ASSERT_FALSE(fell);
  EXPECT_EQ(fell.error(), "codificador Media Foundation (software) falló (no entrega) → ninguno: se acaba la sesión");
  EXPECT_EQ(current.get(), before);
}

// A still desktop is composed once, but a pointer that moves over it is drawn where it went: the
// picture after the move equals a fresh composition of the same image with the pointer there.
TEST(CpuFrameCompositor, a_still_picture_is_composed_again_when_the_pointer_moves) {
  auto screen = std::make_shared<capture::sim::SimScreen>(capture::sim::SimScreenSettings{320, 240, {}});
  auto cap = screen->open();
  ASSERT_TRUE(cap);
  auto device = encode::sim::make_gpu_device(0);
  const capture::CscParams csc{80.0f, 1, false, false, false};
  auto comp = make_cpu_frame_compositor(**cap, *device, 320, 240, csc);
  ASSERT_TRUE(comp);
  auto first = (*cap)->next_frame();
  ASSERT_TRUE(first && *first);
  const capture::CapturedFrame newest = **first;
  ASSERT_TRUE((*comp)->update_cursor(newest));
  ASSERT_TRUE((*comp)->compose(newest, 0));
  auto pixels = [&comp] {
    const auto p = (*comp)->target(0)->cpu_pixels();
    return std::vector<std::uint8_t>(p.begin(), p.end());
  };
  const auto before = pixels();
  ASSERT_TRUE((*comp)->compose(newest, 0));  // nothing changed
  EXPECT_EQ(pixels(), before);
  screen->set_still(true);
  screen->move_pointer(200, 150, true);
  auto moved = (*cap)->next_frame();
  ASSERT_TRUE(moved && *moved);
  ASSERT_EQ((*moved)->present_time, 0u);  // the pointer only: the picture is still the first image
  ASSERT_TRUE((*comp)->update_cursor(**moved));
  ASSERT_TRUE((*comp)->compose(newest, 0));
  const auto after = pixels();
  EXPECT_NE(after, before);
  capture::CpuCompositor fresh(320, 240, {}, 320, 240, csc, capture::dither_amplitude_from_env());
  fresh.update_cursor_layers(capture::sim::make_pointer_shape(capture::PointerShapeKind::Color), 200, 150, true);
  std::vector<std::uint8_t> expected(after.size());
  ASSERT_TRUE(fresh.compose_frame(*newest.image, {expected, 320, 240, false}));
  EXPECT_EQ(after, expected);
}

// Each target remembers what it holds: the first frame composed into one target is composed into the
// other too (it still holds nothing), and a pointer move redraws both.
TEST(CpuFrameCompositor, each_target_remembers_the_picture_it_holds) {
  auto screen = std::make_shared<capture::sim::SimScreen>(capture::sim::SimScreenSettings{320, 240, {}});
  auto cap = screen->open();
  ASSERT_TRUE(cap);
  auto device = encode::sim::make_gpu_device(0);
  auto comp = make_cpu_frame_compositor(**cap, *device, 320, 240, capture::CscParams{80.0f, 1, false, false, false});
  ASSERT_TRUE(comp);
  auto pixels = [&comp](std::size_t target) {
    const auto p = (*comp)->target(target)->cpu_pixels();
    return std::vector<std::uint8_t>(p.begin(), p.end());
  };
  ASSERT_NE((*comp)->target(0), (*comp)->target(1));
  auto first = (*cap)->next_frame();
  ASSERT_TRUE(first && *first);
  const capture::CapturedFrame newest = **first;
  ASSERT_TRUE((*comp)->update_cursor(newest));
  ASSERT_TRUE((*comp)->compose(newest, 0));
  const auto empty = pixels(1);
  ASSERT_TRUE((*comp)->compose(newest, 1));
  EXPECT_EQ(pixels(1), pixels(0));
  EXPECT_NE(pixels(1), empty);
  screen->set_still(true);
  screen->move_pointer(200, 150, true);
  auto moved = (*cap)->next_frame();
  ASSERT_TRUE(moved && *moved);
  ASSERT_TRUE((*comp)->update_cursor(**moved));
  const auto before = pixels(0);
  ASSERT_TRUE((*comp)->compose(newest, 0));
  ASSERT_TRUE((*comp)->compose(newest, 1));
  EXPECT_NE(pixels(0), before);
  EXPECT_EQ(pixels(1), pixels(0));
}

// --- whole runs ---

// One pipeline run on its own thread, streaming to a loopback sink; the test reads its log lines.
class PipelineRun {
 public:
  // `first_run`: the session's first run, where a black picture asks for a rebuild (small test pictures
  // would look black).
  // `sender_clocks`: the paced sender's clock (none: the system's).
  explicit PipelineRun(std::shared_ptr<capture::sim::SimScreen> screen, StreamParams params = default_params(),
                       bool first_run = false, std::shared_ptr<SimGpuScheduling> gpu = std::make_shared<SimGpuScheduling>(),
                       std::function<std::unique_ptr<PacingClock>()> sender_clocks = {})
      : screen_(std::move(screen)), params_(std::move(params)), gpu_(std::move(gpu)) {
    out_.open(boost::asio::ip::udp::v4());
    out_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    sink_.open(boost::asio::ip::udp::v4());
    sink_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    sink_.non_blocking(true);
    sink_.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20));
    auto socket = std::make_shared<DualUdpSocket>(std::move(out_));
    video_->requested_bitrate_kbps = 2000;
    video_->requested_fps = params_.fps;
    video_->client_address = UdpEndpoint{boost::asio::ip::make_address("127.0.0.1"), sink_.local_endpoint().port()};
    auto [tx, rx] = make_channel<SessionEvent>();
    rx_.emplace(std::move(rx));
    thread_ = std::thread([this, events = std::move(tx), socket, first_run, sender_clocks = std::move(sender_clocks)] {
      SimVideoPlatform platform(screen_, gpu_);
      platform.sender_clocks = sender_clocks;
      platform.compositions = compositions_;
      VideoRunContext context{&events, video_, socket, first_run};
      result_ = run_video_pipeline(params_, context, platform);
      done_ = true;
    });
  }
  ~PipelineRun() { stop(); }

  static StreamParams default_params() {
    StreamParams p;
    p.width = 320;
    p.height = 240;
    p.fps = 60;
    p.packet_size = 1024;
    p.bitrate_kbps = 2000;
    return p;
  }
  // Waits (at most 30 s) for a line for which `match` holds; the lines seen so far stay in logs().
  bool wait_for(const std::function<bool(const std::string&)>& match) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      pump();
      for (std::size_t i = checked_; i < logs_.size(); ++i) {
        if (match(logs_[i])) {
          checked_ = i + 1;
          return true;
        }
      }
      checked_ = logs_.size();
      if (done_) return false;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool wait_for_line_with(std::string_view part) {
    return wait_for([part](const std::string& l) { return contains(l, part); });
  }
  // Datagrams that reached the sink since the last call.
  std::size_t take_datagrams() {
    std::size_t n = 0;
    std::array<std::uint8_t, 2048> buf;
    boost::system::error_code ec;
    while (true) {
      const std::size_t got = sink_.receive(boost::asio::buffer(buf), 0, ec);
      if (ec || got == 0) break;
      n++;
      datagrams_++;
      // Plain datagrams: the frame index sits at bytes 20..23 of the header (little-endian).
      if (got >= 32) frames_seen_.insert(std::uint32_t{buf[20]} | std::uint32_t{buf[21]} << 8 | std::uint32_t{buf[22]} << 16 |
                                         std::uint32_t{buf[23]} << 24);
    }
    return n;
  }
  // Waits (at most 30 s) until `count` more datagrams reach the sink: the stream flows.
  bool more_datagrams(std::size_t count) {
    const std::size_t wanted = datagrams_ + count;
    return receive_until([&] { return datagrams_ >= wanted; });
  }
  // Waits for the run to end by itself (at most 30 s).
  std::optional<PipelineResult> result() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    if (!done_) return std::nullopt;
    join();
    pump();
    return result_;
  }
  void stop() {
    video_->stop = true;
    join();
    pump();
  }
  // Counts what reaches the sink until `enough` holds (at most 30 s).
  bool receive_until(const std::function<bool()>& enough) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      take_datagrams();
      pump();
      if (enough()) return true;
      if (done_) return false;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  const std::vector<std::string>& logs() const { return logs_; }
  VideoControl& video() { return *video_; }
  const std::set<std::uint32_t>& frames_seen() const { return frames_seen_; }
  // The frames the run composed so far.
  std::uint64_t compositions() const { return compositions_->load(); }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  void pump() {
    while (auto e = rx_->try_receive()) {
      if (auto* log = std::get_if<session_event::Log>(&*e)) logs_.push_back(log->text);
    }
  }
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket out_{io_}, sink_{io_};
  std::shared_ptr<capture::sim::SimScreen> screen_;
  StreamParams params_;
  std::shared_ptr<SimGpuScheduling> gpu_;
  std::shared_ptr<VideoControl> video_ = std::make_shared<VideoControl>();
  std::optional<Receiver<SessionEvent>> rx_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  PipelineResult result_;
  std::vector<std::string> logs_;
  std::size_t checked_ = 0;
  std::set<std::uint32_t> frames_seen_;
  std::size_t datagrams_ = 0;  // all that reached the sink
  std::shared_ptr<std::atomic<std::uint64_t>> compositions_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

std::string software_description() {
  auto device = encode::sim::make_gpu_device(0);
  encode::EncoderSettings s;
  s.width = 320;
  s.height = 240;
  s.fps_num = 60;
  s.bitrate = 1'000'000;
  auto e = encode::open_encoder_backend(encode::BackendKind::MfSoftware, *device, s);
  return e ? (*e)->describe() : std::string("?");
}

TEST(PipelineEncoderFallBack, a_failing_or_stuck_encoder_gives_way_to_the_next_and_the_stream_goes_on) {
  struct Case {
    const char* name;
    EncoderScript::Breakdown breakdown;
    std::string reason_start;
  };
  const Case cases[] = {
      {"an encode error", EncoderScript::Breakdown::Fails,
       "vídeo: codificador Media Foundation (tarjeta) falló (encode.error.backend (7) (la sesión del controlador se cayó)) → "},
      {"an encoder that stops delivering", EncoderScript::Breakdown::Stalls,
       "vídeo: codificador Media Foundation (tarjeta) falló (no entrega fotogramas desde hace "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBackend card(EncoderScript{c.breakdown, 20, encode::BackendKind::MfHardware, "MF de la tarjeta (de prueba)"});
    PipelineRun run(std::make_shared<capture::sim::SimScreen>());
    ASSERT_TRUE(run.wait_for_line_with("vídeo: codificador MF de la tarjeta (de prueba)"));
    ASSERT_TRUE(run.wait_for_line_with(c.reason_start));
    const std::string& line = run.logs()[std::find_if(run.logs().begin(), run.logs().end(),
                                                      [&](const std::string& l) { return l.starts_with(c.reason_start); }) -
                                         run.logs().begin()];
    EXPECT_TRUE(contains(line, ") → " + software_description())) << line;
    if (c.breakdown == EncoderScript::Breakdown::Stalls) {
      EXPECT_TRUE(contains(line, " intentos)) → ")) << line;
    }
    {
      std::lock_guard lock(run.video().settings_mutex);
      EXPECT_EQ(run.video().encoder_kind, encode::BackendKind::MfSoftware);
    }
    // The broken encoder is not asked again; the stream goes on from the next one.
    const int calls = card.calls();
    run.take_datagrams();
    EXPECT_TRUE(run.more_datagrams(11));
    EXPECT_EQ(card.calls(), calls);
    EXPECT_TRUE(run.logs().end() == std::find_if(run.logs().begin(), run.logs().end(), [](const std::string& l) {
                  return l.starts_with("vídeo: ") && contains(l, "ninguno");
                }));
    run.stop();
  }
}

TEST(PipelineEncoderFallBack, with_nothing_left_to_fall_back_to_the_run_ends_with_the_encoder_key) {
  // QUORBLEND_ENCODER names one back end alone: nothing comes after it.
  ASSERT_TRUE(platform::set_env_var("QUORBLEND_ENCODER", "mft-hw"));
  ScriptedBackend card(EncoderScript{EncoderScript::Breakdown::Fails, 5, encode::BackendKind::MfHardware, "MF (de prueba)"});
  PipelineRun run(std::make_shared<capture::sim::SimScreen>());
  const auto result = run.result();
  (void)platform::set_env_var("QUORBLEND_ENCODER", std::nullopt);
  ASSERT_TRUE(result);
  const auto* failed = std::get_if<pipeline_result::Failed>(&*result);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->key, "encode.error.backend");
  EXPECT_EQ(failed->detail,
            "codificador Media Foundation (tarjeta) falló (encode.error.backend (7) (la sesión del controlador se cayó)) → "
            "ninguno: se acaba la sesión");
}

// A PC on which no encoder opens (as under Wine, where none passes the probe): the run ends at once with
// the first failure's key and the whole chain, which the session turns into the client's termination.
TEST(PipelineEncoderFallBack, with_no_encoder_that_opens_the_run_ends_with_the_first_failure) {
  const encode::BackendKind kinds[] = {encode::BackendKind::Nvenc, encode::BackendKind::Amf, encode::BackendKind::QuickSync,
                                       encode::BackendKind::MfHardware, encode::BackendKind::MfSoftware};
  for (const auto kind : kinds) {
    encode::sim::set_backend(kind, [](encode::GpuDevice&, const encode::EncoderSettings&)
                                       -> encode::EncodeResult<std::unique_ptr<encode::VideoEncoder>> {
      return std::unexpected(encode::EncodeError::unavailable());
    });
  }
  PipelineRun run(std::make_shared<capture::sim::SimScreen>());
  const auto result = run.result();
  for (const auto kind : kinds) encode::sim::set_backend(kind, {});
  ASSERT_TRUE(result);
  const auto* failed = std::get_if<pipeline_result::Failed>(&*result);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->key, "encode.error.unavailable");
  EXPECT_TRUE(failed->detail.starts_with("ningún codificador abre en esta tarjeta: codificador ")) << failed->detail;
  EXPECT_TRUE(failed->detail.ends_with("falló (no abre: encode.error.unavailable) → ninguno")) << failed->detail;
  EXPECT_EQ(run.take_datagrams(), 0u);
}

// The fall-back from real time is armed by the class Windows granted at the start, not by the setting.
TEST(PipelineGpuPriority, a_stuck_encoder_leaves_real_time_only_where_it_was_granted) {
  for (const bool granted : {true, false}) {
    SCOPED_TRACE(granted ? "real time granted" : "real time refused");
    auto gpu = std::make_shared<SimGpuScheduling>();
    if (!granted) gpu->answers.refused_classes[kGpuClassRealtime] = kStatusPrivilegeNotHeld;
    ScriptedBackend card(EncoderScript{EncoderScript::Breakdown::Stalls, 10, encode::BackendKind::MfHardware, "MF (de prueba)"});
    PipelineRun run(std::make_shared<capture::sim::SimScreen>(), PipelineRun::default_params(), false, gpu);
    ASSERT_TRUE(run.wait_for_line_with("prioridad en la GPU: HAGS no · proceso "));
    ASSERT_TRUE(run.wait_for_line_with("vídeo: codificador Media Foundation (tarjeta) falló (no entrega fotogramas"));
    run.stop();
    // A slow machine may raise the class to real time on its own (two slow windows) or give it up for a
    // frame of a quarter second; only the run's first class is under test here.
    const auto& logs = run.logs();
    const auto raised = std::find_if(logs.begin(), logs.end(), [](const std::string& l) {
      return l.starts_with("prioridad en la GPU: ") && contains(l, "(el juego nos hace esperar en la gráfica");
    });
    const auto fell = std::find_if(logs.begin(), logs.end(), [](const std::string& l) {
      return l.starts_with("prioridad en la GPU: «alta» para el resto de la sesión (");
    });
    if (granted) {
      EXPECT_NE(fell, logs.end());
    } else {
      EXPECT_TRUE(fell == logs.end() || raised < fell) << *fell;
    }
    std::lock_guard lock(gpu->mutex);
    EXPECT_EQ(gpu->classes_asked.front(), kGpuClassRealtime);
    EXPECT_EQ(gpu->thread_priorities_asked.front(), 7);
  }
}

// A sender that cannot keep up holds the stage in its hand-off for longer than the interval while the
// encoder itself is quick: the GPU-wait watch counts the stage's whole work, so two slow windows raise the
// class to real time (refused at the start here), naming more than the interval.
TEST(PipelineGpuPriority, a_hand_off_slower_than_the_interval_counts_as_the_frames_work) {
  // Frames of a few chunks each, the waits for them 40 ms past their time: the sender takes about 50 ms
  // over a frame.
  EncoderScript script{EncoderScript::Breakdown::Never, 0, encode::BackendKind::MfHardware, "MF de frames medianos"};
  script.pad_frames_to = 30'000;
  ScriptedBackend card(script);
  struct SlowPacingClock final : PacingClock {
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void wait_until(std::chrono::steady_clock::time_point target) override { std::this_thread::sleep_until(target + 40ms); }
    std::int64_t performance_counter() override { return host::performance_counter(); }
    std::int64_t performance_frequency() override { return host::performance_frequency(); }
  };
  auto gpu = std::make_shared<SimGpuScheduling>();
  gpu->answers.refused_classes[kGpuClassRealtime] = kStatusPrivilegeNotHeld;
  PipelineRun run(std::make_shared<capture::sim::SimScreen>(), PipelineRun::default_params(), false, gpu,
                  [] { return std::make_unique<SlowPacingClock>(); });
  ASSERT_TRUE(run.wait_for_line_with("first frame fec: "));
  const bool raised_at_all = run.wait_for_line_with("el juego nos hace esperar en la gráfica: componer+codificar hasta ");
  run.stop();
  ASSERT_TRUE(raised_at_all) << [&] {
    std::string all;
    for (const auto& l : run.logs()) all += l + "\n";
    return all;
  }();
  const auto raised = std::find_if(run.logs().begin(), run.logs().end(), [](const std::string& l) {
    return contains(l, "el juego nos hace esperar en la gráfica: componer+codificar hasta ");
  });
  ASSERT_NE(raised, run.logs().end());
  // The hand-off holds the stage for about as long as the sender takes over a frame.
  const auto at = raised->find("hasta ") + 6;
  EXPECT_GT(std::stod(raised->substr(at)), 25.0) << *raised;
}

// --- the screen going away, another monitor, a black picture ---

const pipeline_result::Failed* failed_of(const std::optional<PipelineResult>& r) {
  return r ? std::get_if<pipeline_result::Failed>(&*r) : nullptr;
}

TEST(PipelineCaptureLoss, a_lost_screen_is_reopened_in_place_and_the_stream_goes_on) {
  auto screen = std::make_shared<capture::sim::SimScreen>();
  PipelineRun run(screen);
  ASSERT_TRUE(run.wait_for_line_with("first frame fec: "));
  // Reopens are at least 500 ms apart, counted from the run's start.
  std::this_thread::sleep_for(600ms);
  screen->fail_polls({capture::CaptureError{capture::CaptureErrorKind::AccessLost},
                      capture::CaptureError{capture::CaptureErrorKind::AccessLost}});
  ASSERT_TRUE(run.wait_for_line_with("); reabierta sobre \\\\.\\DISPLAY1 (reapertura 1)"));
  EXPECT_EQ(screen->reopens(), 1u);
  run.take_datagrams();
  EXPECT_TRUE(run.more_datagrams(11));
  run.stop();
}

TEST(PipelineCaptureLoss, what_ends_a_run_with_a_rebuild_or_a_switch) {
  struct Case {
    const char* name;
    std::function<void(capture::sim::SimScreen&, VideoControl&)> act;
    std::string key, detail;
  };
  const Case cases[] = {
      {"the captured monitor changed its resolution",
       [](capture::sim::SimScreen& s, VideoControl&) {
         s.resize(640, 480);
         s.fail_polls({capture::CaptureError{capture::CaptureErrorKind::AccessLost}});
       },
       "capture.rebuild", "la pantalla capturada (\\\\.\\DISPLAY1) cambió de tamaño o de formato"},
      {"the device asked for another monitor",
       [](capture::sim::SimScreen&, VideoControl& v) {
         std::lock_guard lock(v.settings_mutex);
         v.switch_display = "\\\\.\\DISPLAY2";
       },
       "capture.switch", "cambio de monitor pedido por el aparato (desde \\\\.\\DISPLAY1)"},
      {"the screen went away for good",
       [](capture::sim::SimScreen& s, VideoControl&) {
         s.fail_polls({capture::CaptureError{capture::CaptureErrorKind::NoSuchOutput}});
       },
       "capture.error.noSuchOutput", capture::capture_error_text(capture::CaptureError{capture::CaptureErrorKind::NoSuchOutput})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto screen = std::make_shared<capture::sim::SimScreen>();
    PipelineRun run(screen);
    ASSERT_TRUE(run.wait_for_line_with("first frame fec: "));
    std::this_thread::sleep_for(600ms);
    c.act(*screen, run.video());
    const auto result = run.result();
    const auto* failed = failed_of(result);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->key, c.key);
    EXPECT_EQ(failed->detail, c.detail);
    EXPECT_TRUE(failed->delivered_images);
    if (c.key == "capture.switch") {
      // The request stays for the next run to take.
      std::lock_guard lock(run.video().settings_mutex);
      EXPECT_EQ(run.video().switch_display, std::optional<std::string>("\\\\.\\DISPLAY2"));
    }
  }
}

TEST(PipelineCaptureLoss, a_black_picture_from_the_start_asks_for_a_rebuild_on_the_first_run_only) {
  auto params = PipelineRun::default_params();
  params.width = 640;
  params.height = 480;
  for (const bool first_run : {true, false}) {
    SCOPED_TRACE(first_run ? "first run" : "a later run");
    auto screen = std::make_shared<capture::sim::SimScreen>(capture::sim::SimScreenSettings{640, 480, {}});
    screen->set_black(true);
    screen->move_pointer(0, 0, false);
    PipelineRun run(screen, params, first_run);
    if (!first_run) {
      // Past the test's window (3.5 s) the run still streams.
      ASSERT_TRUE(run.wait_for_line_with("vídeo (peor vuelta): "));
      std::this_thread::sleep_for(1s);
      EXPECT_TRUE(run.video().stop.load() == false);
      run.stop();
      EXPECT_TRUE(std::none_of(run.logs().begin(), run.logs().end(), [](const std::string& l) { return contains(l, "NEGRA"); }));
      continue;
    }
    const auto result = run.result();
    const auto* failed = failed_of(result);
    if (!failed) {
      run.stop();
      for (const auto& l : run.logs()) std::printf("%s\n", l.c_str());
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->key, "capture.rebuild");
    EXPECT_TRUE(failed->detail.starts_with("la imagen capturada sale NEGRA desde el arranque (fotograma clave mayor ")) << failed->detail;
    EXPECT_TRUE(failed->detail.ends_with(" s; uno normal de este escritorio pesa decenas de KB)")) << failed->detail;
  }
}

TEST(PipelineCaptureLoss, a_reopen_onto_a_renamed_output_moves_the_vblank_clock_to_the_new_name) {
  auto screen = std::make_shared<capture::sim::SimScreen>();
  PipelineRun run(screen);
  ASSERT_TRUE(run.wait_for_line_with("vídeo: ritmo atado al refresco de \\\\.\\DISPLAY1 (60"));
  std::this_thread::sleep_for(600ms);
  // Windows renumbered its displays while the duplication was lost: the monitor is back as DISPLAY3.
  screen->rename_output("\\\\.\\DISPLAY3");
  screen->fail_polls({capture::CaptureError{capture::CaptureErrorKind::AccessLost}});
  ASSERT_TRUE(run.wait_for_line_with("); reabierta sobre \\\\.\\DISPLAY3 (reapertura 1)"));
  // The new clock waits on the new name and the pacing ties itself to it again.
  ASSERT_TRUE(run.wait_for_line_with("vídeo: ritmo atado al refresco de \\\\.\\DISPLAY3 (60"));
  {
    std::lock_guard lock(run.video().captured_mutex);
    EXPECT_EQ(run.video().captured_display, "\\\\.\\DISPLAY3");
  }
  run.stop();
  EXPECT_TRUE(std::none_of(run.logs().begin(), run.logs().end(), [](const std::string& l) { return contains(l, "no da su refresco"); }));
}

// --- loss recovery ---

// The client's loss reports name the frame index of the packet headers. An encoder that now and then
// answers busy is given that index with each picture, so an invalidation names the frames it meant;
// also when each encode takes longer than the frame interval and the next frame is composed meanwhile.
TEST(PipelineLossRecovery, busy_answers_use_up_no_frame_index_and_an_invalidation_names_the_frames_sent) {
  for (const auto encode_time : {0ms, 20ms}) {
    SCOPED_TRACE("encode time " + std::to_string(encode_time.count()) + " ms");
    EncoderScript script{EncoderScript::Breakdown::Never, 0, encode::BackendKind::MfHardware, "MF que a ratos no da abasto"};
    script.busy_every = 3;
    script.invalidates = true;
    script.encode_time = encode_time;
    ScriptedBackend card(script);
    PipelineRun run(std::make_shared<capture::sim::SimScreen>());
    ASSERT_TRUE(run.wait_for_line_with("vídeo: las pérdidas se reparan sin fotograma clave"));
    ASSERT_TRUE(run.receive_until([&] { return run.frames_seen().size() >= 30; }));
    const std::uint32_t lost = *std::next(run.frames_seen().begin(), 20);
    {
      std::lock_guard lock(run.video().invalidation_mutex);
      run.video().invalidation_pending = true;
      run.video().invalidation_first = lost;
      run.video().invalidation_last = lost + 1;
    }
    ASSERT_TRUE(run.wait_for_line_with("RFI: invalidadas " + std::to_string(lost) + ".."));
    run.stop();
    std::this_thread::sleep_for(50ms);
    run.take_datagrams();
    std::lock_guard lock(card.record().mutex);
    const auto& delivered = card.record().delivered;
    EXPECT_GE(card.calls(), static_cast<int>(delivered.size()) + 10) << "busy answers came";
    // Every frame on the wire carries the index its encode call was given, and no index was skipped.
    EXPECT_EQ(std::set<std::uint32_t>(delivered.begin(), delivered.end()), run.frames_seen());
    EXPECT_EQ(*run.frames_seen().rbegin() - *run.frames_seen().begin() + 1, run.frames_seen().size());
    ASSERT_FALSE(card.record().invalidations.empty());
    const auto [first, end] = card.record().invalidations.front();
    EXPECT_EQ(first, lost);
    EXPECT_GE(end, lost + 1);
    EXPECT_LE(end, *run.frames_seen().rbegin());
    EXPECT_EQ(card.record().calls_during_encode.load(), 0);
  }
}

// --- the encode stage beside the video thread ---

// An encoder slower than the frame interval keeps a frame in flight while the next one is composed.
// Every change the session asks for then (bit rate, frame rate, an invalidation, a tuning that reopens
// the encoder) waits for the encode in progress, and the frames go on from both targets.
TEST(PipelineOverlap, the_session_changes_wait_for_the_encode_in_progress) {
  EncoderScript script{EncoderScript::Breakdown::Never, 0, encode::BackendKind::MfHardware, "MF lento"};
  script.takes_frame_rate = true;
  script.invalidates = true;
  script.encode_time = 25ms;
  ScriptedBackend card(script);
  PipelineRun run(std::make_shared<capture::sim::SimScreen>());
  ASSERT_TRUE(run.wait_for_line_with("first frame fec: "));
  ASSERT_TRUE(run.receive_until([&] { return run.frames_seen().size() >= 8; }));
  run.video().requested_bitrate_kbps = 1500;
  ASSERT_TRUE(run.wait_for_line_with("calidad aplicada: "));
  run.video().requested_fps = 30;
  ASSERT_TRUE(run.wait_for_line_with(" · 30 fps"));
  const std::uint32_t lost = *run.frames_seen().rbegin();
  {
    std::lock_guard lock(run.video().invalidation_mutex);
    run.video().invalidation_pending = true;
    run.video().invalidation_first = lost;
    run.video().invalidation_last = lost;
  }
  ASSERT_TRUE(run.wait_for_line_with("RFI: invalidadas " + std::to_string(lost) + ".."));
  {
    std::lock_guard lock(run.video().settings_mutex);
    run.video().tuning_update = encode::EncoderTuning{3};
  }
  ASSERT_TRUE(run.wait_for_line_with("codificador rehecho para el cambio: preset P3"));
  const std::size_t before = run.frames_seen().size();
  ASSERT_TRUE(run.receive_until([&] { return run.frames_seen().size() >= before + 8; }));
  run.stop();
  std::lock_guard lock(card.record().mutex);
  EXPECT_EQ(card.record().calls_during_encode.load(), 0);
  EXPECT_EQ(card.record().opens, 2);
  EXPECT_EQ(card.record().frame_rates, std::vector<std::uint32_t>({30, 30}));  // the change, then the reopening
  EXPECT_EQ(card.record().inputs_encoded, std::set<unsigned>({kFirstInputIndex, kFirstInputIndex + 1}));
}

// An encoder that breaks down while frames overlap gives way to the next back end, which takes both
// targets: the stream goes on from it, every frame index once.
TEST(PipelineOverlap, a_fall_back_with_a_frame_composed_meanwhile_goes_on_from_both_targets) {
  EncoderScript script{EncoderScript::Breakdown::Fails, 10, encode::BackendKind::MfHardware, "MF que se cae"};
  script.encode_time = 25ms;
  ScriptedBackend card(script);
  PipelineRun run(std::make_shared<capture::sim::SimScreen>());
  ASSERT_TRUE(run.wait_for_line_with("vídeo: codificador Media Foundation (tarjeta) falló (encode.error.backend (7)"));
  run.take_datagrams();
  const std::size_t before = run.frames_seen().size();
  ASSERT_TRUE(run.receive_until([&] { return run.frames_seen().size() >= before + 20; }));
  run.stop();
  run.take_datagrams();
  EXPECT_TRUE(std::none_of(run.logs().begin(), run.logs().end(), [](const std::string& l) { return contains(l, "ninguno"); }));
  EXPECT_EQ(*run.frames_seen().rbegin() - *run.frames_seen().begin() + 1, run.frames_seen().size());
  EXPECT_EQ(run.video().counters[0].load(), run.frames_seen().size());
  EXPECT_EQ(card.record().calls_during_encode.load(), 0);
}

// An encoder slower than the frame interval (25 ms at 60 fps): once the stage falls behind, frames are
// composed at the stage's own rate, so nearly every frame composed reaches the client instead of one in
// three being composed for nothing.
TEST(PipelineOverlap, a_stage_slower_than_the_interval_gets_its_frames_composed_at_its_own_rate) {
  EncoderScript script{EncoderScript::Breakdown::Never, 0, encode::BackendKind::MfHardware, "MF lento"};
  script.encode_time = 25ms;
  ScriptedBackend card(script);
  PipelineRun run(std::make_shared<capture::sim::SimScreen>());
  ASSERT_TRUE(run.wait_for_line_with("first frame fec: "));
  ASSERT_TRUE(run.receive_until([&] { return run.frames_seen().size() >= 10; }));
  const std::uint64_t composed_before = run.compositions();
  const std::uint64_t sent_before = run.video().counters[0].load();
  EXPECT_TRUE(run.receive_until([&] { return run.video().counters[0].load() >= sent_before + 40; }));
  const std::uint64_t composed = run.compositions() - composed_before;
  const std::uint64_t sent = run.video().counters[0].load() - sent_before;
  run.stop();
  // The frame in flight at either end, and a replaced one now and then when the machine stalls.
  EXPECT_LE(composed, sent + sent / 20 + 3) << composed << " composed, " << sent << " sent";
}

// A frame handed to the stage while it still holds one is refused, and the one in flight goes on as it
// was started (a release build drops asserts, so the check is the stage's own).
TEST(EncodeStage, a_frame_handed_over_while_one_is_in_flight_is_refused_and_the_first_goes_on) {
  EncoderScript script{EncoderScript::Breakdown::Never, 0, encode::BackendKind::MfHardware, "MF lento"};
  script.encode_time = 200ms;
  ScriptedBackend card(script);
  auto device = encode::sim::make_gpu_device(0);
  encode::EncoderSettings settings;
  settings.width = 320;
  settings.height = 240;
  settings.bitrate = 1'000'000;
  auto encoder = encode::open_encoder_backend(encode::BackendKind::MfHardware, *device, settings);
  ASSERT_TRUE(encoder);
  auto texture = device->create_texture({320, 240, encode::TextureFormat::Nv12}, {});
  ASSERT_TRUE(texture && *texture);
  ASSERT_TRUE((*encoder)->register_input(kFirstInputIndex, *texture));
  VideoStreamSettings vs;
  vs.packet_size = 1024;
  auto packetiser = VideoPacketiser::create(vs, std::chrono::steady_clock::now(), nullptr);
  ASSERT_TRUE(packetiser);
  // No sender: the hand-over finds the channel closed and drops the batch.
  auto batches = VideoBatchChannel::create(kVideoBatchQueue).first;
  EncodeStage stage(*packetiser, batches, {});
  EncodeStage::Frame first;
  first.encoder = encoder->get();
  first.input_index = kFirstInputIndex;
  first.request.timestamp = 1;
  first.request.force_keyframe = true;
  ASSERT_TRUE(stage.start(first));
  EncodeStage::Frame second = first;
  second.input_index = kFirstInputIndex + 1;
  second.request.timestamp = 2;
  EXPECT_FALSE(stage.start(second));
  EXPECT_TRUE(stage.in_flight());
  const auto outcome = stage.take(10s);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(stage.in_flight());
  EXPECT_EQ(card.calls(), 1);
  std::lock_guard lock(card.record().mutex);
  EXPECT_EQ(card.record().inputs_encoded, std::set<unsigned>({kFirstInputIndex}));
  if (outcome->result == EncodeStage::Result::Sent) {
    EXPECT_EQ(card.record().delivered, std::vector<std::uint64_t>({1}));
  }
}

// Stopped while a frame is being encoded, the run lets it finish and reach the client before it
// closes the encoder; what it reports counts that frame.
TEST(PipelineOverlap, a_stop_during_an_encode_lets_the_frame_finish_and_go_out) {
  EncoderScript script{EncoderScript::Breakdown::Never, 0, encode::BackendKind::MfHardware, "MF muy lento"};
  script.encode_time = 300ms;
  ScriptedBackend card(script);
  PipelineRun run(std::make_shared<capture::sim::SimScreen>());
  ASSERT_TRUE(run.wait_for_line_with("first frame fec: "));
  ASSERT_TRUE(run.receive_until([&] { return card.record().encoding.load() == 1; }));
  run.stop();
  const auto result = run.result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::holds_alternative<pipeline_result::Stopped>(*result));
  EXPECT_EQ(card.record().encoding.load(), 0);
  EXPECT_EQ(card.record().calls_during_encode.load(), 0);
  EXPECT_EQ(card.record().encodes_finished.load(), card.calls());
  std::this_thread::sleep_for(50ms);
  run.take_datagrams();
  EXPECT_EQ(run.video().counters[0].load(), run.frames_seen().size());
  EXPECT_EQ(run.frames_seen().size(), static_cast<std::size_t>(card.calls()));
}

// --- the paced sender ---

// A sender clock that stands still: every chunk's wait target, less the batch's start, is its offset in
// the batch's span (nothing waits for real).
struct StillPacingClock final : PacingClock {
  struct Offsets {
    std::mutex mutex;
    std::vector<std::chrono::nanoseconds> seen;
    std::chrono::nanoseconds largest() {
      std::lock_guard lock(mutex);
      return seen.empty() ? std::chrono::nanoseconds(0) : *std::max_element(seen.begin(), seen.end());
    }
    std::size_t count() {
      std::lock_guard lock(mutex);
      return seen.size();
    }
    void clear() {
      std::lock_guard lock(mutex);
      seen.clear();
    }
  };
  explicit StillPacingClock(std::shared_ptr<Offsets> o) : offsets(std::move(o)) {}
  std::chrono::steady_clock::time_point now() override { return kStart; }
  void wait_until(std::chrono::steady_clock::time_point target) override {
    std::lock_guard lock(offsets->mutex);
    offsets->seen.push_back(target - kStart);
  }
  std::int64_t performance_counter() override { return host::performance_counter(); }
  std::int64_t performance_frequency() override { return host::performance_frequency(); }
  static constexpr std::chrono::steady_clock::time_point kStart{std::chrono::seconds(1000)};
  std::shared_ptr<Offsets> offsets;
};

// A large frame (about 15 ms at 200 Mbit/s) is spread over half the frame interval in force: 8.3 ms at
// the stream's 60 fps, its whole wire time once the client asked for 10 fps.
TEST(PipelinePacedSender, a_large_frame_is_spread_over_half_the_frame_interval_in_force) {
  EncoderScript script{EncoderScript::Breakdown::Never, 0, encode::BackendKind::MfHardware, "MF de frames gordos"};
  script.takes_frame_rate = true;
  script.pad_frames_to = 360'000;
  ScriptedBackend card(script);
  auto offsets = std::make_shared<StillPacingClock::Offsets>();
  PipelineRun run(std::make_shared<capture::sim::SimScreen>(), PipelineRun::default_params(), false,
                  std::make_shared<SimGpuScheduling>(), [offsets] { return std::make_unique<StillPacingClock>(offsets); });
  ASSERT_TRUE(run.wait_for_line_with("first frame fec: "));
  ASSERT_TRUE(run.receive_until([&] { return offsets->count() >= 200; }));
  const auto at_60 = offsets->largest();
  EXPECT_LE(at_60, pacing_window_for_fps(60));
  EXPECT_GT(at_60, pacing_window_for_fps(60) * 9 / 10);
  run.video().requested_fps = 10;
  ASSERT_TRUE(run.wait_for_line_with("calidad aplicada: 1304 kbps · 10 fps"));
  // The batch of the frame encoded at the change may still be queued at the old rate.
  ASSERT_TRUE(run.receive_until([&] { return offsets->count() >= 200; }));
  offsets->clear();
  ASSERT_TRUE(run.receive_until([&] { return offsets->count() >= 200; }));
  run.stop();
  EXPECT_GT(offsets->largest(), pacing_window_for_fps(60) * 3 / 2);
  EXPECT_LT(offsets->largest(), pacing_window_for_fps(10));
}

// --- the start report ---

TEST(PipelineStartReport, warns_of_a_frame_clock_without_a_high_resolution_timer) {
  const struct {
    sim::SimWaitTimers offered;
    bool warned;
  } cases[] = {{sim::SimWaitTimers::HighResolution, false}, {sim::SimWaitTimers::OrdinaryOnly, true}, {sim::SimWaitTimers::None, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.offered));
    sim::set_sim_wait_timers(c.offered);
    PipelineRun run(std::make_shared<capture::sim::SimScreen>());
    const bool streaming = run.wait_for_line_with("first frame fec: ");
    run.stop();
    sim::set_sim_wait_timers(sim::SimWaitTimers::HighResolution);
    ASSERT_TRUE(streaming);
    const auto warning = std::find(run.logs().begin(), run.logs().end(),
                                   "vídeo: sin temporizador de alta resolución en este Windows; por encima de 60 fps la "
                                   "cadencia puede quedarse corta");
    EXPECT_EQ(warning != run.logs().end(), c.warned);
  }
}

TEST(PipelineStartReport, the_agreed_video_line_says_where_the_picture_comes_from) {
  // The PC's displays; the simulated capture is 1920×1080 and the stream 320×240 or 1920×1080.
  const auto virtual_on = [](sim::DisplayPcState s, bool alone) {
    for (auto& src : s.sources) {
      if (src.virtual_driver) {
        src.current = sim::sim_mode(1920, 1080, 60);
        src.primary = alone;
      } else if (alone) {
        src.current.reset();
        src.primary = false;
      }
    }
    s.vdd_enabled = true;
    return s;
  };
  const auto real = sim::pc_with_monitors({{"Monitor", sim::sim_mode(1920, 1080, 60), {}, false}}, true);
  // Beside a monitor of another size, so the first display of the capture's size is the virtual one.
  const auto wide = sim::pc_with_monitors({{"Monitor", sim::sim_mode(2560, 1440, 60), {}, false}}, true);
  const struct {
    const char* name;
    sim::DisplayPcState pc;
    std::uint32_t width, height;
    std::string where;
  } cases[] = {
      {"a real monitor, the picture scaled", real, 320, 240, " en el monitor real (la imagen se encaja) · "},
      {"a real monitor of the asked size", real, 1920, 1080, " en el monitor real (ya mide lo pedido) · "},
      {"the virtual display alone", virtual_on(real, true), 320, 240, " en pantalla virtual única · "},
      {"the virtual display beside the monitor", virtual_on(wide, false), 320, 240, " en pantalla virtual extendida · "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::set_display_pc(c.pc);
    auto params = PipelineRun::default_params();
    params.width = c.width;
    params.height = c.height;
    PipelineRun run(std::make_shared<capture::sim::SimScreen>(), params);
    const bool agreed = run.wait_for_line_with("vídeo acordado: ");
    run.stop();
    sim::set_display_pc({});
    ASSERT_TRUE(agreed);
    const auto line = std::find_if(run.logs().begin(), run.logs().end(), [](const std::string& l) { return l.starts_with("vídeo acordado: "); });
    EXPECT_TRUE(contains(*line, " · captura 1920×1080" + c.where)) << *line;
  }
}

// --- the figures the session reads ---

TEST(PipelineFigures, the_running_figures_follow_what_reached_the_client) {
  PipelineRun run(std::make_shared<capture::sim::SimScreen>());
  ASSERT_TRUE(run.wait_for_line_with("first frame fec: "));
  // Enough frames for the gaps between them to mean something, however long a loaded machine takes.
  ASSERT_TRUE(run.receive_until([&run] { return run.frames_seen().size() > 20; }));
  run.stop();
  std::this_thread::sleep_for(50ms);
  run.take_datagrams();
  VideoControl& v = run.video();
  // Loopback delivers every datagram: each frame handed off reached the sink.
  const std::uint64_t frames = v.counters[0];
  EXPECT_GT(frames, 20u);
  EXPECT_EQ(frames, run.frames_seen().size());
  EXPECT_EQ(v.counters[1].load(), v.encoded_bytes_sent.load());
  EXPECT_GE(v.keyframes_sent.load(), 1u);
  EXPECT_EQ(v.counters[2].load(), v.keyframes_sent.load());
  EXPECT_EQ(v.encode_times.count[0].load(), frames);
  EXPECT_EQ(v.encode_times.count[1].load(), frames);
  EXPECT_EQ(v.handoff_gaps.count[0].load(), frames - 1);
  EXPECT_EQ(v.counters[7].load(), frames - 1);
  EXPECT_LE(v.handoff_gaps.min_us.load(), v.handoff_gaps.max_us.load());
  EXPECT_GE(v.handoff_gaps.sum_us.load(), std::uint64_t{v.handoff_gaps.max_us.load()});
  EXPECT_GE(v.encode_times.max_us.load(), v.last_encode_us.load());
  EXPECT_GE(v.last_compose_to_send_us.load(), v.last_encode_us.load());
  EXPECT_GE(v.first_frame.load(), 1u);
  EXPECT_GT(v.first_frame_value.load(), 0u);
  EXPECT_EQ(v.frames_without_fec.load(), 0u);
}

// The image age counts from the image's capture time: the simulated screen says each image was
// presented 300 ms before the poll took it, so every age the sender measures is at least that, where
// an age counted from the hand-off to the sender would be a millisecond or two.
TEST(PipelineFigures, the_image_age_counts_from_the_capture_time) {
  auto screen = std::make_shared<capture::sim::SimScreen>();
  screen->set_present_age(std::chrono::milliseconds(300));
  PipelineRun run(screen);
  std::string line;
  ASSERT_TRUE(run.wait_for([&line](const std::string& l) {
    if (!l.starts_with("vídeo (peor vuelta): ") || contains(l, " (0 imágenes)")) return false;
    line = l;
    return true;
  }));
  run.stop();
  auto number_after = [&line](std::string_view label) {
    const auto at = line.find(label);
    return at == std::string::npos ? -1.0 : std::stod(line.substr(at + label.size()));
  };
  const double mean = number_after("edad de la imagen al salir del PC: media ");
  const double max = number_after(" · máx ");
  EXPECT_GE(mean, 300.0) << line;
  EXPECT_LT(mean, 1000.0) << line;
  EXPECT_GE(max, mean) << line;
}

// --- an HDR stream ---

// An HEVC HDR stream of a display that describes itself: the metadata goes into the stream, where
// FFmpeg's own parser finds it, and into the video record for the session's notice to the client.
TEST(PipelineHdr, the_display_metadata_reaches_the_stream_and_the_notice) {
  qbtest::TempDir dumps;
  ASSERT_TRUE(platform::set_env_var("QUORBLEND_DUMP_FRAMES", dumps.path().string()));
  capture::sim::SimScreenSettings hdr_screen{640, 480, {}, {10, 0.68f, 0.32f, 0.265f, 0.69f, 0.15f, 0.06f, 0.3127f, 0.3290f,
                                                            0.0125f, 1015.3f, 599.5f, capture::HdrState::On}};
  auto params = PipelineRun::default_params();
  params.width = 640;
  params.height = 480;
  params.codec = 1;
  params.ten_bit = true;
  params.hdr = true;
  PipelineRun run(std::make_shared<capture::sim::SimScreen>(hdr_screen), params);
  const bool dumped = run.wait_for_line_with("volcado «clave»: ");
  run.stop();
  (void)platform::set_env_var("QUORBLEND_DUMP_FRAMES", std::nullopt);
  ASSERT_TRUE(dumped);
  // The SDR desktop inside the HDR container: MaxCLL and MaxFALL are its SDR white (203 nits).
  const std::string line =
      "HDR: metadatos de la pantalla de referencia → rojo (34000,16000) verde (13250,34500) azul (7500,3000) blanco "
      "(15635,16450) ×1/50000 · máx 1015 nits · mín 125 ×1/10000 nits · MaxCLL 203 · MaxFALL 203 · pantalla completa 600 "
      "(los mismos en la SEI y en el mensaje 0x010e)";
  const auto at = std::find(run.logs().begin(), run.logs().end(), line);
  ASSERT_NE(at, run.logs().end());
  ASSERT_NE(at, run.logs().begin());
  EXPECT_TRUE((at - 1)->starts_with("HDR: SÍ (P010, BT.2020 PQ) · captura BGRA 8 bits (SDR) (Windows con «Usar HDR» encendido)"))
      << *(at - 1);
  {
    std::lock_guard lock(run.video().hdr_mutex);
    EXPECT_TRUE(run.video().hdr_enabled);
    EXPECT_EQ(run.video().hdr_values, (std::array<std::uint16_t, 13>{34000, 16000, 13250, 34500, 7500, 3000, 15635, 16450,
                                                                     1015, 125, 203, 203, 600}));
  }
  // FFmpeg reads the key frame's mastering display and content light SEI.
  const std::string command = "ffprobe -v error -f hevc -show_frames -read_intervals %+#1 \"" + (dumps.path() / "clave.bin").string() + "\"";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, pipe)) out += buf;
  pclose(pipe);
  for (const char* want : {"side_data_type=Mastering display metadata", "red_x=34000/50000", "red_y=16000/50000",
                           "green_x=13250/50000", "blue_y=3000/50000", "white_point_x=15635/50000",
                           "min_luminance=125/10000", "max_luminance=10150000/10000", "side_data_type=Content light level metadata",
                           "max_content=203", "max_average=203"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
}

}  // namespace
}  // namespace quorblend::host
