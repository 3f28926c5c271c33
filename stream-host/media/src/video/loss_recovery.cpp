/*
 * Turns the client's loss reports and key frame requests into a decision for the next frame. On
 * the video thread, decide_keyframe runs first, then apply_invalidation, which may still turn the
 * frame into a key frame; after encoding comes handed_off for a frame that went out, or put_back
 * when the encoder was busy. Requests arrive through the shared VideoControl, by atomics and a
 * mutex-guarded range, so they are taken out before being acted on and restored if no frame
 * answered them.
 */
#include "stream_host/media/loss_recovery.hpp"

#include <algorithm>
#include <mutex>

namespace quorblend::host {

namespace {

constexpr auto kKeyframeSpacing = std::chrono::milliseconds(200);
// A request within a round trip of the last key frame, plus the key frame's paced sending and the two
// frames a client waits before it gives a frame up, was sent before the client could have that key
// frame: it asks for the same loss again. A later one follows a new loss (the key frame itself, often).
constexpr auto kAnswerMargin = std::chrono::milliseconds(60);

std::string range_text(std::uint32_t first, std::uint32_t last) {
  return std::to_string(first) + ".." + std::to_string(last);
}

}  // namespace

// Invalidation requires a client that states no reference limit (0) and an encoder able to do it.
// A client keeping a single reference gets intra refresh if it is running. apply_invalidation
// treats the other two modes alike: a reported loss leads to a key frame.
RepairMode choose_repair_mode(std::uint32_t client_max_ref_frames, bool encoder_can_invalidate, bool intra_refresh_on) {
  if (client_max_ref_frames == 0 && encoder_can_invalidate) return RepairMode::ReferenceInvalidation;
  if (client_max_ref_frames == 1 && intra_refresh_on) return RepairMode::IntraRefresh;
  return RepairMode::Keyframe;
}

LossRecovery::LossRecovery(VideoControl& video, RepairMode mode, LogLine log, Clock::time_point run_start)
    : video_(video), mode_(mode), log_(std::move(log)), share_(run_start), reports_seen_(video.loss_reports.load()) {}

void LossRecovery::update_repair_percent(Clock::time_point now) {
  const std::uint32_t wanted =
      std::clamp<std::uint32_t>(video_.fec_percent.load(), RepairShare::kMinPercent, RepairShare::kMaxPercent);
  if (wanted != share_.request()) {
    share_.set_request(wanted);
    log_("reparación: " + std::to_string(wanted) + " % (la pide el cliente)");
  }
  const std::uint64_t reports = video_.loss_reports.load();
  // Before the run's first frame went out a request cannot be about a lost one (a client's decoder
  // asks for a key frame as it starts).
  const std::uint64_t fresh = frames_handed_off_ == 0 ? 0 : reports - reports_seen_;
  // Advanced even before the first frame, so early reports are dropped rather than counted later.
  reports_seen_ = reports;
  if (const auto change = share_.update(now, fresh)) {
    log_("vídeo: reparación " + std::to_string(change->from) + " % → " + std::to_string(change->to) +
         " % (pérdidas: " + change->losses + ")");
  }
  video_.fec_percent_in_force = share_.percent();
  video_.key_fec_percent_in_force = share_.key_percent();
}

bool LossRecovery::decide_keyframe(Clock::time_point now) {
  keyframe_now_ = true;
  // Until a frame has gone out, each attempt must be a key frame, because the client has nothing
  // to predict from.
  if (frames_handed_off_ == 0) return true;
  // The exchange reads and clears in one step, so a request arriving just afterwards is kept for
  // the next frame.
  if (!video_.keyframe_wanted.exchange(false)) {
    keyframe_now_ = false;
  } else if (last_keyframe_at_ && now - *last_keyframe_at_ < keyframe_spacing()) {
    // A request that comes too soon is put back rather than dropped, and is answered by a later
    // frame once the spacing has passed.
    video_.keyframe_wanted = true;
    ++deferred_requests_;
    keyframe_now_ = false;
  }
  return keyframe_now_;
}

LossRecovery::Clock::duration LossRecovery::keyframe_spacing() const {
  const std::uint32_t rtt = video_.control_rtt_ms;
  if (rtt == VideoControl::kRttUnknown) return kKeyframeSpacing;
  // A 30 ms round trip gives 90 ms; one of 180 ms would give 240 and is held to 200.
  return std::min<Clock::duration>(kKeyframeSpacing, std::chrono::milliseconds(rtt) + kAnswerMargin);
}

void LossRecovery::apply_invalidation(encode::VideoEncoder& encoder, std::uint32_t next_frame_index) {
  invalidated_.reset();
  taken_.reset();
  std::uint32_t first = 0, last = 0;
  {
    // The lock covers just the copy, so the threads reporting losses do not wait for the encoder
    // call.
    std::lock_guard lock(video_.invalidation_mutex);
    if (!video_.invalidation_pending) return;
    video_.invalidation_pending = false;
    first = video_.invalidation_first;
    last = video_.invalidation_last;
  }
  // Remembered even when a key frame answers the loss, so put_back can restore it if that frame is
  // not encoded.
  taken_ = std::pair{first, last};
  if (keyframe_now_) return;  // the keyframe repairs the loss
  // Frames encoded after the loss may have been predicted from it, so the range runs up to the
  // last one made: with 100..102 lost and 110 next, 100..109 is invalidated. The check for 0 keeps
  // the subtraction from wrapping.
  const std::uint32_t end = std::max(last, next_frame_index == 0 ? 0 : next_frame_index - 1);
  if (mode_ == RepairMode::ReferenceInvalidation) {
    if (encoder.invalidate_ref_frames(first, end)) {
      ++video_.invalidations_applied;
      invalidated_ = std::pair{first, end};
      return;
    }
    ++video_.invalidations_by_keyframe;
    log_("RFI: perdidos " + range_text(first, last) + " → el codificador no pudo invalidarlos (" +
         encoder.last_error_detail() + "): fotograma clave");
  } else {
    ++video_.invalidations_by_keyframe;
    log_("RFI: perdidos " + range_text(first, last) +
         " → sin recuperación por referencias en esta sesión: fotograma clave");
  }
  keyframe_now_ = true;
}

VideoFrameKind LossRecovery::report_invalidation_outcome(encode::FrameType returned) {
  // What the encoder returned decides: a key frame is reported as such even if an invalidation had
  // been applied.
  if (returned == encode::FrameType::Key) return VideoFrameKind::Key;
  if (!invalidated_) return VideoFrameKind::Other;
  const auto [first, end] = *invalidated_;
  if (returned == encode::FrameType::Intra) {
    log_("RFI: invalidadas " + range_text(first, end) +
         " → no quedaba referencia anterior: fotograma intra sin clave (tipo 5)");
  } else {
    log_("RFI: invalidadas " + range_text(first, end) +
         " → recuperación sobre referencias anteriores a la pérdida (tipo 5)");
  }
  return VideoFrameKind::InvalidationAnswer;
}

void LossRecovery::put_back() {
  // Needed because decide_keyframe may already have cleared the request.
  if (keyframe_now_) video_.keyframe_wanted = true;
  if (taken_) {
    std::lock_guard lock(video_.invalidation_mutex);
    auto [first, last] = *taken_;
    // A newer report may have arrived meanwhile, and there is room for one range, so both are
    // merged into one that covers them: 100..102 and 105..106 become 100..106.
    if (video_.invalidation_pending) {
      first = std::min(first, video_.invalidation_first);
      last = std::max(last, video_.invalidation_last);
    }
    video_.invalidation_pending = true;
    video_.invalidation_first = first;
    video_.invalidation_last = last;
  }
  taken_.reset();
  invalidated_.reset();
}

void LossRecovery::handed_off(bool keyframe, Clock::time_point now) {
  // The first call ends the forced key frames and lets loss reports count, so it must be made just
  // for frames that really went out. The time of a key frame is what the request spacing is
  // measured from.
  ++frames_handed_off_;
  if (keyframe) last_keyframe_at_ = now;
}

}  // namespace quorblend::host
