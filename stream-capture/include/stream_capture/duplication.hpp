#pragma once
// The portable half of desktop duplication: one poll of an output's duplication (acquire without
// waiting, the new image into the ring, move and dirty rectangles, pointer position and shape, release)
// and the rule that picks the output to reopen after a loss of access. The duplication itself is
// IDXGIOutputDuplication on Windows (win32/dxgi_capture.cpp) and a scripted one in tests; both are
// driven through `OutputDuplication`.
//
// Threads: the video thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stream_capture/capture.hpp"
#include "stream_capture/graphics_capture.hpp"

namespace quorblend::capture {

// The HRESULT of an acquire that found nothing new within its wait (DXGI_ERROR_WAIT_TIMEOUT).
inline constexpr std::int32_t kWaitTimeoutHresult = static_cast<std::int32_t>(0x887A0027u);

// DXGI_OUTDUPL_FRAME_INFO as the poll reads it.
struct DuplicationFrameInfo {
  std::uint64_t last_present_time = 0;
  std::uint64_t last_mouse_update_time = 0;
  std::uint32_t accumulated_frames = 0;
  std::uint32_t total_metadata_bytes = 0;
  std::uint32_t pointer_shape_bytes = 0;
  std::int32_t pointer_x = 0, pointer_y = 0;
  bool pointer_visible = false;
};

// DXGI_OUTDUPL_POINTER_SHAPE_INFO.
struct PointerShapeInfo {
  std::uint32_t type = 0;
  std::uint32_t width = 0, height = 0, pitch = 0;
  std::int32_t hotspot_x = 0, hotspot_y = 0;
};

// Bytes of one DXGI_OUTDUPL_MOVE_RECT (source point, destination RECT) and of one RECT, as
// GetFrameMoveRects and GetFrameDirtyRects write them.
inline constexpr std::size_t kMoveRectBytes = 24;
inline constexpr std::size_t kDirtyRectBytes = 16;

class OutputDuplication {
 public:
  virtual ~OutputDuplication() = default;
  // AcquireNextFrame with a wait of 0 ms: its HRESULT; on success the frame information and whether a
  // desktop resource came with it.
  virtual std::int32_t acquire(DuplicationFrameInfo& info, bool& has_resource) = 0;
  // The acquired desktop image into ring slot `slot` (its ID3D11Texture2D, CopyResource).
  virtual std::int32_t copy_image(std::uint32_t slot) = 0;
  // GetFrameMoveRects, GetFrameDirtyRects and GetFramePointerShape into `buffer`; `bytes` is what
  // they wrote.
  virtual std::int32_t move_rects(std::span<std::uint8_t> buffer, std::uint32_t& bytes) = 0;
  virtual std::int32_t dirty_rects(std::span<std::uint8_t> buffer, std::uint32_t& bytes) = 0;
  virtual std::int32_t pointer_shape(std::span<std::uint8_t> buffer, std::uint32_t& bytes, PointerShapeInfo& info) = 0;
  virtual std::int32_t release_frame() = 0;
  // QueryPerformanceCounter, and the monotonic clock the durations and `acquired_at_ns` are read from.
  virtual std::uint64_t performance_counter() = 0;
  virtual std::int64_t monotonic_ns() = 0;
};

// What the capture keeps from poll to poll.
struct DuplicationState {
  RingCursor cursor;
  std::vector<std::uint8_t> metadata;  // grown only
  std::vector<std::uint8_t> shape;     // grown only
  // How long the last acquire took, and how long its frame was held before being released (0 after a
  // poll that acquired nothing), in microseconds.
  std::uint32_t last_acquire_us = 0;
  std::uint32_t last_hold_us = 0;
};

// One poll: a frame, nothing new (the acquire timed out; an empty poll is counted), or the error.
// The frame's `slot` names the ring slot; the caller attaches the slot's texture. An acquired frame is
// always released, also when reading its rectangles or pointer failed; a failed release replaces the
// frame with its error.
std::expected<std::optional<CapturedFrame>, CaptureError> poll_duplication(OutputDuplication& duplication,
                                                                          DuplicationState& state);

// An attached output of a hardware adapter that a lost duplication may be reopened on.
struct ReopenCandidate {
  std::string name;  // the GDI name
  DesktopRect desktop;
};

// The candidate of the same GDI name (ASCII letters compared without case), else the only candidate;
// NoSuchOutput otherwise.
std::expected<std::size_t, CaptureError> pick_reopen_output(std::string_view old_name,
                                                            const std::vector<ReopenCandidate>& candidates);

// A reopened duplication is taken when it has the capture's size and format and the output's desktop
// rectangle has that size too; otherwise the capture has to be built again (ModeChanged).
std::expected<void, CaptureError> check_reopened_mode(std::uint32_t width, std::uint32_t height, TextureFormat format,
                                                      std::uint32_t new_width, std::uint32_t new_height,
                                                      TextureFormat new_format, const DesktopRect& desktop);

}  // namespace quorblend::capture
