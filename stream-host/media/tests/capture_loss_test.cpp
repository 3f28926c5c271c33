// A lost screen reopened in place or handed back as a rebuild, and the black-picture test of a
// session's first run, on a virtual clock.

#include <gtest/gtest.h>

#include <deque>

#include "stream_host/media/capture_loss.hpp"

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;
using Clock = CaptureLoss::Clock;
using capture::CaptureError;
using capture::CaptureErrorKind;

// A capture whose reopens answer from a script (empty: success) and are recorded.
class ReopenScript final : public capture::ScreenCapture {
 public:
  std::expected<std::optional<capture::CapturedFrame>, CaptureError> next_frame() override {
    return std::optional<capture::CapturedFrame>{};
  }
  std::expected<void, CaptureError> reopen() override {
    reopens++;
    if (answers.empty()) return {};
    const auto a = answers.front();
    answers.pop_front();
    if (a) return std::unexpected(*a);
    return {};
  }
  std::uint32_t width() const override { return 64; }
  std::uint32_t height() const override { return 32; }
  capture::TextureFormat format() const override { return {}; }
  std::uint64_t empty_polls() const override { return 0; }
  void request_repaint() override {}
  std::expected<capture::CapturedFrame, CaptureError> snapshot(float) override {
    return std::unexpected(CaptureError{CaptureErrorKind::System});
  }

  std::deque<std::optional<CaptureError>> answers;
  int reopens = 0;
};

struct LossRun {
  Clock::time_point start = Clock::now();
  ReopenScript capture;
  std::vector<std::string> lines;
  CaptureLoss loss{start, "\\\\.\\DISPLAY1", true, [this](std::string l) { lines.push_back(std::move(l)); }};
  // Polls failing with `error` every 10 ms from `from` until the run ends, the screen is back or
  // `until` passes.
  CaptureLoss::Outcome lose(CaptureError error, Clock::duration from, Clock::duration until) {
    for (auto t = from; t <= until; t += 10ms) {
      auto o = loss.poll_failed(error, capture, start + t);
      if (o.end || o.reopened) {
        at = t;
        return o;
      }
    }
    return {};
  }
  Clock::duration at{};
};

const CaptureError kLost{CaptureErrorKind::AccessLost};
const CaptureError kGone{CaptureErrorKind::NoSuchOutput};

TEST(CaptureLoss, a_screen_lost_for_good_is_rebuilt_after_twelve_attempts_500_ms_apart) {
  LossRun r;
  r.capture.answers.assign(20, kGone);
  const auto o = r.lose(kLost, 0ms, 10s);
  ASSERT_TRUE(o.end);
  EXPECT_EQ(o.end->key, "capture.rebuild");
  EXPECT_EQ(o.end->detail, "la pantalla capturada se perdió y no se pudo reabrir en 12 intentos (" +
                               capture::capture_error_text(kGone) + ")");
  EXPECT_EQ(r.capture.reopens, 12);
  // The first attempt waits for 500 ms after the run's set-up; the twelfth comes 5.5 s later.
  EXPECT_EQ(r.at, 6000ms);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], "vídeo: la captura perdió la pantalla (" + capture::capture_error_text(kLost) +
                            ") y no se pudo reabrir todavía (" + capture::capture_error_text(kGone) + "); se sigue intentando");
}

TEST(CaptureLoss, losses_that_come_back_count_their_reopens_and_start_the_failures_again) {
  LossRun r;
  // First loss: three failed attempts, then back. Second loss: back at once.
  r.capture.answers = {kGone, kGone, kGone, std::nullopt};
  auto o = r.lose(CaptureError{CaptureErrorKind::AccessDenied}, 0ms, 10s);
  ASSERT_TRUE(o.reopened);
  EXPECT_EQ(r.at, 2000ms);
  o = r.lose(CaptureError{CaptureErrorKind::OutputBusy}, r.at + 100ms, 20s);
  ASSERT_TRUE(o.reopened);
  EXPECT_EQ(r.at, 2500ms) << "at most one attempt every 500 ms";
  // A third loss whose attempts fail logs the not-yet line again: the failure count started over.
  r.capture.answers = {kGone, std::nullopt};
  o = r.lose(kLost, r.at + 10ms, 30s);
  ASSERT_TRUE(o.reopened);
  ASSERT_EQ(r.lines.size(), 5u);
  const std::string denied = capture::capture_error_text(CaptureError{CaptureErrorKind::AccessDenied});
  EXPECT_TRUE(r.lines[0].starts_with("vídeo: la captura perdió la pantalla (" + denied + ") y no se pudo reabrir todavía"));
  EXPECT_EQ(r.lines[1], "vídeo: la captura perdió la pantalla (" + denied + "); reabierta sobre \\\\.\\DISPLAY1 (reapertura 1)");
  EXPECT_EQ(r.lines[2], "vídeo: la captura perdió la pantalla (" + capture::capture_error_text(CaptureError{CaptureErrorKind::OutputBusy}) +
                            "); reabierta sobre \\\\.\\DISPLAY1 (reapertura 2)");
  EXPECT_TRUE(r.lines[3].find("no se pudo reabrir todavía") != std::string::npos);
  EXPECT_TRUE(r.lines[4].ends_with("(reapertura 3)"));
  EXPECT_EQ(r.loss.reopen_count(), 3u);
}

TEST(CaptureLoss, what_ends_the_run_at_once) {
  struct Case {
    CaptureError poll;
    std::optional<CaptureError> reopen;
    std::string key, detail;
  };
  const Case cases[] = {
      // The screen back with another size or format.
      {kLost, CaptureError{CaptureErrorKind::ModeChanged}, "capture.rebuild",
       "la pantalla capturada (\\\\.\\DISPLAY1) cambió de tamaño o de formato"},
      // Errors that are not a loss end the run with their own key.
      {kGone, std::nullopt, "capture.error.noSuchOutput", capture::capture_error_text(kGone)},
      {CaptureError{CaptureErrorKind::ModeChanged}, std::nullopt, "capture.error.accessLost",
       capture::capture_error_text(CaptureError{CaptureErrorKind::ModeChanged})},
      {CaptureError{CaptureErrorKind::UnsupportedFormat}, std::nullopt, "capture.error.unsupportedFormat",
       capture::capture_error_text(CaptureError{CaptureErrorKind::UnsupportedFormat})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    LossRun r;
    if (c.reopen) r.capture.answers = {*c.reopen};
    const auto o = r.lose(c.poll, 0ms, 2s);
    ASSERT_TRUE(o.end);
    EXPECT_EQ(o.end->key, c.key);
    EXPECT_EQ(o.end->detail, c.detail);
    EXPECT_TRUE(r.lines.empty());
  }
}

TEST(CaptureLoss, the_reopened_line_counts_the_reopens_before_the_first_frame) {
  LossRun r;
  ASSERT_TRUE(r.loss.poll_failed(kLost, r.capture, r.start + 600ms, 2).reopened);
  EXPECT_EQ(r.lines.back(), "vídeo: la captura perdió la pantalla (" + capture::capture_error_text(kLost) +
                                "); reabierta sobre \\\\.\\DISPLAY1 (reapertura 3)");
}

TEST(CaptureLoss, black_picture_from_the_start) {
  struct Frame {
    Clock::duration at;
    std::uint64_t bytes;
    bool key;
  };
  struct Case {
    const char* name;
    bool first_run;
    std::vector<Frame> frames;
    std::optional<std::string> detail;  // the rebuild's detail; none: never fires
  };
  // A small key frame, then small frames every 100 ms up to 4 s.
  auto stream = [](std::uint64_t key_bytes, std::uint64_t p_bytes, Clock::duration first = 0ms) {
    std::vector<Frame> f{{first, key_bytes, true}};
    for (auto t = first + 100ms; t <= 4s; t += 100ms) f.push_back({t, p_bytes, false});
    return f;
  };
  const Case cases[] = {
      {"black first run", true, stream(2999, 100), "la imagen capturada sale NEGRA desde el arranque (fotograma clave mayor 2999 B, "
                                                   "5 KB en 2.5 s; uno normal de este escritorio pesa decenas de KB)"},
      {"a normal key frame", true, stream(3000, 100), std::nullopt},
      {"a busy picture", true, stream(2000, 11000), std::nullopt},
      {"a run after a rebuild", false, stream(2000, 100), std::nullopt},
      {"no key frame before the window", true, stream(0, 100, 3600ms), std::nullopt},
      // Only P frames until 3.5 s: the first key frame comes too late for the test.
      {"the key frame after 3.5 s", true, {{1s, 100, false}, {3600ms, 100, true}, {3700ms, 100, false}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    CaptureLoss loss(start, "\\\\.\\DISPLAY1", c.first_run, [](std::string) {});
    std::optional<pipeline_result::Failed> end;
    for (const auto& f : c.frames) {
      if ((end = loss.frame_sent(f.bytes, f.key && f.bytes > 0, start + f.at))) break;
    }
    if (!c.detail) {
      EXPECT_FALSE(end) << end->detail;
      continue;
    }
    ASSERT_TRUE(end);
    EXPECT_EQ(end->key, "capture.rebuild");
    EXPECT_EQ(end->detail, *c.detail);
  }
}

}  // namespace
}  // namespace quorblend::host
