#pragma once
// The simulated PC's screen: a monitor whose images come from a generator, captured through the same
// ScreenCapture interface as desktop duplication. Each new image shows vertical colour bars that move
// 16 pixels per image and, in a black box at the top left, the image's number in seven-segment digits
// (kCounterDigits digits, white on black, big enough to survive any encoder), so a receiver can read
// from the decoded picture which image it got. The pointer comes as a pointer layer, as DXGI hands it.
//
// Tests script the screen from their own thread: a still desktop, pointer-only changes, dirty rects,
// errors on open or on given polls. Everything it did is counted for them to read.
//
// A screen in a half-float or 10-bit format is an HDR desktop: its duplication hands over images in
// that format, and its capture opens a graphics-capture pool beside it (scriptable: refused, its item
// closed, failing frames) whose frames are half-float scRGB, as Windows Graphics Capture gives them.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "stream_capture/capture.hpp"
#include "stream_capture/graphics_capture.hpp"

namespace quorblend::capture::sim {

// Where the counter is drawn, in capture pixels; the digit cell is kDigitWidth × kDigitHeight with
// segments kSegmentStroke thick, cells kDigitPitch apart, most significant digit first.
inline constexpr std::uint32_t kCounterX = 32;
inline constexpr std::uint32_t kCounterY = 32;
inline constexpr std::uint32_t kCounterDigits = 8;
inline constexpr std::uint32_t kDigitWidth = 48;
inline constexpr std::uint32_t kDigitHeight = 80;
inline constexpr std::uint32_t kDigitPitch = 64;
inline constexpr std::uint32_t kSegmentStroke = 12;

// Draws `value` (mod 10^8) as the counter into a BGRA image.
void draw_counter(CpuImage& image, std::uint64_t value);
// Reads the counter back from a BGRA image; nothing when a digit is not a clean seven-segment digit.
std::optional<std::uint64_t> read_counter(const CpuImage& image);

// The three pointer shapes DXGI reports, 32 × 32 arrows with the hotspot at (1, 1).
PointerShape make_pointer_shape(PointerShapeKind kind);

struct SimScreenSettings {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  TextureFormat format;  // Bgra8, Rgba16Float and Rgb10A2 are rendered; Other is refused at open
  // What the screen says of itself as an HDR display (an SDR monitor with Windows' HDR off).
  OutputHdrInfo hdr{8, 0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f, 0.5f, 270.0f, 270.0f, HdrState::Off};
  std::string output_name = "\\\\.\\DISPLAY1";  // the monitor's GDI name
};

class SimScreen : public std::enable_shared_from_this<SimScreen> {
 public:
  explicit SimScreen(SimScreenSettings settings = {});

  // Opens a capture of this screen (the open fails when the script says so).
  std::expected<std::unique_ptr<ScreenCapture>, CaptureError> open();

  // --- script (any thread) ---
  void fail_open(std::optional<CaptureError> error);
  // Each of the next polls returns the next of these errors instead of a frame.
  void fail_polls(std::deque<CaptureError> errors);
  // The reopen after a loss answers with this (nothing: succeeds).
  void fail_reopen(std::optional<CaptureError> error);
  // A still desktop presents no new images; the pointer may still move.
  void set_still(bool still);
  // A silent screen presents no image at all, not even the first (an HDR desktop that hands over
  // nothing); repaint requests are only counted.
  void set_silent(bool silent);
  // Every image presented is black (a capture that hands over nothing but black frames).
  void set_black(bool black);
  // The host's own pictures of the screen fail (as a failed GetDC or BitBlt).
  void fail_pictures(bool fail);
  // Each new image was presented this long before the capture takes it (a game's frame that waited
  // for the next poll): its present time is the capture's clock minus the age.
  void set_present_age(std::chrono::nanoseconds age);
  void move_pointer(std::int32_t x, std::int32_t y, bool visible);
  void set_pointer_shape(PointerShape shape);
  void set_dirty_rects(std::vector<DesktopRect> rects);
  void resize(std::uint32_t width, std::uint32_t height);  // the next reopen sees ModeChanged
  // Windows renumbered its displays: the monitor goes by another GDI name from now on (a capture opened
  // before learns it when it reopens).
  void rename_output(std::string name);
  std::string output_name() const;
  // The graphics-capture pool of an HDR desktop cannot be opened (at open and at reopen): this error.
  void fail_graphics_capture(std::optional<CaptureError> error);
  // The current pool's capture item is closed (the monitor went away); a new pool has a new item.
  void close_graphics_item();
  // Each of the next frame-pool polls fails with the next of these HRESULTs.
  void fail_graphics_frames(std::deque<std::int32_t> hresults);

  // --- records ---
  std::uint64_t images_presented() const;
  std::uint64_t polls() const;
  std::uint64_t reopens() const;
  std::uint64_t opens() const;
  std::uint64_t repaints() const;
  std::uint64_t pictures() const;
  std::uint64_t graphics_opens() const;   // pools opened (also the refused attempts)
  std::uint64_t graphics_frames() const;  // frames copied out of a pool
  // The present time of image `number` (the counter drawn in it), among the newest 8192 images its
  // duplication handed over.
  std::optional<std::uint64_t> present_time_of(std::uint64_t number) const;

  // Called by the capture.
  std::expected<std::optional<CapturedFrame>, CaptureError> poll(std::uint32_t width, std::uint32_t height);
  void repaint();
  std::expected<CapturedFrame, CaptureError> take_picture(std::uint32_t width, std::uint32_t height, TextureFormat format,
                                                         float sdr_white_nits);
  // Success: the monitor's name now.
  std::expected<std::string, CaptureError> reopen_for(std::uint32_t width, std::uint32_t height, TextureFormat format);
  std::expected<std::unique_ptr<GraphicsFramePool>, CaptureError> open_graphics_pool(std::uint32_t width, std::uint32_t height);
  bool graphics_item_closed(std::uint64_t item) const;
  PoolTake take_graphics_frame();
  void copy_graphics_frame(std::uint32_t slot);
  void release_graphics_frame();
  std::shared_ptr<const CpuImage> ring_image(std::uint32_t slot) const;

 private:
  void render(CpuImage& image, std::uint64_t number);
  // The image holds what render() drew for image `before`: it becomes image `number` by rewriting only
  // the pixels that differ (the bars' edges and the counter's rows).
  void render_over(CpuImage& image, std::uint64_t number, std::uint64_t before);

  mutable std::mutex mutex_;
  SimScreenSettings settings_;
  std::optional<CaptureError> open_error_;
  std::deque<CaptureError> poll_errors_;
  std::optional<CaptureError> reopen_error_;
  bool still_ = false;
  bool silent_ = false;
  bool black_ = false;
  bool fail_pictures_ = false;
  std::chrono::nanoseconds present_age_{0};
  std::uint64_t repaints_ = 0;
  std::uint64_t pictures_ = 0;
  bool pointer_changed_ = true;
  bool shape_changed_ = true;
  std::int32_t pointer_x_ = 400, pointer_y_ = 300;
  bool pointer_visible_ = true;
  PointerShape shape_;
  std::vector<DesktopRect> dirty_;
  std::uint64_t presented_ = 0;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> present_times_;  // (image number, present time)
  std::uint64_t polls_ = 0;
  std::uint64_t reopens_ = 0;
  std::uint64_t opens_ = 0;
  std::array<std::shared_ptr<CpuImage>, 3> ring_;
  // The image number each slot holds as render() drew it; 0 where it holds anything else.
  std::array<std::uint64_t, 3> ring_drawn_{};
  std::vector<std::uint8_t> row_now_, row_before_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> changed_runs_;
  std::uint32_t next_slot_ = 0;
  std::shared_ptr<CpuImage> last_;
  std::optional<CaptureError> graphics_open_error_;
  std::deque<std::int32_t> graphics_frame_errors_;
  std::uint64_t graphics_item_ = 0;         // the newest pool's item
  std::uint64_t graphics_closed_item_ = 0;  // items up to this one are closed
  std::uint64_t graphics_opens_ = 0;
  std::uint64_t graphics_frames_ = 0;
  std::shared_ptr<CpuImage> taken_;
};

}  // namespace quorblend::capture::sim
