// Windows Graphics Capture beside duplication, on the simulated PC's HDR desktops: which desktops open
// the pool, the ring format that follows, the notices when it cannot be opened, and what a poll of the
// pool gives (closed item, resized monitor, failing and empty polls, reopens).
#include <gtest/gtest.h>

#include "stream_capture/compose.hpp"
#include "stream_capture/graphics_capture.hpp"
#include "stream_capture/sim_screen.hpp"

namespace quorblend::capture {
namespace {

constexpr TextureFormat kBgra{TextureFormat::Kind::Bgra8, 0};
constexpr TextureFormat kHalf{TextureFormat::Kind::Rgba16Float, 0};
constexpr TextureFormat k10Bit{TextureFormat::Kind::Rgb10A2, 0};
constexpr std::int32_t kClassNotRegistered = static_cast<std::int32_t>(0x80040154u);

std::shared_ptr<sim::SimScreen> screen_in(TextureFormat format) {
  return std::make_shared<sim::SimScreen>(sim::SimScreenSettings{160, 96, format});
}

// The half-float value at (x, y), channel c, of an Rgba16Float image.
std::uint16_t half_at(const CpuImage& image, std::uint32_t x, std::uint32_t y, int c) {
  const std::uint8_t* p = image.pixels.data() + std::size_t{y} * image.pitch + x * 8 + c * 2;
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

TEST(GraphicsCapture, which_desktops_open_the_pool_and_the_ring_format_that_follows) {
  struct Case {
    TextureFormat desktop;
    bool refused;
    bool uses_pool;
    TextureFormat ring;
  };
  const Case cases[] = {
      {kBgra, false, false, kBgra},    // SDR: duplication alone, no pool is even tried
      {kHalf, false, true, kHalf},     // HDR
      {k10Bit, false, true, kHalf},    // 10-bit SDR: the ring holds the pool's half floats
      {kHalf, true, false, kHalf},     // pool refused: duplication's own format
      {k10Bit, true, false, k10Bit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(texture_format_text(c.desktop) + (c.refused ? " refused" : ""));
    auto screen = screen_in(c.desktop);
    if (c.refused) screen->fail_graphics_capture(CaptureError{CaptureErrorKind::System, {}, kClassNotRegistered});
    auto cap = screen->open();
    ASSERT_TRUE(cap);
    EXPECT_EQ((*cap)->uses_wgc(), c.uses_pool);
    EXPECT_EQ((*cap)->format(), c.ring);
    EXPECT_EQ(screen->graphics_opens(), c.desktop == kBgra ? 0u : 1u);
    if (c.refused) {
      EXPECT_EQ((*cap)->notice(),
                "no se pudo abrir Windows Graphics Capture (capture.error.system (0x80040154)); se sigue con la "
                "duplicación, que en HDR suele entregar negro");
    } else {
      EXPECT_EQ((*cap)->notice(), "");
    }
    // Every image the capture hands over is in the format it says, whichever path it came from.
    auto polled = (*cap)->next_frame();
    ASSERT_TRUE(polled && *polled);
    ASSERT_TRUE((*polled)->image);
    EXPECT_EQ((*polled)->image->format, c.ring);
    EXPECT_EQ(screen->graphics_frames(), c.uses_pool ? 1u : 0u);
  }
}

TEST(GraphicsCapture, pool_frames_are_new_scrgb_images_without_pointer_or_rectangles) {
  auto screen = screen_in(k10Bit);
  auto cap = screen->open();
  ASSERT_TRUE(cap);
  std::uint32_t slots[3] = {};
  for (int i = 0; i < 3; ++i) {
    auto polled = (*cap)->next_frame();
    ASSERT_TRUE(polled && *polled);
    const CapturedFrame& f = **polled;
    EXPECT_NE(f.present_time, 0u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(f.pointer));
    EXPECT_TRUE(f.dirty_rects.empty());
    EXPECT_TRUE(f.move_rects.empty());
    EXPECT_EQ(f.accumulated_frames, 1u);
    slots[i] = f.slot;
    ASSERT_TRUE(f.image);
    EXPECT_EQ(f.image->pitch, 160u * 8);
    // The counter box is black and its first digit's top segment white: 0.0 and 1.0 in scRGB.
    EXPECT_EQ(half_at(*f.image, sim::kCounterX - 4, sim::kCounterY - 4, 0), 0x0000);
    EXPECT_EQ(half_at(*f.image, sim::kCounterX + sim::kDigitWidth / 2, sim::kCounterY + 2, 1), 0x3C00);
    EXPECT_EQ(half_at(*f.image, 0, 0, 3), 0x3C00);
    if (i == 0) {
      // The CPU compositor takes the pool's frames although it refuses a 10-bit source.
      CpuCompositor comp(160, 96, (*cap)->format(), 160, 96, csc_params_for(0, false, 80.0f), 0.0f);
      std::vector<std::uint8_t> nv12(160 * 96 * 3 / 2);
      EXPECT_TRUE(comp.compose_frame(*f.image, YuvTarget{nv12, 160, 96, false}));
    }
  }
  EXPECT_EQ(slots[0], 0u);
  EXPECT_EQ(slots[1], 1u);
  EXPECT_EQ(slots[2], 2u);
  EXPECT_EQ(screen->graphics_frames(), 3u);
}

TEST(GraphicsCapture, polls_of_the_pool) {
  auto screen = screen_in(kHalf);
  auto cap = screen->open();
  ASSERT_TRUE(cap);
  ScreenCapture& c = **cap;
  ASSERT_TRUE(c.next_frame().value().has_value());

  // A still desktop queues nothing: an empty poll, not an error.
  screen->set_still(true);
  auto empty = c.next_frame();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  EXPECT_EQ(c.empty_polls(), 1u);

  // The pool saying E_POINTER is one more empty poll; any other failure is a system error.
  screen->set_still(false);
  screen->fail_graphics_frames({static_cast<std::int32_t>(0x80004003u), static_cast<std::int32_t>(0x80004005u)});
  auto no_frame = c.next_frame();
  ASSERT_TRUE(no_frame);
  EXPECT_FALSE(*no_frame);
  EXPECT_EQ(c.empty_polls(), 2u);
  auto failed = c.next_frame();
  ASSERT_FALSE(failed);
  EXPECT_EQ(capture_error_text(failed.error()), "capture.error.system (0x80004005)");

  // A closed item loses the capture even with a frame queued; the reopen opens a new pool on a new item.
  screen->close_graphics_item();
  for (int i = 0; i < 2; ++i) {
    auto lost = c.next_frame();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind, CaptureErrorKind::AccessLost);
  }
  ASSERT_TRUE(c.reopen());
  EXPECT_EQ(screen->graphics_opens(), 2u);
  EXPECT_TRUE(c.uses_wgc());
  auto again = c.next_frame();
  ASSERT_TRUE(again && *again);

  // A monitor of another size: its next frame loses the capture, and the reopen says the mode changed.
  screen->resize(200, 96);
  auto resized = c.next_frame();
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error().kind, CaptureErrorKind::AccessLost);
  auto reopened = c.reopen();
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().kind, CaptureErrorKind::ModeChanged);
}

// A pool of one scripted frame at a time.
class OneFramePool final : public GraphicsFramePool {
 public:
  std::optional<PoolTake> next;
  bool item_closed() const override { return false; }
  PoolTake take_frame() override {
    PoolTake t = next.value_or(PoolTake{});
    next.reset();
    return t;
  }
  std::expected<void, std::int32_t> copy_taken_frame(std::uint32_t) override { return {}; }
  void release_taken_frame() override {}
  FrameSize size() const override { return {160, 96}; }
};

TEST(GraphicsCapture, pool_frames_are_dated_by_their_own_present_time) {
  // As duplication frames carry LastPresentTime, a pool frame carries when it was composed (its
  // SystemRelativeTime), however late the poll that finds it; only a frame without one takes the poll's.
  OneFramePool pool;
  RingCursor ring;
  pool.next = PoolTake{0, true, {160, 96}, 123'456};
  auto dated = poll_graphics_pool(pool, ring, 999'999, 42);
  ASSERT_TRUE(dated && *dated);
  EXPECT_EQ((*dated)->present_time, 123'456u);
  EXPECT_EQ((*dated)->acquired_at_ns, 42);
  pool.next = PoolTake{0, true, {160, 96}, 0};
  auto undated = poll_graphics_pool(pool, ring, 999'999, 43);
  ASSERT_TRUE(undated && *undated);
  EXPECT_EQ((*undated)->present_time, 999'999u);

  // SystemRelativeTime is in 100 ns units; the present-time clock counts the performance counter.
  struct Case {
    std::int64_t hundred_ns, frequency;
    std::uint64_t ticks;
  };
  const Case cases[] = {
      {10'000'000, 10'000'000, 10'000'000},          // the usual 10 MHz counter: the same number
      {1, 1'000'000'000, 100},                       // a nanosecond clock
      {15, 3'579'545, 5},                            // an ACPI timer's counter rounds down
      {25'920'000'000'000, 3'000'000'000, 7'776'000'000'000'000},  // 30 days on a 3 GHz counter: no overflow
      {0, 10'000'000, 0},
      {-5, 10'000'000, 0},
      {10, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(counter_ticks_from_hundred_ns(c.hundred_ns, c.frequency), c.ticks) << c.hundred_ns << " " << c.frequency;
  }

  // The simulated pool dates its frames when the desktop presented them: the frame carries the time the
  // screen recorded for its image, not the poll's (how late the poll ran on a loaded machine does not
  // enter into it).
  auto screen = screen_in(kHalf);
  screen->set_present_age(std::chrono::milliseconds(7));
  auto cap = screen->open();
  ASSERT_TRUE(cap);
  auto polled = (*cap)->next_frame();
  ASSERT_TRUE(polled && *polled);
  const auto presented = screen->present_time_of(screen->images_presented());
  ASSERT_TRUE(presented);
  EXPECT_EQ((*polled)->present_time, *presented);
}

TEST(GraphicsCapture, a_pool_that_cannot_be_reopened) {
  const CaptureError refused{CaptureErrorKind::System, {}, kClassNotRegistered};
  {
    // HDR desktop: duplication goes on in the ring's own format, with the reopen notice.
    auto screen = screen_in(kHalf);
    auto cap = screen->open();
    ASSERT_TRUE(cap);
    screen->fail_graphics_capture(refused);
    ASSERT_TRUE((*cap)->reopen());
    EXPECT_FALSE((*cap)->uses_wgc());
    EXPECT_EQ((*cap)->format(), kHalf);
    EXPECT_EQ((*cap)->notice(),
              "no se pudo reabrir Windows Graphics Capture (capture.error.system (0x80040154)); se sigue con la "
              "duplicación, que en HDR suele entregar negro");
    auto polled = (*cap)->next_frame();
    ASSERT_TRUE(polled && *polled && (*polled)->image);
    EXPECT_EQ((*polled)->image->format, kHalf);
  }
  {
    // 10-bit desktop: its ring holds half floats, which duplication's 10-bit images cannot be copied
    // into, so the capture has to be built again; the new one is a 10-bit capture with the open notice.
    auto screen = screen_in(k10Bit);
    auto cap = screen->open();
    ASSERT_TRUE(cap);
    screen->fail_graphics_capture(refused);
    auto reopened = (*cap)->reopen();
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error().kind, CaptureErrorKind::ModeChanged);
    auto rebuilt = screen->open();
    ASSERT_TRUE(rebuilt);
    EXPECT_FALSE((*rebuilt)->uses_wgc());
    EXPECT_EQ((*rebuilt)->format(), k10Bit);
    EXPECT_TRUE((*rebuilt)->notice().starts_with("no se pudo abrir Windows Graphics Capture ("));
  }
}

}  // namespace
}  // namespace quorblend::capture
