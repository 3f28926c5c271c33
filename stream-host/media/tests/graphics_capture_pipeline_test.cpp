// An HDR stream of the simulated PC's HDR desktop through a real pipeline run: the start report says
// where the frames come from (Windows Graphics Capture, or duplication and why), and the video goes
// on to the client either way, also after the capture item closes in the middle of the stream.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "core/channel.hpp"
#include "stream_host/transport/dual_udp.hpp"
#include "stream_host/media/sim_video.hpp"

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;
using capture::TextureFormat;

struct HdrRun {
  std::vector<std::string> logs;
  std::vector<session_event::Error> errors;
  std::uint64_t datagrams = 0;
  bool ended_early = false;
};

// Streams until `done` holds (or 30 s pass) and then stops the run.
HdrRun stream_hdr(const std::shared_ptr<capture::sim::SimScreen>& screen,
                  const std::function<bool(const HdrRun&)>& done,
                  const std::function<void(HdrRun&)>& midway = {}) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket out(io), sink(io);
  out.open(boost::asio::ip::udp::v4());
  out.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  sink.open(boost::asio::ip::udp::v4());
  sink.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  sink.non_blocking(true);
  auto socket = std::make_shared<DualUdpSocket>(std::move(out));

  auto video = std::make_shared<VideoControl>();
  video->requested_bitrate_kbps = 2000;
  video->hdr_client_notified = true;  // the session's HDR notice already went out
  video->client_address = UdpEndpoint{boost::asio::ip::make_address("127.0.0.1"), sink.local_endpoint().port()};
  auto [tx, rx] = make_channel<SessionEvent>();
  StreamParams params;
  params.width = 320;
  params.height = 192;
  params.fps = 60;
  params.packet_size = 1024;
  params.bitrate_kbps = 2000;
  params.codec = 2;  // AV1 of 10 bits: the 10-bit HEVC library leaks, which the leak checker reports
  params.ten_bit = true;
  params.hdr = true;

  std::atomic<bool> returned{false};
  std::thread pipeline([events = tx, video, socket, params, screen, &returned] {
    SimVideoPlatform platform(screen);
    // Not the session's first run: the small test desktop encodes about as small as a black screen, and
    // a first run that a loaded machine keeps short of its datagrams 2.5 s in would be ended as one that
    // captures black (a check of its own, not what these tests look at).
    VideoRunContext context{&events, video, socket, false};
    (void)run_video_pipeline(params, context, platform);
    returned = true;
  });
  release_sender(tx);

  HdrRun run;
  bool midway_done = !midway;
  std::array<std::uint8_t, 2048> buffer{};
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until && !returned) {
    while (auto e = rx.try_receive()) {
      if (auto* log = std::get_if<session_event::Log>(&*e)) run.logs.push_back(log->text);
      if (auto* error = std::get_if<session_event::Error>(&*e)) run.errors.push_back(*error);
    }
    boost::system::error_code ec;
    while (sink.receive(boost::asio::buffer(buffer), 0, ec) > 0 && !ec) run.datagrams++;
    if (!midway_done && run.datagrams >= 20) {
      midway(run);
      midway_done = true;
    }
    if (midway_done && done(run)) break;
    std::this_thread::sleep_for(5ms);
  }
  run.ended_early = returned;
  video->stop = true;
  pipeline.join();
  while (auto e = rx.try_receive()) {
    if (auto* log = std::get_if<session_event::Log>(&*e)) run.logs.push_back(log->text);
  }
  return run;
}

// The run's log, one line each: what a failed check shows.
std::string log_text(const HdrRun& run) {
  std::string text;
  for (const auto& l : run.logs) text += l + "\n";
  return text;
}

std::string hdr_line(const HdrRun& run) {
  for (const auto& l : run.logs) {
    if (l.starts_with("HDR: SÍ")) return l;
  }
  return {};
}

TEST(GraphicsCapturePipeline, the_start_report_says_where_hdr_frames_come_from_and_the_video_flows) {
  struct Case {
    TextureFormat desktop;
    bool refused;
    std::string capture_text;
    std::string remark;
  };
  const std::string refused_notice =
      " · AVISO: no se pudo abrir Windows Graphics Capture (capture.error.system (0x80040154)); se sigue con la "
      "duplicación, que en HDR suele entregar negro";
  const Case cases[] = {
      {{TextureFormat::Kind::Rgba16Float, 0}, false, "RGBA float16 scRGB (HDR)",
       " · los fotogramas salen de Windows Graphics Capture (el cursor va pintado en ellos)"},
      // A 10-bit desktop is streamed from the pool's half floats.
      {{TextureFormat::Kind::Rgb10A2, 0}, false, "RGBA float16 scRGB (HDR)",
       " · los fotogramas salen de Windows Graphics Capture (el cursor va pintado en ellos)"},
      {{TextureFormat::Kind::Rgba16Float, 0}, true, "RGBA float16 scRGB (HDR)", refused_notice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(capture::texture_format_text(c.desktop) + (c.refused ? " refused" : ""));
    auto screen = std::make_shared<capture::sim::SimScreen>(capture::sim::SimScreenSettings{320, 192, c.desktop});
    if (c.refused) {
      screen->fail_graphics_capture(capture::CaptureError{capture::CaptureErrorKind::System, {},
                                                          static_cast<std::int32_t>(0x80040154u)});
    }
    auto run = stream_hdr(screen, [](const HdrRun& r) { return r.datagrams >= 60; });
    EXPECT_FALSE(run.ended_early) << log_text(run);
    EXPECT_TRUE(run.errors.empty());
    EXPECT_GE(run.datagrams, 60u);
    const std::string line = hdr_line(run);
    EXPECT_NE(line.find("· captura " + c.capture_text + " ("), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(c.remark)) << line;
    EXPECT_EQ(screen->graphics_frames() > 0, !c.refused);
  }
}

TEST(GraphicsCapturePipeline, a_closed_capture_item_is_reopened_and_the_stream_goes_on) {
  auto screen = std::make_shared<capture::sim::SimScreen>(
      capture::sim::SimScreenSettings{320, 192, {TextureFormat::Kind::Rgba16Float, 0}});
  std::uint64_t datagrams_at_close = 0, frames_at_close = 0;
  auto run = stream_hdr(
      screen,
      [&](const HdrRun& r) {
        return screen->graphics_opens() >= 2 && screen->graphics_frames() > frames_at_close + 10 &&
               r.datagrams > datagrams_at_close + 20;
      },
      [&](HdrRun& r) {
        datagrams_at_close = r.datagrams;
        frames_at_close = screen->graphics_frames();
        screen->close_graphics_item();
      });
  EXPECT_FALSE(run.ended_early) << log_text(run);
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(screen->graphics_opens(), 2u);
  EXPECT_EQ(screen->reopens(), 1u);
  EXPECT_GT(screen->graphics_frames(), frames_at_close + 10);
}

}  // namespace
}  // namespace quorblend::host
#endif
