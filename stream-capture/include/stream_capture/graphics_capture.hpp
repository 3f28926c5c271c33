#pragma once
// Windows Graphics Capture beside desktop duplication. Duplication tends to hand over black images of
// an HDR desktop, so when it reports a desktop format other than 8-bit BGRA the capture also opens a
// graphics-capture frame pool on the same monitor and takes every image from there, while the
// duplication stays open for reopening and for the output's identity. The pool delivers half-float
// RGBA (scRGB) with the pointer already painted in.
//
// This header is the portable half: when the pool is wanted, the ring format it implies, its notices,
// and one poll of the pool. The pool itself is Windows Graphics Capture on Windows and a scripted pool
// of the simulated screen; both are polled through `GraphicsFramePool`.
//
// Threads: everything here runs on the video thread; only the pool's item-closed flag is raised from
// another thread (the system's Closed event).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "stream_capture/capture.hpp"

namespace quorblend::capture {

// The HRESULT a frame pool reports when it has no frame to hand out; counted as an empty poll.
inline constexpr std::int32_t kNoFrameHresult = static_cast<std::int32_t>(0x80004003u);  // E_POINTER

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// What one look into the pool found.
struct PoolTake {
  std::int32_t hresult = 0;  // the failing call's HRESULT; 0 when the call succeeded
  bool queued = false;       // a frame was taken
  FrameSize size;            // its content size
  // When the frame was composed, on the capture's present-time clock (on Windows its SystemRelativeTime
  // in performance-counter ticks, as duplication's LastPresentTime); 0 when it could not be read.
  std::uint64_t present_time = 0;
};

// A SystemRelativeTime (100 ns units of the performance counter's clock) in ticks of a counter of
// `frequency` per second, without overflow for any time of a running system.
std::uint64_t counter_ticks_from_hundred_ns(std::int64_t hundred_ns, std::int64_t frequency);

// The frame pool of one monitor, polled without waiting.
class GraphicsFramePool {
 public:
  virtual ~GraphicsFramePool() = default;
  // The capture item was closed (monitor gone, capture revoked); raised by another thread.
  virtual bool item_closed() const = 0;
  // Takes the oldest queued frame and gives its content size; not queued when there is none.
  virtual PoolTake take_frame() = 0;
  // Copies the taken frame into ring slot `slot`; the failing call's HRESULT.
  virtual std::expected<void, std::int32_t> copy_taken_frame(std::uint32_t slot) = 0;
  // Closes the taken frame (after a copy, a failed copy or a refused size).
  virtual void release_taken_frame() = 0;
  // The size the pool was created with.
  virtual FrameSize size() const = 0;
};

// Opens a pool on the capture's monitor; every failure is System with the failing call's HRESULT.
using GraphicsPoolOpener = std::function<std::expected<std::unique_ptr<GraphicsFramePool>, CaptureError>()>;

// A desktop in half-float or 10-bit format is captured through the graphics pool.
bool wants_graphics_capture(TextureFormat duplication_format);

// The ring's format. While the pool runs the ring holds the pool's half-float frames (and the
// compositor and the first-image picture treat the source as such): a GPU copy between a 10-bit
// ring and half-float frames would be dropped and leave the picture stale.
TextureFormat capture_ring_format(TextureFormat duplication_format, bool graphics_capture_open);

std::string graphics_capture_open_notice(const CaptureError& error);
std::string graphics_capture_reopen_notice(const CaptureError& error);

struct GraphicsCompanion {
  std::unique_ptr<GraphicsFramePool> pool;  // null: duplication alone
  std::string notice;                       // why the pool is missing; empty when none
};

// At capture open: the pool for a desktop that wants one; its failure leaves duplication alone with
// the open notice.
GraphicsCompanion open_graphics_companion(TextureFormat duplication_format, const GraphicsPoolOpener& open);

// After the duplication was reopened (the old pool already closed): the pool again for a desktop that
// wants one, or the reopen notice. ModeChanged when the ring was made in the pool's format for a
// desktop whose duplication hands over another format and no pool could be opened: duplication images
// cannot be copied into that ring, and the capture has to be built again.
std::expected<GraphicsCompanion, CaptureError> reopen_graphics_companion(TextureFormat duplication_format,
                                                                         TextureFormat ring_format,
                                                                         const GraphicsPoolOpener& open);

// The capture's ring counters, advanced by a poll that copied an image.
struct RingCursor {
  std::uint32_t next_slot = 0;
  std::uint64_t frames_copied = 0;
  std::uint64_t empty_polls = 0;
};

// One poll of the pool: AccessLost once the item is closed (even with a frame queued) and for a frame
// whose size is not the pool's; nothing new (an empty poll) when no frame is queued or the pool says
// so with kNoFrameHresult; System for any other failure. A frame is copied into the next ring slot
// and always carries a new image, dated by the frame's own present time (`poll_time`, the time of the
// poll, only for a frame without one), no rectangles, no pointer update (the pointer is in the image)
// and accumulated frames 1; `slot` names the ring slot, and the caller attaches the slot's texture or
// pixels.
std::expected<std::optional<CapturedFrame>, CaptureError> poll_graphics_pool(GraphicsFramePool& pool, RingCursor& ring,
                                                                            std::uint64_t poll_time,
                                                                            std::int64_t acquired_at_ns);

}  // namespace quorblend::capture
