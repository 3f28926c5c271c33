/*
 * Decides whether a capture also uses Windows Graphics Capture, and reads frames from its pool
 * into a three-slot ring. The duplication format selects it: open_graphics_companion serves the
 * first opening, and reopen_graphics_companion a later one, when the ring's format is already
 * fixed. If a wanted pool cannot be opened, the caller gets a notice and goes on with duplication,
 * as long as the ring can take its frames.
 */
#include "stream_capture/graphics_capture.hpp"

namespace quorblend::capture {

bool wants_graphics_capture(TextureFormat duplication_format) {
  return duplication_format.kind == TextureFormat::Kind::Rgba16Float ||
         duplication_format.kind == TextureFormat::Kind::Rgb10A2;
}

// An open graphics pool fixes the ring at Rgba16Float, even when duplication is Rgb10A2.
TextureFormat capture_ring_format(TextureFormat duplication_format, bool graphics_capture_open) {
  if (graphics_capture_open) return {TextureFormat::Kind::Rgba16Float, 0};
  return duplication_format;
}

std::string graphics_capture_open_notice(const CaptureError& error) {
  std::string text = "no se pudo abrir Windows Graphics Capture (";
  text += capture_error_text(error);
  text += "); se sigue con la duplicación, que en HDR suele entregar negro";
  return text;
}

std::string graphics_capture_reopen_notice(const CaptureError& error) {
  std::string text = "no se pudo reabrir Windows Graphics Capture (";
  text += capture_error_text(error);
  text += "); se sigue con la duplicación, que en HDR suele entregar negro";
  return text;
}

GraphicsCompanion open_graphics_companion(TextureFormat duplication_format, const GraphicsPoolOpener& open) {
  GraphicsCompanion out;
  if (!wants_graphics_capture(duplication_format)) return out;
  auto pool = open();
  if (pool && *pool) {
    out.pool = std::move(*pool);
  } else {
    // An opener that succeeds without a pool is a call that handed back no object.
    const CaptureError error = pool ? CaptureError{CaptureErrorKind::System, {}, kNoFrameHresult} : pool.error();
    out.notice = graphics_capture_open_notice(error);
  }
  return out;
}

std::expected<GraphicsCompanion, CaptureError> reopen_graphics_companion(TextureFormat duplication_format,
                                                                         TextureFormat ring_format,
                                                                         const GraphicsPoolOpener& open) {
  GraphicsCompanion out;
  if (!wants_graphics_capture(duplication_format)) return out;
  auto pool = open();
  if (pool && *pool) {
    out.pool = std::move(*pool);
    return out;
  }
  // Falling back to duplication works only if its format equals the ring's. A ring opened as
  // Rgba16Float beside an Rgb10A2 duplication cannot take duplication frames, so losing the pool
  // there is ModeChanged, not a notice.
  if (!(capture_ring_format(duplication_format, false) == ring_format)) {
    return std::unexpected(CaptureError{CaptureErrorKind::ModeChanged});
  }
  const CaptureError error = pool ? CaptureError{CaptureErrorKind::System, {}, kNoFrameHresult} : pool.error();
  out.notice = graphics_capture_reopen_notice(error);
  return out;
}

// Whole seconds and the remainder are scaled apart: 15,000,000 at 3,000,000 Hz is 3,000,000 +
// 1,500,000 = 4,500,000. Multiplying first would overflow 64 bits after about 51 hours at 10 MHz.
std::uint64_t counter_ticks_from_hundred_ns(std::int64_t hundred_ns, std::int64_t frequency) {
  if (hundred_ns <= 0 || frequency <= 0) return 0;
  const auto t = static_cast<std::uint64_t>(hundred_ns), f = static_cast<std::uint64_t>(frequency);
  constexpr std::uint64_t kPerSecond = 10'000'000;
  return t / kPerSecond * f + t % kPerSecond * f / kPerSecond;
}

std::expected<std::optional<CapturedFrame>, CaptureError> poll_graphics_pool(GraphicsFramePool& pool, RingCursor& ring,
                                                                            std::uint64_t poll_time,
                                                                            std::int64_t acquired_at_ns) {
  if (pool.item_closed()) return std::unexpected(CaptureError{CaptureErrorKind::AccessLost});
  const PoolTake taken = pool.take_frame();
  if (taken.hresult != 0 && taken.hresult != kNoFrameHresult) {
    return std::unexpected(CaptureError{CaptureErrorKind::System, {}, taken.hresult});
  }
  // No frame waiting is normal and counts as an empty poll; other failures have already returned.
  if (taken.hresult != 0 || !taken.queued) {
    ring.empty_polls++;
    return std::optional<CapturedFrame>{};
  }
  if (!(taken.size == pool.size())) {
    // The monitor changed size: the pipeline reopens or rebuilds.
    pool.release_taken_frame();
    return std::unexpected(CaptureError{CaptureErrorKind::AccessLost});
  }
  auto copied = pool.copy_taken_frame(ring.next_slot);
  // Released before the copy's result is checked, so a failed copy does not keep the pool's frame.
  // The ring has not moved yet, so the next poll reuses the slot.
  pool.release_taken_frame();
  if (!copied) return std::unexpected(CaptureError{CaptureErrorKind::System, {}, copied.error()});
  CapturedFrame f;
  f.slot = ring.next_slot;
  // A frame without a time of its own is dated by the poll.
  f.present_time = taken.present_time != 0 ? taken.present_time : poll_time;
  f.acquired_at_ns = acquired_at_ns;
  f.accumulated_frames = 1;
  ring.next_slot = (ring.next_slot + 1) % 3;
  ring.frames_copied++;
  return std::optional<CapturedFrame>(std::move(f));
}

}  // namespace quorblend::capture
