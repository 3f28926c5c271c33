/*
 * Plays a desktop in memory whose images show shifted colour bars and a seven-segment number, so
 * that read_counter can tell from the pixels which image arrived. SimScreen keeps the desktop's
 * state behind one mutex, and the capture it opens polls it either through a graphics pool or
 * directly, in the manner of duplication. Both ways number images with presented_ and write the
 * same three-slot ring, but the pool way follows the capture's own cursor while poll and
 * take_picture follow next_slot_. The fail and set methods change what later calls return.
 */
#include "stream_capture/sim_screen.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

namespace quorblend::capture::sim {
namespace {

// Segments a..g as bits 0..6.
constexpr std::array<std::uint8_t, 10> kDigitSegments = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

// Pixels relative to the top left of a digit cell; draw_counter adds the cell's own position.
struct Box {
  std::uint32_t x, y, w, h;
};
// Segment rectangles inside a digit cell.
constexpr std::array<Box, 7> kSegments = {{
    {0, 0, kDigitWidth, kSegmentStroke},                                                        // a
    {kDigitWidth - kSegmentStroke, 0, kSegmentStroke, kDigitHeight / 2},                       // b
    {kDigitWidth - kSegmentStroke, kDigitHeight / 2, kSegmentStroke, kDigitHeight / 2},        // c
    {0, kDigitHeight - kSegmentStroke, kDigitWidth, kSegmentStroke},                           // d
    {0, kDigitHeight / 2, kSegmentStroke, kDigitHeight / 2},                                   // e
    {0, 0, kSegmentStroke, kDigitHeight / 2},                                                  // f
    {0, (kDigitHeight - kSegmentStroke) / 2, kDigitWidth, kSegmentStroke},                     // g
}};
// Where a reader looks for each segment: the middle of the part no other segment covers.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 7> kProbe = {{
    {kDigitWidth / 2, kSegmentStroke / 2},
    {kDigitWidth - kSegmentStroke / 2, kDigitHeight / 4},
    {kDigitWidth - kSegmentStroke / 2, kDigitHeight * 3 / 4},
    {kDigitWidth / 2, kDigitHeight - kSegmentStroke / 2},
    {kSegmentStroke / 2, kDigitHeight * 3 / 4},
    {kSegmentStroke / 2, kDigitHeight / 4},
    {kDigitWidth / 2, kDigitHeight / 2},
}};

// Clips at the right and bottom edges, and a start beyond them draws nothing. The coordinates are
// unsigned, so a caller cannot start left of or above the image. The colour is copied as a
// little-endian word, so 0xFF0000C0 lands as bytes C0 00 00 FF, which is blue in BGRA.
void fill(CpuImage& img, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t bgra) {
  const std::uint32_t x1 = std::min(img.width, x + w), y1 = std::min(img.height, y + h);
  for (std::uint32_t row = y; row < y1; ++row) {
    auto* p = img.pixels.data() + std::size_t{row} * img.pitch;
    for (std::uint32_t col = x; col < x1; ++col) std::memcpy(p + col * 4, &bgra, 4);
  }
}

// Weighs blue, green and red 1:2:1, so white gives (255 + 510 + 255) / 4 = 255. It reads four
// bytes per pixel and so needs an 8-bit BGRA image. A point outside the image counts as black.
std::uint32_t luma_at(const CpuImage& img, std::uint32_t x, std::uint32_t y) {
  if (x >= img.width || y >= img.height) return 0;
  const auto* p = img.pixels.data() + std::size_t{y} * img.pitch + x * 4;
  return (p[0] + 2u * p[1] + p[2]) / 4;
}

constexpr std::array<std::uint32_t, 8> kBars = {0xFFC0C0C0, 0xFF00C0C0, 0xFFC0C000, 0xFF00C000,
                                                0xFFC000C0, 0xFF0000C0, 0xFFC00000, 0xFF202020};

}  // namespace

// The black box has to come first. The grey bar 0xFFC0C0C0 has luma 192, over the 128 that
// read_counter takes as lit, so bars showing between the segments would be read as segments. The
// box also wipes the previous number.
void draw_counter(CpuImage& image, std::uint64_t value) {
  fill(image, kCounterX - 16, kCounterY - 16, kCounterDigits * kDigitPitch + 16, kDigitHeight + 32, 0xFF000000);
  for (std::uint32_t i = 0; i < kCounterDigits; ++i) {
    std::uint64_t v = value;
    // One division by ten for each cell to the right leaves this cell's digit last. For 42 the
    // last cell shows 2, the one before it 4, and the cells further left 0. Digits that do not fit
    // in kCounterDigits cells are dropped from the top.
    for (std::uint32_t k = i + 1; k < kCounterDigits; ++k) v /= 10;
    const auto segments = kDigitSegments[v % 10];
    const std::uint32_t cx = kCounterX + i * kDigitPitch;
    for (std::size_t s = 0; s < 7; ++s) {
      if (segments & (1u << s)) {
        fill(image, cx + kSegments[s].x, kCounterY + kSegments[s].y, kSegments[s].w, kSegments[s].h, 0xFFFFFFFF);
      }
    }
  }
}

// Samples one point per segment, rebuilds the bit pattern and looks it up in kDigitSegments. One
// unknown pattern makes the whole reading fail. A black image or one too small for the counter
// gives pattern 0, which is no digit, so it yields nullopt and not the number 0.
std::optional<std::uint64_t> read_counter(const CpuImage& image) {
  std::uint64_t value = 0;
  for (std::uint32_t i = 0; i < kCounterDigits; ++i) {
    std::uint8_t seen = 0;
    for (std::size_t s = 0; s < 7; ++s) {
      if (luma_at(image, kCounterX + i * kDigitPitch + kProbe[s].first, kCounterY + kProbe[s].second) > 128) {
        seen |= static_cast<std::uint8_t>(1u << s);
      }
    }
    const auto* digit = std::find(kDigitSegments.begin(), kDigitSegments.end(), seen);
    if (digit == kDigitSegments.end()) return std::nullopt;
    // The position in the table is the digit itself, and the cells run from the highest digit
    // down: 4 and then 2 gives 42.
    value = value * 10 + static_cast<std::uint64_t>(digit - kDigitSegments.begin());
  }
  return value;
}

PointerShape make_pointer_shape(PointerShapeKind kind) {
  PointerShape s;
  s.kind = kind;
  s.width = 32;
  s.height = 32;
  s.hotspot_x = 1;
  s.hotspot_y = 1;
  // An arrow: the triangle x ≤ y of the upper 24 rows, with a one-pixel dark outline.
  auto inside = [](std::uint32_t x, std::uint32_t y) { return y < 24 && x <= y; };
  auto edge = [&](std::uint32_t x, std::uint32_t y) { return inside(x, y) && (x == 0 || x == y || y == 23); };
  if (kind == PointerShapeKind::Monochrome) {
    // AND mask rows, then XOR mask rows, one bit per pixel, most significant bit first.
    s.pitch = 4;
    // Two masks of 32 rows with 4 bytes each make 256 bytes, and the XOR mask starts at byte 128.
    // The height stays 32, the visible height, which matches the halving that fill_frame does for
    // monochrome shapes.
    s.bytes.assign(s.pitch * s.height * 2, 0);
    for (std::uint32_t y = 0; y < 32; ++y) {
      for (std::uint32_t x = 0; x < 32; ++x) {
        // Pixel x = 10 is in byte 1 of its row, at bit 0x80 >> 2 = 0x20.
        const std::uint8_t bit = static_cast<std::uint8_t>(0x80u >> (x % 8));
        const bool opaque = inside(x, y);
        if (!opaque) s.bytes[y * 4 + x / 8] |= bit;                      // AND 1: keep the screen
        if (opaque && !edge(x, y)) s.bytes[(32 + y) * 4 + x / 8] |= bit;  // XOR 1 over AND 0: white
      }
    }
    return s;
  }
  s.pitch = 128;
  s.bytes.assign(s.pitch * s.height, 0);
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      auto* p = s.bytes.data() + y * 128 + x * 4;
      if (kind == PointerShapeKind::Color) {
        // Pixels outside the arrow keep the zeros from assign, alpha included, and so are fully
        // transparent.
        if (inside(x, y)) {
          const std::uint8_t c = edge(x, y) ? 0 : 255;
          p[0] = p[1] = p[2] = c;
          p[3] = 255;
        }
      } else {
        // Masked colour: mask byte 0 replaces the pixel, 0xFF XORs it with the screen.
        if (inside(x, y)) {
          const std::uint8_t c = edge(x, y) ? 0 : 255;
          p[0] = p[1] = p[2] = c;
          p[3] = 0;
        } else if (y >= 26 && y < 30 && x < 8) {
          p[0] = p[1] = p[2] = 0xFF;  // an inverting bar under the arrow
          p[3] = 0xFF;
        } else {
          p[3] = 0xFF;  // XOR with black leaves the screen as it is
        }
      }
    }
  }
  return s;
}

namespace {

// Declared ahead of its definition because SimScreenCapture::next_frame calls it.
std::int64_t monotonic_ns();

// The pool of one graphics-capture item of the screen.
class SimGraphicsPool final : public GraphicsFramePool {
 public:
  // The size is fixed when the pool opens, while each taken frame reports the screen's current
  // size. After SimScreen::resize the two differ, and poll_graphics_pool answers the next frame
  // with AccessLost.
  SimGraphicsPool(std::shared_ptr<SimScreen> screen, std::uint64_t item, FrameSize size)
      : screen_(std::move(screen)), item_(item), size_(size) {}
  bool item_closed() const override { return screen_->graphics_item_closed(item_); }
  PoolTake take_frame() override { return screen_->take_graphics_frame(); }
  std::expected<void, std::int32_t> copy_taken_frame(std::uint32_t slot) override {
    // Cannot fail here; errors for the pool are injected through take_frame instead.
    screen_->copy_graphics_frame(slot);
    return {};
  }
  void release_taken_frame() override { screen_->release_graphics_frame(); }
  FrameSize size() const override { return size_; }

 private:
  // Shared ownership keeps the screen alive as long as a pool refers to it.
  std::shared_ptr<SimScreen> screen_;
  // Compared with the highest closed item number, so closing the current item leaves pools opened
  // later untouched.
  std::uint64_t item_;
  FrameSize size_;
};

// Chooses its path by pool_: with a pool, next_frame goes through poll_graphics_pool; without one,
// it asks SimScreen::poll. The choice is made in the constructor and again in reopen, while the
// size and the ring format stay as they were at opening.
class SimScreenCapture final : public ScreenCapture {
 public:
  SimScreenCapture(std::shared_ptr<SimScreen> screen, std::uint32_t w, std::uint32_t h, TextureFormat f,
                   OutputHdrInfo hdr, std::string name)
      : screen_(std::move(screen)), width_(w), height_(h), duplication_format_(f), hdr_(hdr), name_(std::move(name)) {
    auto companion = open_graphics_companion(duplication_format_, opener());
    pool_ = std::move(companion.pool);
    notice_ = std::move(companion.notice);
    // Has to follow the opening of the pool, since an open pool changes the ring's format.
    ring_format_ = capture_ring_format(duplication_format_, pool_ != nullptr);
  }
  std::expected<std::optional<CapturedFrame>, CaptureError> next_frame() override {
    if (pool_) {
      // Simulated times are all in nanoseconds of the steady clock, so one reading serves as poll
      // time and as acquire time.
      const std::int64_t now = monotonic_ns();
      auto r = poll_graphics_pool(*pool_, cursor_, static_cast<std::uint64_t>(now), now);
      // poll_graphics_pool knows only the slot number, so the picture is attached here.
      if (r && *r) (*r)->image = screen_->ring_image((*r)->slot);
      return r;
    }
    auto r = screen_->poll(width_, height_);
    // SimScreen::poll does not see cursor_, so empty polls are counted here; on the other path
    // poll_graphics_pool counts them.
    if (r && !*r) cursor_.empty_polls++;
    return r;
  }
  std::expected<void, CaptureError> reopen() override {
    // The screen is asked first: if its mode changed, the call ends with the old name and pool
    // still in place.
    auto r = screen_->reopen_for(width_, height_, duplication_format_);
    if (!r) return std::unexpected(r.error());
    name_ = std::move(*r);
    pool_.reset();
    auto companion = reopen_graphics_companion(duplication_format_, ring_format_, opener());
    if (!companion) return std::unexpected(companion.error());
    pool_ = std::move(companion->pool);
    if (!companion->notice.empty()) notice_ = std::move(companion->notice);
    return {};
  }
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  TextureFormat format() const override { return ring_format_; }
  std::string notice() const override { return notice_; }
  std::uint64_t empty_polls() const override { return cursor_.empty_polls; }
  void request_repaint() override { screen_->repaint(); }
  std::expected<CapturedFrame, CaptureError> snapshot(float sdr_white_nits) override {
    return screen_->take_picture(width_, height_, ring_format_, sdr_white_nits);
  }
  bool uses_wgc() const override { return pool_ != nullptr; }
  OutputHdrInfo output_hdr() const override { return hdr_; }
  std::string output_name() const override { return name_; }

 private:
  // The callable holds its own reference to the screen and copies of the size, so it does not
  // depend on this object.
  GraphicsPoolOpener opener() {
    return [screen = screen_, w = width_, h = height_] { return screen->open_graphics_pool(w, h); };
  }

  std::shared_ptr<SimScreen> screen_;
  std::uint32_t width_, height_;
  TextureFormat duplication_format_;
  // What frames are delivered in: Rgba16Float if a pool opened in the constructor, otherwise
  // duplication_format_. reopen compares against it and does not change it.
  TextureFormat ring_format_;
  std::unique_ptr<GraphicsFramePool> pool_;
  std::string notice_;
  // Its slot position and frame count move only on the pool path; without a pool only empty_polls
  // is used, because the screen then keeps its own next_slot_.
  RingCursor cursor_;
  OutputHdrInfo hdr_;
  std::string name_;
};

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SimScreen::SimScreen(SimScreenSettings settings) : settings_(settings), shape_(make_pointer_shape(PointerShapeKind::Color)) {}

// Counts the attempt even when it fails. The ring starts empty, but presented_ runs on, so image
// numbers do not repeat from one capture to the next. shared_from_this needs the SimScreen to be
// owned by a shared_ptr.
std::expected<std::unique_ptr<ScreenCapture>, CaptureError> SimScreen::open() {
  SimScreenSettings settings;
  {
    std::lock_guard lock(mutex_);
    opens_++;
    if (open_error_) return std::unexpected(*open_error_);
    if (settings_.format.kind == TextureFormat::Kind::Other) {
      return std::unexpected(CaptureError{CaptureErrorKind::UnsupportedFormat, settings_.format});
    }
    ring_ = {};
    ring_drawn_ = {};
    last_.reset();
    // Makes the first poll deliver the pointer with its full shape, even if nothing moved since.
    pointer_changed_ = shape_changed_ = true;
    settings = settings_;
  }
  // The capture opens its graphics pool through the screen, so the lock is not held here.
  return std::make_unique<SimScreenCapture>(shared_from_this(), settings.width, settings.height, settings.format,
                                            settings.hdr, settings.output_name);
}

// Stays in force for later openings until nullopt is passed, unlike fail_graphics_frames, whose
// codes are used up one per poll.
void SimScreen::fail_graphics_capture(std::optional<CaptureError> error) {
  std::lock_guard lock(mutex_);
  graphics_open_error_ = error;
}
// Closes the newest item and those before it. If items 1 and 2 were opened, 2 is stored, and a
// pool opened afterwards gets 3 and is not closed.
void SimScreen::close_graphics_item() {
  std::lock_guard lock(mutex_);
  graphics_closed_item_ = graphics_item_;
}
void SimScreen::fail_graphics_frames(std::deque<std::int32_t> hresults) {
  std::lock_guard lock(mutex_);
  graphics_frame_errors_ = std::move(hresults);
}
std::uint64_t SimScreen::graphics_opens() const {
  std::lock_guard lock(mutex_);
  return graphics_opens_;
}
std::uint64_t SimScreen::graphics_frames() const {
  std::lock_guard lock(mutex_);
  return graphics_frames_;
}

std::expected<std::unique_ptr<GraphicsFramePool>, CaptureError> SimScreen::open_graphics_pool(std::uint32_t width,
                                                                                             std::uint32_t height) {
  std::lock_guard lock(mutex_);
  graphics_opens_++;
  if (graphics_open_error_) return std::unexpected(*graphics_open_error_);
  const std::uint64_t item = ++graphics_item_;
  return std::make_unique<SimGraphicsPool>(shared_from_this(), item, FrameSize{width, height});
}

bool SimScreen::graphics_item_closed(std::uint64_t item) const {
  std::lock_guard lock(mutex_);
  return item <= graphics_closed_item_;
}

PoolTake SimScreen::take_graphics_frame() {
  std::lock_guard lock(mutex_);
  polls_++;
  if (!graphics_frame_errors_.empty()) {
    const std::int32_t hr = graphics_frame_errors_.front();
    graphics_frame_errors_.pop_front();
    return PoolTake{hr, false, {}};
  }
  // The pool queues a frame whenever the desktop presents one.
  if (silent_ || (still_ && last_)) return PoolTake{};
  // Reached on a still screen only until a frame has been copied, since copy_graphics_frame sets
  // last_ and that stops further frames.
  presented_++;
  CpuImage desktop;
  desktop.width = settings_.width;
  desktop.height = settings_.height;
  desktop.pitch = desktop.width * 4;
  desktop.pixels.resize(std::size_t{desktop.pitch} * desktop.height);
  if (!black_) render(desktop, presented_);
  // scRGB: the desktop's SDR white is 1.0.
  taken_ = std::make_shared<CpuImage>(desktop_picture_in_format(desktop.pixels, desktop.width, desktop.height,
                                                                {TextureFormat::Kind::Rgba16Float, 0}, 80.0f));
  // Dated when the desktop presented it, as duplication frames are.
  PoolTake got{0, true, FrameSize{settings_.width, settings_.height}};
  got.present_time = static_cast<std::uint64_t>(monotonic_ns() - present_age_.count());
  // Entries are added in rising image number, which the binary search in present_time_of relies
  // on. Only the newest 8192 are kept.
  present_times_.emplace_back(presented_, got.present_time);
  if (present_times_.size() > 8192) present_times_.pop_front();
  return got;
}

void SimScreen::copy_graphics_frame(std::uint32_t slot) {
  std::lock_guard lock(mutex_);
  // The slot shares the taken image instead of copying its pixels, so releasing the taken frame
  // afterwards does not empty the slot.
  ring_[slot % 3] = taken_;
  // Zero says the slot holds no numbered picture that render_over could build on, so poll would
  // draw it whole.
  ring_drawn_[slot % 3] = 0;
  last_ = taken_;
  graphics_frames_++;
}

void SimScreen::release_graphics_frame() {
  std::lock_guard lock(mutex_);
  taken_.reset();
}

std::shared_ptr<const CpuImage> SimScreen::ring_image(std::uint32_t slot) const {
  std::lock_guard lock(mutex_);
  return ring_[slot % 3];
}

void SimScreen::fail_open(std::optional<CaptureError> error) {
  std::lock_guard lock(mutex_);
  open_error_ = error;
}
// Each poll uses up one error from the front, and normal frames resume when the queue is empty.
// Only the path without a pool reads this queue.
void SimScreen::fail_polls(std::deque<CaptureError> errors) {
  std::lock_guard lock(mutex_);
  poll_errors_ = std::move(errors);
}
void SimScreen::fail_reopen(std::optional<CaptureError> error) {
  std::lock_guard lock(mutex_);
  reopen_error_ = error;
}
// A still screen gives one image after opening and then only pointer changes. A silent one gives
// no images at all, not even the first.
void SimScreen::set_still(bool still) {
  std::lock_guard lock(mutex_);
  still_ = still;
}
void SimScreen::set_silent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}
// Applies to polled images on both paths. take_picture does not look at it, so a snapshot still
// shows the bars and the counter.
void SimScreen::set_black(bool black) {
  std::lock_guard lock(mutex_);
  black_ = black;
}
void SimScreen::set_present_age(std::chrono::nanoseconds age) {
  std::lock_guard lock(mutex_);
  present_age_ = age;
}
void SimScreen::fail_pictures(bool fail) {
  std::lock_guard lock(mutex_);
  fail_pictures_ = fail;
}
// Only counted; the picture and the still and silent settings are unaffected.
void SimScreen::repaint() {
  std::lock_guard lock(mutex_);
  repaints_++;
}
std::uint64_t SimScreen::repaints() const {
  std::lock_guard lock(mutex_);
  return repaints_;
}
std::uint64_t SimScreen::pictures() const {
  std::lock_guard lock(mutex_);
  return pictures_;
}

// Draws the current number again without raising presented_, so a snapshot shows the same number
// as the last presented image. It also sets last_, so a still screen that has given a snapshot
// sends no further image.
std::expected<CapturedFrame, CaptureError> SimScreen::take_picture(std::uint32_t width, std::uint32_t height,
                                                                   TextureFormat format, float sdr_white_nits) {
  std::lock_guard lock(mutex_);
  if (fail_pictures_) return std::unexpected(CaptureError{CaptureErrorKind::System, {}, static_cast<std::int32_t>(0x80004005u)});
  // The desktop as it stands, drawn as GDI gives it, then in the capture's format.
  CpuImage desktop;
  desktop.width = width;
  desktop.height = height;
  desktop.pitch = width * 4;
  desktop.pixels.resize(std::size_t{desktop.pitch} * height);
  render(desktop, presented_);
  auto slot = std::make_shared<CpuImage>(desktop_picture_in_format(desktop.pixels, width, height, format, sdr_white_nits));
  // A new image replaces the slot's old one, so a frame handed out earlier keeps its pixels. The
  // zero below makes poll redraw this slot in full.
  ring_[next_slot_] = slot;
  ring_drawn_[next_slot_] = 0;
  CapturedFrame f;
  f.slot = next_slot_;
  next_slot_ = (next_slot_ + 1) % 3;
  last_ = slot;
  f.image = slot;
  f.acquired_at_ns = monotonic_ns();
  f.present_time = static_cast<std::uint64_t>(f.acquired_at_ns);
  pictures_++;
  return f;
}

void SimScreen::move_pointer(std::int32_t x, std::int32_t y, bool visible) {
  std::lock_guard lock(mutex_);
  pointer_x_ = x;
  pointer_y_ = y;
  pointer_visible_ = visible;
  pointer_changed_ = true;
}
void SimScreen::set_pointer_shape(PointerShape shape) {
  std::lock_guard lock(mutex_);
  shape_ = std::move(shape);
  // Both flags are needed, because poll looks at shape_changed_ only when pointer_changed_ is set.
  shape_changed_ = pointer_changed_ = true;
}
void SimScreen::set_dirty_rects(std::vector<DesktopRect> rects) {
  std::lock_guard lock(mutex_);
  dirty_ = std::move(rects);
}
// Changes the settings only. An open capture without a pool goes on receiving its old size from
// poll until it reopens, and reopen_for then answers ModeChanged.
void SimScreen::resize(std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(mutex_);
  settings_.width = width;
  settings_.height = height;
}
// An open capture keeps the old name until a successful reopen hands it this one.
void SimScreen::rename_output(std::string name) {
  std::lock_guard lock(mutex_);
  settings_.output_name = std::move(name);
}
std::string SimScreen::output_name() const {
  std::lock_guard lock(mutex_);
  return settings_.output_name;
}
std::uint64_t SimScreen::images_presented() const {
  std::lock_guard lock(mutex_);
  return presented_;
}
std::optional<std::uint64_t> SimScreen::present_time_of(std::uint64_t number) const {
  std::lock_guard lock(mutex_);
  // Finds the first entry not below the number, then checks for an exact match. Numbers never
  // presented, and those dropped from the front of the list, give nullopt.
  const auto it = std::lower_bound(present_times_.begin(), present_times_.end(), number,
                                   [](const auto& entry, std::uint64_t n) { return entry.first < n; });
  if (it == present_times_.end() || it->first != number) return std::nullopt;
  return it->second;
}
std::uint64_t SimScreen::polls() const {
  std::lock_guard lock(mutex_);
  return polls_;
}
std::uint64_t SimScreen::reopens() const {
  std::lock_guard lock(mutex_);
  return reopens_;
}
std::uint64_t SimScreen::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

namespace {
// One row of bars, shifted per image (`row` has the image's pitch).
void bars_row(const CpuImage& image, std::uint64_t number, std::vector<std::uint8_t>& row) {
  row.assign(image.pitch, 0);
  // Each image moves the bars 16 pixels to the left. At width 1920 a bar is 240 wide; image 3
  // shifts by 48, so pixel 191 is still in the first bar (239 / 240 = 0) and pixel 192 starts the
  // second. The pattern repeats after 120 images, but the counter still differs. The width must
  // not be 0.
  const std::uint32_t shift = static_cast<std::uint32_t>((number * 16) % image.width);
  const std::uint32_t bar = std::max<std::uint32_t>(1, image.width / 8);
  for (std::uint32_t x = 0; x < image.width; ++x) {
    const std::uint32_t c = kBars[((x + shift) / bar) % 8];
    std::memcpy(row.data() + x * 4, &c, 4);
  }
}
}  // namespace

// The pixel buffer must already have pitch times height bytes; nothing here resizes it.
void SimScreen::render(CpuImage& image, std::uint64_t number) {
  // The row of bars copied into every row, then the counter over it.
  bars_row(image, number, row_now_);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(image.pixels.data() + std::size_t{y} * image.pitch, row_now_.data(), image.pitch);
  }
  draw_counter(image, number);
}

// Gives the same picture as render while writing fewer pixels. It is right only if the image still
// holds exactly what was drawn for the number before. At width 1920, going from image 1 to image 4
// moves the shift from 16 to 64, so eight runs of 48 pixels change, 384 of 1920 per row.
void SimScreen::render_over(CpuImage& image, std::uint64_t number, std::uint64_t before) {
  bars_row(image, number, row_now_);
  bars_row(image, before, row_before_);
  // The runs of pixels where the two rows of bars differ.
  auto& runs = changed_runs_;
  runs.clear();
  for (std::uint32_t x = 0; x < image.width;) {
    if (std::memcmp(row_now_.data() + x * 4, row_before_.data() + x * 4, 4) == 0) {
      ++x;
      continue;
    }
    const std::uint32_t from = x;
    while (x < image.width && std::memcmp(row_now_.data() + x * 4, row_before_.data() + x * 4, 4) != 0) ++x;
    runs.emplace_back(from, x);
  }
  // The counter's rows (its black box and digits) are drawn again whole.
  const std::uint32_t box0 = kCounterY - 16, box1 = kCounterY - 16 + kDigitHeight + 32;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::uint8_t* out = image.pixels.data() + std::size_t{y} * image.pitch;
    if (y >= box0 && y < box1) {
      std::memcpy(out, row_now_.data(), image.pitch);
      continue;
    }
    for (const auto& [from, to] : runs) std::memcpy(out + from * 4, row_now_.data() + from * 4, std::size_t{to - from} * 4);
  }
  draw_counter(image, number);
}

std::expected<std::optional<CapturedFrame>, CaptureError> SimScreen::poll(std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(mutex_);
  polls_++;
  if (!poll_errors_.empty()) {
    auto e = poll_errors_.front();
    poll_errors_.pop_front();
    return std::unexpected(e);
  }
  // A still screen counts as having a new image until last_ is set, so the first poll after
  // opening gets a picture.
  const bool new_image = !silent_ && (!still_ || !last_);
  if (!new_image && !pointer_changed_) return std::optional<CapturedFrame>{};
  CapturedFrame f;
  f.acquired_at_ns = monotonic_ns();
  if (new_image) {
    auto& slot = ring_[next_slot_];
    std::uint64_t& drawn = ring_drawn_[next_slot_];
    if (!slot) {
      slot = std::make_shared<CpuImage>();
      slot->width = width;
      slot->height = height;
      slot->pitch = width * 4;
      slot->format = settings_.format;
      slot->pixels.resize(std::size_t{slot->pitch} * height);
      drawn = 0;
    }
    presented_++;
    // Only Bgra8 slots are drawn in place. A frame's image is the slot itself, so its pixels
    // change when the ring comes round to that slot again, and a reader has to finish before then.
    if (settings_.format.kind == TextureFormat::Kind::Bgra8) {
      if (black_) {
        std::fill(slot->pixels.begin(), slot->pixels.end(), std::uint8_t{0});
        // A black image has no bars to build on, so the next picture in this slot is drawn whole.
        drawn = 0;
      } else {
        // The slot still holds the image drawn there a few presents ago: most of it stays.
        if (drawn != 0 && slot->width == width && slot->height == height) {
          render_over(*slot, presented_, drawn);
        } else {
          render(*slot, presented_);
        }
        drawn = presented_;
      }
    } else {
      drawn = 0;
      // An HDR or 10-bit desktop: the same picture in the duplication's format (SDR white at 80 nits).
      CpuImage desktop;
      desktop.width = width;
      desktop.height = height;
      desktop.pitch = width * 4;
      desktop.pixels.resize(std::size_t{desktop.pitch} * height);
      if (!black_) render(desktop, presented_);
      // A new image each time, so earlier frames in these formats keep their pixels.
      slot = std::make_shared<CpuImage>(desktop_picture_in_format(desktop.pixels, width, height, settings_.format, 80.0f));
    }
    f.slot = next_slot_;
    next_slot_ = (next_slot_ + 1) % 3;
    last_ = slot;
    // Painting the picture is the desktop's work, done before it presents: the image is presented and
    // acquired once it is drawn, so the drawing counts in no capture-to-wire time.
    f.acquired_at_ns = monotonic_ns();
    // set_present_age moves only the present time back; the acquire time stays the real one.
    f.present_time = static_cast<std::uint64_t>(f.acquired_at_ns - present_age_.count());
    present_times_.emplace_back(presented_, f.present_time);
    if (present_times_.size() > 8192) present_times_.pop_front();
    f.dirty_rects = dirty_.empty() ? std::vector<DesktopRect>{{0, 0, static_cast<std::int32_t>(width),
                                                               static_cast<std::int32_t>(height)}}
                                   : dirty_;
  }
  // A poll with only a pointer change carries the previous picture again and no dirty rectangles.
  // On a screen that has been silent since opening, last_ is null and the frame has no image.
  f.image = last_;
  if (pointer_changed_) {
    if (shape_changed_) {
      f.pointer = shape_;
    } else {
      f.pointer = PointerPosition{};
    }
    // Cleared together so that each change is reported once; a failed poll returns earlier and
    // leaves them set.
    pointer_changed_ = shape_changed_ = false;
  }
  f.pointer_x = pointer_x_;
  f.pointer_y = pointer_y_;
  f.pointer_visible = pointer_visible_;
  return std::optional<CapturedFrame>(std::move(f));
}

// Compares the screen's current mode with the one the capture was opened with. Unlike open, it
// keeps the ring, last_ and the pointer flags, so a still screen sends no new image after
// reopening.
std::expected<std::string, CaptureError> SimScreen::reopen_for(std::uint32_t width, std::uint32_t height,
                                                              TextureFormat format) {
  std::lock_guard lock(mutex_);
  reopens_++;
  if (reopen_error_) return std::unexpected(*reopen_error_);
  if (settings_.width != width || settings_.height != height || !(settings_.format == format)) {
    return std::unexpected(CaptureError{CaptureErrorKind::ModeChanged});
  }
  return settings_.output_name;
}

}  // namespace quorblend::capture::sim
