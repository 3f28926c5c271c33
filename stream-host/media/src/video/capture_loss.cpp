/*
 * Decides when a video run must end because its capture is lost or shows only black. On a failed
 * poll it ends the run at once for errors other than access loss; for access loss it reopens the
 * capture at spaced intervals until it succeeds or the attempts run out. Separately, it adds up
 * the size of each sent frame and, early in the first run, treats very small totals as a black
 * picture. Both paths report through a Failed value, and an empty one lets the run go on.
 */
#include "stream_host/media/capture_loss.hpp"

#include <cstdio>

namespace quorblend::host {
namespace {

using namespace std::chrono_literals;

constexpr auto kReopenSpacing = 500ms;
// A failure series ends the run at its twelfth failed attempt.
constexpr std::uint32_t kReopenAttempts = 12;
constexpr auto kBlackTestFrom = 2500ms;
constexpr auto kBlackTestUntil = 3500ms;
constexpr std::uint64_t kBlackKeyframeBytes = 3000;
constexpr std::uint64_t kBlackRunBytes = 256 * 1024;

}  // namespace

CaptureLoss::CaptureLoss(Clock::time_point run_start, std::string output_name, bool first_run, LogLine log)
    : run_start_(run_start),
      last_reopen_attempt_(run_start),
      output_name_(std::move(output_name)),
      first_run_(first_run),
      log_(std::move(log)) {}

CaptureLoss::Outcome CaptureLoss::poll_failed(const capture::CaptureError& error, capture::ScreenCapture& capture,
                                              Clock::time_point now, std::uint32_t earlier_reopens) {
  if (!capture::is_access_loss(error)) {
    return {false, pipeline_result::Failed{std::string(capture::capture_error_key(error)), capture::capture_error_text(error)}};
  }
  // The stamp begins at the run's start, so a loss at 200 ms is first retried at 500 ms. Polls
  // that fail in between return an empty outcome and don't count as attempts.
  if (now - last_reopen_attempt_ < kReopenSpacing) return {};
  last_reopen_attempt_ = now;
  const std::string lost = capture::capture_error_text(error);
  auto reopened = capture.reopen();
  if (reopened) {
    ++reopen_count_;
    // A success closes the failure series, so the next loss has all its attempts again and logs
    // its first failure again.
    reopen_failures_ = 0;
    // A display change may have renumbered the monitor the capture came back on.
    if (std::string name = capture.output_name(); !name.empty()) output_name_ = std::move(name);
    // The logged number continues the caller's count: 2 reopenings here after 3 earlier ones read
    // as number 5.
    log_("vídeo: la captura perdió la pantalla (" + lost + "); reabierta sobre " + output_name_ + " (reapertura " +
         std::to_string(reopen_count_ + earlier_reopens) + ")");
    return {true, std::nullopt};
  }
  // A changed mode ends the run at the first attempt, without using up the remaining ones.
  if (reopened.error().kind == capture::CaptureErrorKind::ModeChanged) {
    return {false, pipeline_result::Failed{"capture.rebuild", "la pantalla capturada (" + output_name_ +
                                                                  ") cambió de tamaño o de formato"}};
  }
  const std::string why = capture::capture_error_text(reopened.error());
  if (reopen_failures_ == 0) {
    log_("vídeo: la captura perdió la pantalla (" + lost + ") y no se pudo reabrir todavía (" + why +
         "); se sigue intentando");
  }
  // With attempts at least 500 ms apart, the twelfth comes no sooner than 5.5 s after the first.
  if (++reopen_failures_ >= kReopenAttempts) {
    return {false, pipeline_result::Failed{"capture.rebuild", "la pantalla capturada se perdió y no se pudo reabrir en " +
                                                                  std::to_string(kReopenAttempts) + " intentos (" + why + ")"}};
  }
  return {};
}

std::optional<pipeline_result::Failed> CaptureLoss::frame_sent(std::uint64_t encoded_bytes, bool keyframe,
                                                               Clock::time_point now) {
  // Counted before the early returns, so the test in the window judges everything sent since the
  // start of the run.
  run_bytes_ += encoded_bytes;
  if (keyframe && encoded_bytes > largest_keyframe_) largest_keyframe_ = encoded_bytes;
  if (!first_run_ || largest_keyframe_ == 0) return std::nullopt;
  const auto since = now - run_start_;
  if (since < kBlackTestFrom || since >= kBlackTestUntil) return std::nullopt;
  // Both figures must be small. At 3 s, a largest keyframe of 2000 B with 100 KB sent fails the
  // run; a keyframe of 3000 B or a total of 262144 B passes.
  if (largest_keyframe_ >= kBlackKeyframeBytes || run_bytes_ >= kBlackRunBytes) return std::nullopt;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(since).count());
  pipeline_result::Failed black{"capture.rebuild",
                                "la imagen capturada sale NEGRA desde el arranque (fotograma clave mayor " +
                                    std::to_string(largest_keyframe_) + " B, " + std::to_string(run_bytes_ / 1024) + " KB en " +
                                    seconds + " s; uno normal de este escritorio pesa decenas de KB)",
                                true};
  return black;
}

std::string monitor_switch_detail(const std::string& output_name) {
  return "cambio de monitor pedido por el aparato (desde " + output_name + ")";
}

}  // namespace quorblend::host
