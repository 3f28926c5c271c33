/*
 * Gets a video run its first picture when the capture has delivered none, counts what each poll
 * brought, and holds back the first HDR frame for a while. While no image exists,
 * serve_missing_image is meant to be called repeatedly: it asks for repaints, reopens a Windows
 * Graphics Capture that stays silent, and falls back to a snapshot last. An empty result means
 * there is nothing yet. Times kept between calls pace these steps, so the calls must share one
 * FirstImage and a clock that moves forward.
 */
#include "stream_host/media/first_image.hpp"

#include <mutex>
#include <variant>

namespace quorblend::host {

namespace {

using namespace std::chrono_literals;

constexpr auto kWgcWindowStart = 100ms;
constexpr auto kWgcWindowEnd = 6s;
constexpr auto kWgcRepaintPeriod = 250ms;
constexpr auto kWgcReopenSpacing = 1200ms;
constexpr std::uint32_t kWgcReopens = 3;
constexpr auto kFirstPictureAfter = 100ms;
constexpr auto kRepaintGrace = 400ms;
constexpr auto kHdrNoticeWait = 1500ms;

bool hdr_format(capture::TextureFormat f) {
  return f.kind == capture::TextureFormat::Kind::Rgba16Float || f.kind == capture::TextureFormat::Kind::Rgb10A2;
}

}  // namespace

FirstImage::FirstImage(Clock::time_point run_start, std::string output_name, LogLine log)
    : run_start_(run_start), last_reopen_attempt_(run_start), output_name_(std::move(output_name)), log_(std::move(log)) {}

void FirstImage::repaint(capture::ScreenCapture& capture, Clock::time_point now) {
  last_repaint_ = now;
  capture.request_repaint();
  repaint_requested_ = true;
}

FirstImage::Served FirstImage::serve_missing_image(capture::ScreenCapture& capture, float sdr_white_nits,
                                                   Clock::time_point now, VideoControl& video) {
  const auto t = now - run_start_;
  const bool wgc = capture.uses_wgc();
  // Inside this window the branch always returns, so Windows Graphics Capture can't reach the
  // snapshot below before 6 s.
  if (wgc && t >= kWgcWindowStart && t < kWgcWindowEnd) {
    if (!last_repaint_ || now - *last_repaint_ >= kWgcRepaintPeriod) repaint(capture, now);
    // Spacing is measured from the run's start, so with frequent calls the attempts fall near 1.2,
    // 2.4 and 3.6 s. Failed ones count too; after the third, only repaints continue.
    if (now - last_reopen_attempt_ < kWgcReopenSpacing || reopen_count_ >= kWgcReopens) return {};
    last_reopen_attempt_ = now;
    ++reopen_count_;
    auto reopened = capture.reopen();
    if (reopened) {
      log_("vídeo: Windows Graphics Capture no ha entregado nada en 1200 ms; captura reabierta sobre " + output_name_ +
           " (reapertura " + std::to_string(reopen_count_) + " de " + std::to_string(kWgcReopens) + ")");
    } else if (reopened.error().kind == capture::CaptureErrorKind::ModeChanged) {
      return {std::nullopt, pipeline_result::Failed{"capture.rebuild", "la pantalla capturada (" + output_name_ +
                                                                           ") cambió de tamaño o de formato antes del primer fotograma"}};
    } else {
      log_("vídeo: Windows Graphics Capture no ha entregado nada y la captura no se pudo reabrir (" +
           capture::capture_error_text(reopened.error()) + ")");
    }
    return {};
  }
  if (t < kFirstPictureAfter) return {};
  // An HDR desktop gets one repaint before any snapshot: asked for at 100 ms, it puts the snapshot
  // off until 500 ms. Other formats without a pending repaint go straight to the snapshot.
  if (hdr_format(capture.format()) && !repaint_requested_) {
    repaint(capture, now);
    return {};
  }
  // This also covers repaints from the window above: one made at 5.9 s delays the snapshot to 6.3
  // s.
  if (last_repaint_ && now - *last_repaint_ < kRepaintGrace) return {};
  auto picture = capture.snapshot(sdr_white_nits);
  if (!picture) return {};  // tried again at the next iteration
  ++video.capture_pictures;
  if (wgc) {
    log_("vídeo: Windows Graphics Capture no ha entregado ningún fotograma en 6 s pese a pedir un repintado cada 250 ms; "
         "la primera imagen sale de una foto GDI, que en HDR puede ser negra");
  } else if (hdr_format(capture.format())) {
    log_("vídeo: el escritorio en HDR no ha entregado ningún fotograma ni tras pedir un repintado; la primera imagen sale "
         "de una foto GDI, que en HDR puede ser negra");
  }
  return {std::move(*picture), std::nullopt};
}

// Each poll lands in exactly one of three counters: empty, new image or pointer only, the last
// known by a present time of 0. capture_repeats is added on top when an image exists and the poll
// brought neither a new one nor pointer data.
void count_capture_result(VideoControl& video, const std::optional<capture::CapturedFrame>& polled, bool have_image) {
  if (!polled) {
    ++video.capture_empty_polls;
    if (have_image) ++video.capture_repeats;
    return;
  }
  if (polled->present_time != 0) {
    ++video.capture_new_images;
    return;
  }
  ++video.capture_pointer_only;
  if (have_image && std::holds_alternative<std::monostate>(polled->pointer)) ++video.capture_repeats;
}

// Returns true while the frame must wait. The caller owns wait_start and has to keep it between
// calls, since the 1500 ms run from the first call that had to wait.
bool hold_first_hdr_frame(VideoControl& video, std::uint64_t batches_sent,
                          std::optional<std::chrono::steady_clock::time_point>& wait_start,
                          std::chrono::steady_clock::time_point now, const FirstImage::LogLine& log) {
  bool hdr = false;
  {
    // The flag is copied out so the lock is already released when the log callback runs.
    std::lock_guard lock(video.hdr_mutex);
    hdr = video.hdr_enabled;
  }
  if (!hdr || batches_sent != 0 || video.hdr_client_notified) return false;
  if (!wait_start) wait_start = now;
  if (now - *wait_start < kHdrNoticeWait) return true;
  log("HDR: el aviso al aparato no salió en 1500 ms (¿control sin conectar?); el vídeo arranca sin esperarlo");
  // Marking the notice as given makes later calls return false at once, so the message is logged
  // once even if no batch has left yet.
  video.hdr_client_notified = true;
  return false;
}

}  // namespace quorblend::host
