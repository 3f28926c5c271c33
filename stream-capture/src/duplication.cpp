/*
 * Turns an acquired desktop-duplication frame into a CapturedFrame, and decides whether a capture
 * can carry on after its output was reopened. poll_duplication acquires, lets fill_frame copy the
 * image, rectangles and pointer, then releases, so all the reading happens while the frame is
 * held. DuplicationState lives across polls and carries the three-slot ring position, two buffers
 * that only grow, and the timings of the last poll.
 */
#include "stream_capture/duplication.hpp"

#include <algorithm>

#include "platform/byte_order.hpp"
#include "platform/text.hpp"

namespace quorblend::capture {
namespace {

CaptureError mapped(std::int32_t hr) { return capture_error_from_hresult(hr); }

// Whole microseconds, rounded down: 2,500,999 ns gives 2500. A clock that did not advance gives 0,
// and a span over about 71 minutes stays at the 32-bit maximum instead of wrapping.
std::uint32_t elapsed_us(std::int64_t from_ns, std::int64_t to_ns) {
  const std::int64_t us = to_ns > from_ns ? (to_ns - from_ns) / 1000 : 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(us, 0xFFFFFFFF));
}

std::int32_t i32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::int32_t>(platform::get_le32(bytes, at));
}

DesktopRect rect_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return {i32_at(bytes, at), i32_at(bytes, at + 4), i32_at(bytes, at + 8), i32_at(bytes, at + 12)};
}

// Everything after the acquire: the image, the rectangles and the pointer.
std::expected<void, CaptureError> fill_frame(OutputDuplication& d, DuplicationState& state,
                                             const DuplicationFrameInfo& info, bool has_resource, CapturedFrame& f) {
  if (!has_resource) return std::unexpected(CaptureError{CaptureErrorKind::AccessLost});
  RingCursor& cursor = state.cursor;
  std::uint64_t present = info.last_present_time;
  // The very first frame is copied even without a present time: the ring holds nothing yet.
  if (present == 0 && cursor.frames_copied == 0) present = d.performance_counter();
  f.slot = cursor.next_slot;
  // Zero means the desktop image did not change, as with a pointer-only update. Nothing is copied
  // then, f.slot names a slot this poll did not write, and present_time 0 marks the frame.
  if (present != 0) {
    // A failed copy returns before the cursor moves, so the next poll writes the same slot again.
    if (const std::int32_t hr = d.copy_image(cursor.next_slot); hr < 0) return std::unexpected(mapped(hr));
    cursor.next_slot = (cursor.next_slot + 1) % 3;
    cursor.frames_copied++;
  }
  f.present_time = present;
  f.accumulated_frames = info.accumulated_frames;
  if (info.total_metadata_bytes != 0) {
    // The buffer keeps its largest size so far and may be longer than this frame's metadata, so
    // the loops go by the returned byte counts, not by its size.
    if (state.metadata.size() < info.total_metadata_bytes) state.metadata.resize(info.total_metadata_bytes, 0);
    const std::span<std::uint8_t> all(state.metadata);
    std::uint32_t move_bytes = 0;
    if (const std::int32_t hr = d.move_rects(all, move_bytes); hr < 0) return std::unexpected(mapped(hr));
    move_bytes = std::min<std::uint32_t>(move_bytes, static_cast<std::uint32_t>(all.size()));
    // Each record is read as 24 bytes, a source point and then a destination rectangle; a partial
    // record at the end is ignored.
    for (std::size_t at = 0; at + kMoveRectBytes <= move_bytes; at += kMoveRectBytes) {
      f.move_rects.push_back({i32_at(all, at), i32_at(all, at + 4), rect_at(all, at + 8)});
    }
    const std::span<std::uint8_t> rest = all.subspan(move_bytes);
    std::uint32_t dirty_bytes = 0;
    if (const std::int32_t hr = d.dirty_rects(rest, dirty_bytes); hr < 0) return std::unexpected(mapped(hr));
    dirty_bytes = std::min<std::uint32_t>(dirty_bytes, static_cast<std::uint32_t>(rest.size()));
    for (std::size_t at = 0; at + kDirtyRectBytes <= dirty_bytes; at += kDirtyRectBytes) {
      f.dirty_rects.push_back(rect_at(rest, at));
    }
  }
  if (info.last_mouse_update_time != 0) {
    // No shape bytes means the pointer keeps its old shape, so only a position is reported.
    if (info.pointer_shape_bytes == 0) {
      f.pointer = PointerPosition{};
    } else {
      if (state.shape.size() < info.pointer_shape_bytes) state.shape.resize(info.pointer_shape_bytes, 0);
      std::uint32_t returned = 0;
      PointerShapeInfo si;
      if (const std::int32_t hr = d.pointer_shape(state.shape, returned, si); hr < 0) return std::unexpected(mapped(hr));
      PointerShape shape;
      shape.kind = pointer_kind_from_dxgi(si.type);
      shape.width = si.width;
      // A monochrome shape holds the AND mask's rows, then the XOR mask's.
      shape.height = shape.kind == PointerShapeKind::Monochrome ? si.height / 2 : si.height;
      shape.pitch = si.pitch;
      shape.hotspot_x = si.hotspot_x;
      shape.hotspot_y = si.hotspot_y;
      shape.bytes.assign(state.shape.begin(),
                         state.shape.begin() + std::min<std::size_t>(returned, state.shape.size()));
      f.pointer = std::move(shape);
    }
    f.pointer_x = info.pointer_x;
    f.pointer_y = info.pointer_y;
    f.pointer_visible = info.pointer_visible;
  }
  return {};
}

}  // namespace

std::expected<std::optional<CapturedFrame>, CaptureError> poll_duplication(OutputDuplication& d,
                                                                          DuplicationState& state) {
  DuplicationFrameInfo info;
  bool has_resource = false;
  const std::int64_t started = d.monotonic_ns();
  const std::int32_t hr = d.acquire(info, has_resource);
  const std::int64_t acquired = d.monotonic_ns();
  state.last_acquire_us = elapsed_us(started, acquired);
  // A failed acquire holds no frame, so there is nothing to release and the hold time is 0. A
  // timeout is the normal idle case: it counts as an empty poll and returns no frame, not an
  // error.
  if (hr < 0) {
    state.last_hold_us = 0;
    if (hr == kWaitTimeoutHresult) {
      state.cursor.empty_polls++;
      return std::optional<CapturedFrame>{};
    }
    return std::unexpected(mapped(hr));
  }
  CapturedFrame f;
  f.acquired_at_ns = acquired;
  auto filled = fill_frame(d, state, info, has_resource, f);
  // Released even when filling failed, because the next acquire needs the previous frame given
  // back. A release error is reported ahead of a filling error.
  const std::int32_t released = d.release_frame();
  state.last_hold_us = elapsed_us(f.acquired_at_ns, d.monotonic_ns());
  if (released < 0) return std::unexpected(mapped(released));
  if (!filled) return std::unexpected(filled.error());
  return std::optional<CapturedFrame>(std::move(f));
}

// Gives the index of the first candidate whose name matches, ignoring ASCII case. With two or more
// candidates and no match it fails rather than guess.
std::expected<std::size_t, CaptureError> pick_reopen_output(std::string_view old_name,
                                                            const std::vector<ReopenCandidate>& candidates) {
  if (candidates.empty()) return std::unexpected(CaptureError{CaptureErrorKind::NoSuchOutput});
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (platform::ascii_iequal(candidates[i].name, old_name)) return i;
  }
  // The output may have come back under a new GDI name; with one candidate it can only be that one.
  if (candidates.size() == 1) return 0;
  return std::unexpected(CaptureError{CaptureErrorKind::NoSuchOutput});
}

// The new texture and the desktop rectangle must both have the old size. For a 1920x1080 capture,
// a desktop that is now 1080x1920 gives ModeChanged even if the texture is still 1920x1080.
std::expected<void, CaptureError> check_reopened_mode(std::uint32_t width, std::uint32_t height, TextureFormat format,
                                                      std::uint32_t new_width, std::uint32_t new_height,
                                                      TextureFormat new_format, const DesktopRect& desktop) {
  const bool same = new_width == width && new_height == height && static_cast<std::uint32_t>(desktop.width()) == width &&
                    static_cast<std::uint32_t>(desktop.height()) == height && new_format == format;
  if (!same) return std::unexpected(CaptureError{CaptureErrorKind::ModeChanged});
  return {};
}

}  // namespace quorblend::capture
