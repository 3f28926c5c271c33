// A run without an image: repaints, reopens of a silent Windows Graphics Capture, the host's own
// picture of the screen and when it is taken; the capture counters; the hold of the first HDR frame;
// and the picture's pixels in each capture format.

#include <gtest/gtest.h>

#include "stream_capture/sim_screen.hpp"
#include "stream_host/media/first_image.hpp"

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;
using Clock = FirstImage::Clock;
using capture::TextureFormat;

// A capture that never hands over an image and records what the frame loop asks of it.
class SilentCapture final : public capture::ScreenCapture {
 public:
  SilentCapture(TextureFormat format, bool wgc) : format_(format), wgc_(wgc) {}
  std::expected<std::optional<capture::CapturedFrame>, capture::CaptureError> next_frame() override {
    return std::optional<capture::CapturedFrame>{};
  }
  std::expected<void, capture::CaptureError> reopen() override {
    reopens.push_back(now);
    if (reopen_error) return std::unexpected(*reopen_error);
    return {};
  }
  std::uint32_t width() const override { return 64; }
  std::uint32_t height() const override { return 32; }
  TextureFormat format() const override { return format_; }
  std::uint64_t empty_polls() const override { return 0; }
  void request_repaint() override { repaints.push_back(now); }
  std::expected<capture::CapturedFrame, capture::CaptureError> snapshot(float) override {
    pictures.push_back(now);
    if (picture_fails) return std::unexpected(capture::CaptureError{capture::CaptureErrorKind::System});
    capture::CapturedFrame f;
    f.present_time = 1;
    return f;
  }
  bool uses_wgc() const override { return wgc_; }

  Clock::duration now{};  // since run start, set by the test before each iteration
  std::vector<Clock::duration> repaints, reopens, pictures;
  std::optional<capture::CaptureError> reopen_error;
  bool picture_fails = false;

 private:
  TextureFormat format_;
  bool wgc_;
};

struct Loop {
  Loop(TextureFormat format, bool wgc)
      : capture(format, wgc), first(start, "\\\\.\\DISPLAY1", [this](std::string l) { lines.push_back(std::move(l)); }) {}
  // Ticks every 16 ms until a picture is taken, the run ends or `limit` passes; the picture's instant.
  std::optional<Clock::duration> run(Clock::duration limit) {
    for (Clock::duration t = 0ms; t <= limit; t += 16ms) {
      capture.now = t;
      auto served = first.serve_missing_image(capture, 203.0f, start + t, video);
      if (served.end) {
        end = served.end;
        return std::nullopt;
      }
      if (served.frame) return t;
    }
    return std::nullopt;
  }
  Clock::time_point start = Clock::now();
  VideoControl video;
  SilentCapture capture;
  std::vector<std::string> lines;
  FirstImage first;
  std::optional<pipeline_result::Failed> end;
};

TEST(FirstImage, when_the_first_picture_is_taken) {
  const TextureFormat bgra{TextureFormat::Kind::Bgra8, 0};
  const TextureFormat scrgb{TextureFormat::Kind::Rgba16Float, 0};
  {
    SCOPED_TRACE("still SDR desktop: a picture at 100 ms, no repaint, no line");
    Loop l(bgra, false);
    EXPECT_EQ(l.run(10s), std::optional<Clock::duration>(112ms));
    EXPECT_TRUE(l.capture.repaints.empty());
    EXPECT_TRUE(l.lines.empty());
    EXPECT_EQ(l.video.capture_pictures, 1u);
  }
  {
    SCOPED_TRACE("HDR desktop on duplication: one repaint at 100 ms, the picture 400 ms later");
    Loop l(scrgb, false);
    EXPECT_EQ(l.run(10s), std::optional<Clock::duration>(512ms));
    EXPECT_EQ(l.capture.repaints, (std::vector<Clock::duration>{112ms}));
    EXPECT_EQ(l.lines, std::vector<std::string>{
                           "vídeo: el escritorio en HDR no ha entregado ningún fotograma ni tras pedir un repintado; la "
                           "primera imagen sale de una foto GDI, que en HDR puede ser negra"});
  }
  {
    SCOPED_TRACE("HDR desktop with a silent Windows Graphics Capture: repaints, three reopens, a picture after 6 s");
    Loop l(scrgb, true);
    const auto at = l.run(10s);
    ASSERT_TRUE(at);
    EXPECT_GE(*at, 6s);
    EXPECT_LE(*at, 6400ms);
    ASSERT_EQ(l.capture.reopens.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_GE(l.capture.reopens[i], std::chrono::milliseconds(1200 * (i + 1)));
      EXPECT_LT(l.capture.reopens[i], std::chrono::milliseconds(1200 * (i + 1) + 16));
    }
    // A repaint every 250 ms in the window, and none closer together than that.
    EXPECT_GE(l.capture.repaints.size(), 23u);
    for (std::size_t i = 1; i < l.capture.repaints.size(); ++i) {
      EXPECT_GE(l.capture.repaints[i] - l.capture.repaints[i - 1], 250ms);
    }
    ASSERT_EQ(l.lines.size(), 4u);
    EXPECT_EQ(l.lines[0],
              "vídeo: Windows Graphics Capture no ha entregado nada en 1200 ms; captura reabierta sobre \\\\.\\DISPLAY1 "
              "(reapertura 1 de 3)");
    EXPECT_TRUE(l.lines[2].ends_with("(reapertura 3 de 3)"));
    EXPECT_TRUE(l.lines[3].starts_with("vídeo: Windows Graphics Capture no ha entregado ningún fotograma en 6 s"));
  }
}

TEST(FirstImage, failed_pictures_and_reopens) {
  {
    SCOPED_TRACE("a failed picture is tried again at the next tick");
    Loop l({TextureFormat::Kind::Bgra8, 0}, false);
    l.capture.picture_fails = true;
    EXPECT_FALSE(l.run(200ms));
    EXPECT_EQ(l.capture.pictures.size(), 6u);  // 112 ms .. 192 ms
    l.capture.picture_fails = false;
    EXPECT_TRUE(l.run(300ms));
    EXPECT_EQ(l.video.capture_pictures, 1u);
  }
  {
    SCOPED_TRACE("a reopen that fails is logged and the run goes on");
    Loop l({TextureFormat::Kind::Rgba16Float, 0}, true);
    l.capture.reopen_error = capture::CaptureError{capture::CaptureErrorKind::AccessDenied};
    EXPECT_TRUE(l.run(7s));
    EXPECT_EQ(l.capture.reopens.size(), 3u);
    EXPECT_TRUE(l.lines[0].starts_with("vídeo: Windows Graphics Capture no ha entregado nada y la captura no se pudo reabrir ("));
  }
  {
    SCOPED_TRACE("a screen that changed before the first image ends the run with a rebuild");
    Loop l({TextureFormat::Kind::Rgba16Float, 0}, true);
    l.capture.reopen_error = capture::CaptureError{capture::CaptureErrorKind::ModeChanged};
    EXPECT_FALSE(l.run(7s));
    ASSERT_TRUE(l.end);
    EXPECT_EQ(l.end->key, "capture.rebuild");
    EXPECT_EQ(l.end->detail,
              "la pantalla capturada (\\\\.\\DISPLAY1) cambió de tamaño o de formato antes del primer fotograma");
  }
}

TEST(FirstImage, capture_counters) {
  VideoControl v;
  capture::CapturedFrame image;
  image.present_time = 5;
  capture::CapturedFrame pointer_moved;
  pointer_moved.pointer = capture::PointerPosition{};
  const capture::CapturedFrame nothing_new;  // neither image nor pointer update
  count_capture_result(v, std::nullopt, false);
  count_capture_result(v, image, false);
  count_capture_result(v, std::nullopt, true);
  count_capture_result(v, pointer_moved, true);
  count_capture_result(v, nothing_new, true);
  count_capture_result(v, nothing_new, false);
  EXPECT_EQ(v.capture_empty_polls, 2u);
  EXPECT_EQ(v.capture_new_images, 1u);
  EXPECT_EQ(v.capture_pointer_only, 3u);
  EXPECT_EQ(v.capture_repeats, 2u);  // the empty poll and the frame without pointer update, once an image exists
  EXPECT_EQ(v.capture_pictures, 0u);
}

TEST(FirstImage, the_first_hdr_frame_waits_for_the_notice_at_most_1500_ms) {
  std::vector<std::string> lines;
  const FirstImage::LogLine log = [&](std::string l) { lines.push_back(std::move(l)); };
  const auto t0 = Clock::now();
  {
    SCOPED_TRACE("SDR stream: no hold");
    VideoControl v;
    std::optional<Clock::time_point> wait;
    EXPECT_FALSE(hold_first_hdr_frame(v, 0, wait, t0, log));
  }
  {
    SCOPED_TRACE("HDR, notice sent or a batch already out: no hold");
    VideoControl v;
    v.hdr_enabled = true;
    std::optional<Clock::time_point> wait;
    EXPECT_FALSE(hold_first_hdr_frame(v, 1, wait, t0, log));
    v.hdr_client_notified = true;
    EXPECT_FALSE(hold_first_hdr_frame(v, 0, wait, t0, log));
  }
  {
    SCOPED_TRACE("HDR without a control connection: held 1.5 s, then once and for all not");
    VideoControl v;
    v.hdr_enabled = true;
    std::optional<Clock::time_point> wait;
    EXPECT_TRUE(hold_first_hdr_frame(v, 0, wait, t0, log));
    EXPECT_TRUE(hold_first_hdr_frame(v, 0, wait, t0 + 1499ms, log));
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(hold_first_hdr_frame(v, 0, wait, t0 + 1500ms, log));
    EXPECT_EQ(lines, std::vector<std::string>{"HDR: el aviso al aparato no salió en 1500 ms (¿control sin conectar?); el "
                                              "vídeo arranca sin esperarlo"});
    EXPECT_TRUE(v.hdr_client_notified);
    EXPECT_FALSE(hold_first_hdr_frame(v, 0, wait, t0 + 1600ms, log));
  }
}

TEST(FirstImage, picture_pixels_in_each_capture_format) {
  // Two pixels as GDI gives them: white and a mid grey-blue (B, G, R, unused).
  const std::vector<std::uint8_t> gdi = {255, 255, 255, 0, 200, 100, 0, 0};
  {
    const auto img = capture::desktop_picture_in_format(gdi, 2, 1, {TextureFormat::Kind::Bgra8, 0}, 80);
    EXPECT_EQ(img.pitch, 8u);
    EXPECT_EQ(img.pixels, gdi);
  }
  {
    // 240 nits of SDR white: white is 3.0 in each colour, black 0, alpha 1.
    const auto img = capture::desktop_picture_in_format(gdi, 2, 1, {TextureFormat::Kind::Rgba16Float, 0}, 240);
    EXPECT_EQ(img.pitch, 16u);
    auto half = [&](int px, int c) { return static_cast<std::uint16_t>(img.pixels[px * 8 + c * 2] | img.pixels[px * 8 + c * 2 + 1] << 8); };
    EXPECT_EQ(half(0, 0), 0x4200);  // 3.0
    EXPECT_EQ(half(0, 3), 0x3C00);
    EXPECT_EQ(half(1, 0), 0x0000);  // red 0
    EXPECT_EQ(half(1, 3), 0x3C00);
    // Blue 200: sRGB 200/255 to linear is 0.5776, times 3 = 1.7329 → the nearest half 0x3EEE.
    EXPECT_EQ(half(1, 2), 0x3EEE);
  }
  {
    const auto img = capture::desktop_picture_in_format(gdi, 2, 1, {TextureFormat::Kind::Rgb10A2, 0}, 80);
    auto word = [&](int px) {
      std::uint32_t v = 0;
      for (int k = 0; k < 4; ++k) v |= std::uint32_t{img.pixels[px * 4 + k]} << (8 * k);
      return v;
    };
    EXPECT_EQ(word(0), 0x3FFu | 0x3FFu << 10 | 0x3FFu << 20 | 3u << 30);
    EXPECT_EQ(word(1), 0u | (100u * 4 + 1) << 10 | (200u * 4 + 3) << 20 | 3u << 30);
  }
}

TEST(FirstImage, half_precision_rounding) {
  struct Case {
    float value;
    std::uint16_t half;
  };
  const Case cases[] = {
      {0.0f, 0x0000},      {-0.0f, 0x8000},     {1.0f, 0x3C00},          {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},  {65520.0f, 0x7C00},  {1e-8f, 0x0000},         {5.960464e-8f, 0x0001},
      {6.1035156e-5f, 0x0400},                  {1.0009766f, 0x3C01},    {1.00048828f, 0x3C00},  // tie to even
      {1.00146484f, 0x3C02},                    // tie to even, upwards
  };
  for (const auto& c : cases) EXPECT_EQ(capture::float_to_half(c.value), c.half) << c.value;
}

TEST(FirstImage, the_simulated_screen_takes_its_picture_in_the_ring) {
  auto screen = std::make_shared<capture::sim::SimScreen>(capture::sim::SimScreenSettings{64, 32, {}});
  screen->set_silent(true);
  auto cap = screen->open();
  ASSERT_TRUE(cap);
  auto polled = (*cap)->next_frame();
  ASSERT_TRUE(polled);
  // Only the pointer, which every new capture reports once: no image.
  ASSERT_TRUE(*polled);
  EXPECT_EQ((*polled)->present_time, 0u);
  EXPECT_FALSE((*polled)->image);
  (*cap)->request_repaint();
  auto picture = (*cap)->snapshot(80);
  ASSERT_TRUE(picture);
  ASSERT_TRUE(picture->image);
  EXPECT_EQ(picture->image->width, 64u);
  EXPECT_EQ(picture->image->pixels.size(), 64u * 32 * 4);
  EXPECT_NE(picture->present_time, 0u);
  EXPECT_EQ(screen->repaints(), 1u);
  EXPECT_EQ(screen->pictures(), 1u);
  screen->fail_pictures(true);
  EXPECT_FALSE((*cap)->snapshot(80));
}

TEST(FirstImage, a_silent_10_bit_desktop_reopens_its_pool_and_takes_a_half_float_picture) {
  // The simulated desktop's own graphics-capture pool, silent: every reopen opens a new pool, and the
  // picture after 6 s is in the ring's half-float format, not the desktop's 10-bit one.
  auto screen = std::make_shared<capture::sim::SimScreen>(
      capture::sim::SimScreenSettings{64, 32, {TextureFormat::Kind::Rgb10A2, 0}});
  screen->set_silent(true);
  auto cap = screen->open();
  ASSERT_TRUE(cap);
  ASSERT_TRUE((*cap)->uses_wgc());
  const auto start = Clock::now();
  VideoControl video;
  std::vector<std::string> lines;
  FirstImage first(start, "\\\\.\\DISPLAY1", [&](std::string l) { lines.push_back(std::move(l)); });
  std::optional<capture::CapturedFrame> picture;
  for (auto t = 0ms; t <= 7s && !picture; t += 16ms) {
    auto polled = (*cap)->next_frame();
    ASSERT_TRUE(polled);
    if (*polled && (*polled)->present_time != 0) FAIL() << "a silent desktop handed over an image";
    auto served = first.serve_missing_image(**cap, 203.0f, start + t, video);
    ASSERT_FALSE(served.end);
    picture = std::move(served.frame);
  }
  ASSERT_TRUE(picture && picture->image);
  EXPECT_EQ(screen->reopens(), 3u);
  EXPECT_EQ(screen->graphics_opens(), 4u);
  EXPECT_TRUE((*cap)->uses_wgc());
  EXPECT_EQ(picture->image->format, (TextureFormat{TextureFormat::Kind::Rgba16Float, 0}));
  EXPECT_EQ(picture->image->pitch, 64u * 8);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[3].starts_with("vídeo: Windows Graphics Capture no ha entregado ningún fotograma en 6 s"));
}

}  // namespace
}  // namespace quorblend::host
