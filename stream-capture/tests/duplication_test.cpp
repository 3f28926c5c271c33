// Desktop duplication's poll and reopen rule against a scripted duplication: each acquire answers from a
// script (result, frame information, rectangles and pointer shape in DXGI's byte layout, failing calls),
// and a scripted clock gives the acquire and hold durations.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/byte_order.hpp"
#include "stream_capture/duplication.hpp"

namespace quorblend::capture {
namespace {

// Runs the duplication poll and the two reopen checks without a real desktop. A test queues
// Acquire records in the fake's script; each poll pops one, and that record goes on answering the
// copy, rectangle, shape and release calls that follow. The fake logs its calls and moves its own
// clock, so a test can check the returned frame, the call order and the measured durations.
// DuplicationState carries the ring position and the growing buffers from one poll to the next, so
// expectations in a test of several polls depend on their order.
constexpr std::int32_t kAccessLost = static_cast<std::int32_t>(0x887A0026u);  // DXGI_ERROR_ACCESS_LOST
// E_FAIL stands for a failure that is not a lost duplication: the poll must report it as System,
// with this code kept.
constexpr std::int32_t kFail = static_cast<std::int32_t>(0x80004005u);

// The defaults describe an acquire where every call succeeds, so a test sets only what differs.
struct Acquire {
  std::int32_t hr = 0;
  DuplicationFrameInfo info;
  // False gives an acquire that succeeds but brings no image, which the poll must treat as a lost
  // duplication.
  bool resource = true;
  std::vector<MoveRect> moves;
  std::vector<DesktopRect> dirty;
  PointerShapeInfo shape;
  std::vector<std::uint8_t> shape_bytes;
  // One result for each later call, so a test can fail a late step after the earlier ones went
  // through.
  std::int32_t copy_hr = 0, moves_hr = 0, dirty_hr = 0, shape_hr = 0, release_hr = 0;
  std::int64_t acquire_ns = 0, hold_ns = 0;  // how long the acquire takes, how long until the release
};

// Writes 16 bytes from `at`. The casts keep the two's complement bits, so -5 goes out as
// 0xFFFFFFFB and must be read back as signed.
void put_rect(std::span<std::uint8_t> out, std::size_t at, const DesktopRect& r) {
  platform::put_le32(out, at, static_cast<std::uint32_t>(r.left));
  platform::put_le32(out, at + 4, static_cast<std::uint32_t>(r.top));
  platform::put_le32(out, at + 8, static_cast<std::uint32_t>(r.right));
  platform::put_le32(out, at + 12, static_cast<std::uint32_t>(r.bottom));
}

class FakeDuplication final : public OutputDuplication {
 public:
  std::int32_t acquire(DuplicationFrameInfo& info, bool& has_resource) override {
    calls.push_back("acquire");
    // The script needs one record for each poll: front() on an empty deque is undefined behaviour.
    current = script.front();
    script.pop_front();
    // Time passes before the result is looked at, so a timeout costs its wait too.
    now += current.acquire_ns;
    // A failed acquire leaves both out parameters untouched, so the poll cannot count on them.
    if (current.hr < 0) return current.hr;
    info = current.info;
    has_resource = current.resource;
    return current.hr;
  }
  std::int32_t copy_image(std::uint32_t slot) override {
    calls.push_back("copy " + std::to_string(slot));
    return current.copy_hr;
  }
  std::int32_t move_rects(std::span<std::uint8_t> buffer, std::uint32_t& bytes) override {
    calls.push_back("moves " + std::to_string(buffer.size()));
    if (current.moves_hr < 0) return current.moves_hr;
    // The size is set before the check, so a buffer that is too small still learns how many bytes
    // were needed.
    bytes = static_cast<std::uint32_t>(current.moves.size() * kMoveRectBytes);
    if (bytes > buffer.size()) return kFail;
    for (std::size_t i = 0; i < current.moves.size(); ++i) {
      // Each record is the source point (8 bytes) and then the destination rectangle (16), so the
      // second starts at byte 24. The stride must agree with kMoveRectBytes.
      platform::put_le32(buffer, i * 24, static_cast<std::uint32_t>(current.moves[i].source_x));
      platform::put_le32(buffer, i * 24 + 4, static_cast<std::uint32_t>(current.moves[i].source_y));
      put_rect(buffer, i * 24 + 8, current.moves[i].destination);
    }
    return 0;
  }
  std::int32_t dirty_rects(std::span<std::uint8_t> buffer, std::uint32_t& bytes) override {
    calls.push_back("dirty " + std::to_string(buffer.size()));
    if (current.dirty_hr < 0) return current.dirty_hr;
    bytes = static_cast<std::uint32_t>(current.dirty.size() * kDirtyRectBytes);
    if (bytes > buffer.size()) return kFail;
    for (std::size_t i = 0; i < current.dirty.size(); ++i) put_rect(buffer, i * 16, current.dirty[i]);
    return 0;
  }
  std::int32_t pointer_shape(std::span<std::uint8_t> buffer, std::uint32_t& bytes, PointerShapeInfo& info) override {
    calls.push_back("shape " + std::to_string(buffer.size()));
    if (current.shape_hr < 0) return current.shape_hr;
    // The copy is not bounded by the buffer, so a test must announce a pointer_shape_bytes no
    // smaller than shape_bytes.
    std::copy(current.shape_bytes.begin(), current.shape_bytes.end(), buffer.begin());
    bytes = static_cast<std::uint32_t>(current.shape_bytes.size());
    info = current.shape;
    return 0;
  }
  std::int32_t release_frame() override {
    calls.push_back("release");
    // The hold passes inside the release, even a failing one, so only a clock read after this call
    // sees it.
    now += current.hold_ns;
    return current.release_hr;
  }
  // A fixed value no script uses as a present time: a frame dated 777 took its time from the
  // counter.
  std::uint64_t performance_counter() override { return 777; }
  std::int64_t monotonic_ns() override { return now; }

  std::deque<Acquire> script;
  Acquire current;
  std::vector<std::string> calls;
  // Starts away from zero so that a point in time cannot be mistaken for a duration.
  std::int64_t now = 1'000'000'000;
};

// A present time of 0 is how DXGI says that the desktop image has not changed since the last
// frame.
Acquire image(std::uint64_t present) {
  Acquire a;
  a.info.last_present_time = present;
  a.info.accumulated_frames = 1;
  return a;
}

TEST(DesktopDuplication, poll_ring_and_durations) {
  FakeDuplication d;
  DuplicationState state;
  Acquire timeout;
  timeout.hr = kWaitTimeoutHresult;
  timeout.acquire_ns = 40'000;
  Acquire first = image(0);  // the very first frame: copied though DXGI gives no present time
  first.acquire_ns = 1'500'000;
  first.hold_ns = 2'500'000;
  Acquire mouse = image(0);  // later: only the pointer moved
  mouse.info.last_mouse_update_time = 5;
  mouse.info.pointer_x = -3;
  mouse.info.pointer_y = 40;
  mouse.info.pointer_visible = true;
  Acquire lost;
  lost.hr = kAccessLost;
  d.script = {timeout, first, mouse, image(900), image(901), image(902), lost};
  // Index 4 is the image presented at 901, the second of the three polled in the loop below.
  d.script[4].info.accumulated_frames = 3;

  auto none = poll_duplication(d, state);
  ASSERT_TRUE(none);
  // A timeout is a success holding no frame, not an error.
  EXPECT_FALSE(*none);
  EXPECT_EQ(state.cursor.empty_polls, 1u);
  EXPECT_EQ(state.last_acquire_us, 40u);
  EXPECT_EQ(state.last_hold_us, 0u);

  auto f1 = poll_duplication(d, state);
  ASSERT_TRUE(f1 && *f1);
  EXPECT_EQ((*f1)->present_time, 777u);
  EXPECT_EQ((*f1)->slot, 0u);
  // The frame is stamped once the acquire returns and before the hold: the start, 40'000 ns of
  // timeout and 1'500'000 ns of its own acquire.
  EXPECT_EQ((*f1)->acquired_at_ns, 1'000'040'000 + 1'500'000);
  EXPECT_TRUE(std::holds_alternative<std::monostate>((*f1)->pointer));
  EXPECT_EQ(state.last_acquire_us, 1500u);
  EXPECT_EQ(state.last_hold_us, 2500u);

  auto m = poll_duplication(d, state);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->present_time, 0u);
  EXPECT_EQ((*m)->slot, 1u);  // the next slot, untouched: nothing was copied
  // A mouse update without shape bytes gives only a position.
  EXPECT_TRUE(std::holds_alternative<PointerPosition>((*m)->pointer));
  EXPECT_EQ((*m)->pointer_x, -3);
  EXPECT_EQ((*m)->pointer_y, 40);
  EXPECT_TRUE((*m)->pointer_visible);

  std::vector<std::uint32_t> slots;
  for (int i = 0; i < 3; ++i) {
    auto f = poll_duplication(d, state);
    ASSERT_TRUE(f && *f);
    slots.push_back((*f)->slot);
    EXPECT_EQ((*f)->present_time, 900u + i);
    EXPECT_EQ((*f)->accumulated_frames, i == 1 ? 3u : 1u);
  }
  // The ring has three slots. The first frame took 0 and the pointer-only frame used none up, so
  // the images go to 1, 2 and back to 0.
  EXPECT_EQ(slots, (std::vector<std::uint32_t>{1, 2, 0}));
  EXPECT_EQ(state.cursor.frames_copied, 4u);
  EXPECT_EQ(state.cursor.next_slot, 1u);

  auto l = poll_duplication(d, state);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, CaptureErrorKind::AccessLost);
  EXPECT_EQ(state.last_hold_us, 0u);
  // Only an acquire that gave a frame is paired with a release: the timeout and the lost acquire
  // stand alone. No rectangle calls appear because these frames announce no metadata.
  const std::vector<std::string> expected = {"acquire", "acquire", "copy 0", "release", "acquire", "release",
                                             "acquire", "copy 1", "release", "acquire", "copy 2", "release",
                                             "acquire", "copy 0", "release", "acquire"};
  EXPECT_EQ(d.calls, expected);
}

TEST(DesktopDuplication, rectangles_from_the_metadata_buffer) {
  FakeDuplication d;
  DuplicationState state;
  Acquire a = image(10);
  a.moves = {{5, 6, {10, 20, 110, 220}}, {-1, 0, {0, 0, 4, 4}}};
  a.dirty = {{0, 0, 1920, 16}, {7, 8, 9, 10}, {-5, -6, 3, 2}};
  // 48 bytes of moves, 48 of dirty rectangles and 8 to spare make 104; after the moves, 104 - 48 =
  // 56 are left to offer.
  a.info.total_metadata_bytes = 2 * 24 + 3 * 16 + 8;
  Acquire small = image(11);  // a smaller total: the buffer is not shrunk
  small.dirty = {{1, 2, 3, 4}};
  small.info.total_metadata_bytes = 16;
  Acquire none = image(12);  // no metadata: no calls, empty lists
  d.script = {a, small, none};

  auto f = poll_duplication(d, state);
  ASSERT_TRUE(f && *f);
  ASSERT_EQ((*f)->move_rects.size(), 2u);
  EXPECT_EQ((*f)->move_rects[0].source_x, 5);
  EXPECT_EQ((*f)->move_rects[0].source_y, 6);
  EXPECT_EQ((*f)->move_rects[0].destination.right, 110);
  EXPECT_EQ((*f)->move_rects[1].source_x, -1);
  ASSERT_EQ((*f)->dirty_rects.size(), 3u);
  EXPECT_EQ((*f)->dirty_rects[0].right, 1920);
  EXPECT_EQ((*f)->dirty_rects[2].left, -5);
  EXPECT_EQ((*f)->dirty_rects[2].bottom, 2);
  // The dirty rectangles get what the move rectangles left of the buffer.
  EXPECT_EQ(d.calls[2], "moves 104");
  EXPECT_EQ(d.calls[3], "dirty 56");

  auto g = poll_duplication(d, state);
  ASSERT_TRUE(g && *g);
  // The buffer was used by the first frame, whose moves must not turn up again when this one
  // returns 0 bytes of them.
  EXPECT_TRUE((*g)->move_rects.empty());
  ASSERT_EQ((*g)->dirty_rects.size(), 1u);
  EXPECT_EQ((*g)->dirty_rects[0].bottom, 4);
  EXPECT_EQ(state.metadata.size(), 104u);

  d.calls.clear();
  auto h = poll_duplication(d, state);
  ASSERT_TRUE(h && *h);
  EXPECT_TRUE((*h)->move_rects.empty() && (*h)->dirty_rects.empty());
  EXPECT_EQ(d.calls, (std::vector<std::string>{"acquire", "copy 2", "release"}));
}

TEST(DesktopDuplication, pointer_shapes) {
  struct Case {
    std::uint32_t dxgi_type;
    PointerShapeKind kind;
    std::uint32_t height;  // as the shape reports it
  };
  const Case cases[] = {
      {1, PointerShapeKind::Monochrome, 32},   // AND rows then XOR rows: half of DXGI's 64
      {2, PointerShapeKind::Color, 64},
      {4, PointerShapeKind::MaskedColor, 64},
      {8, PointerShapeKind::Color, 64},        // an unknown type is taken as colour
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dxgi_type);
    // A new state for each case, so the shape buffer's 600 bytes can only come from this poll.
    FakeDuplication d;
    DuplicationState state;
    Acquire a = image(10);
    a.info.last_mouse_update_time = 1;
    // More than the 520 bytes returned below, so the test can tell the buffer's size from the
    // shape's.
    a.info.pointer_shape_bytes = 600;
    a.info.pointer_x = 100;
    a.info.pointer_y = 50;
    // Type, width, height, pitch and hotspot. A 32-pixel row takes 4 bytes at one bit a pixel and
    // 128 at four bytes a pixel.
    a.shape = {c.dxgi_type, 32, 64, c.dxgi_type == 1 ? 4u : 128u, 3, 7};
    a.shape_bytes.assign(520, 0);
    // Steps of 7 modulo 256 do not repeat within 256 bytes, so a shifted or cut copy would show.
    for (std::size_t i = 0; i < a.shape_bytes.size(); ++i) a.shape_bytes[i] = static_cast<std::uint8_t>(i * 7);
    d.script = {a};
    auto f = poll_duplication(d, state);
    ASSERT_TRUE(f && *f);
    const auto* shape = std::get_if<PointerShape>(&(*f)->pointer);
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->kind, c.kind);
    EXPECT_EQ(shape->width, 32u);
    EXPECT_EQ(shape->height, c.height);
    EXPECT_EQ(shape->pitch, c.dxgi_type == 1 ? 4u : 128u);
    EXPECT_EQ(shape->hotspot_x, 3);
    EXPECT_EQ(shape->hotspot_y, 7);
    EXPECT_EQ(shape->bytes, a.shape_bytes);  // exactly what DXGI returned, not the whole buffer
    EXPECT_EQ(state.shape.size(), 600u);
    EXPECT_EQ((*f)->pointer_x, 100);
    EXPECT_EQ(d.calls[2], "shape 600");
  }
}

TEST(DesktopDuplication, failures_release_the_frame) {
  struct Case {
    const char* what;
    Acquire acquire;
    CaptureErrorKind kind;
  };
  Acquire no_resource = image(10);
  no_resource.resource = false;
  Acquire copy = image(10);
  copy.copy_hr = kAccessLost;
  Acquire moves = image(10);
  // Without metadata the poll would skip the rectangle calls and never reach the scripted failure.
  moves.info.total_metadata_bytes = 64;
  moves.moves_hr = kFail;
  Acquire dirty = moves;
  // The moves have to succeed for the poll to get as far as the dirty rectangles.
  dirty.moves_hr = 0;
  dirty.dirty_hr = kAccessLost;
  Acquire shape = image(10);
  shape.info.last_mouse_update_time = 1;
  shape.info.pointer_shape_bytes = 64;
  shape.shape_hr = kFail;
  // Everything succeeds up to the release, yet the poll must still fail rather than hand over the
  // frame.
  Acquire release = image(10);
  release.release_hr = kAccessLost;
  const Case cases[] = {{"no resource", no_resource, CaptureErrorKind::AccessLost},
                        {"copy", copy, CaptureErrorKind::AccessLost},
                        {"move rects", moves, CaptureErrorKind::System},
                        {"dirty rects", dirty, CaptureErrorKind::AccessLost},
                        {"pointer shape", shape, CaptureErrorKind::System},
                        {"release", release, CaptureErrorKind::AccessLost}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDuplication d;
    DuplicationState state;
    d.script = {c.acquire};
    auto f = poll_duplication(d, state);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, c.kind);
    if (c.kind == CaptureErrorKind::System) {
      EXPECT_EQ(f.error().hresult, kFail);
    }
    // DXGI refuses the next acquire while a frame is held, so every failure after a successful
    // acquire must still end in a release.
    EXPECT_EQ(d.calls.back(), "release");
  }
}

TEST(DesktopDuplication, reopen_rule) {
  const std::vector<ReopenCandidate> two = {{"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}},
                                            {"\\\\.\\DISPLAY2", {1920, 0, 4480, 1440}}};
  EXPECT_EQ(pick_reopen_output("\\\\.\\display2", two), 1u);
  EXPECT_EQ(pick_reopen_output("\\\\.\\DISPLAY1", two), 0u);
  // With two candidates and no matching name there is no telling which is meant, so none is
  // picked.
  EXPECT_EQ(pick_reopen_output("\\\\.\\DISPLAY3", two).error().kind, CaptureErrorKind::NoSuchOutput);
  // Only ASCII letters fold: other bytes must match exactly.
  const std::vector<ReopenCandidate> accented = {{"PANTALLA-\xC3\x89", {}}, {"other", {}}};
  EXPECT_EQ(pick_reopen_output("pantalla-\xC3\x89", accented), 0u);
  // The last byte differs (0x89 against 0xA9, É and é in UTF-8). The second candidate matters: a
  // lone one would be taken whatever its name.
  EXPECT_FALSE(pick_reopen_output("pantalla-\xC3\xA9", accented));
  // The output came back under a new GDI name: the only candidate is taken.
  EXPECT_EQ(pick_reopen_output("\\\\.\\DISPLAY1", {{"\\\\.\\DISPLAY7", {0, 0, 1920, 1080}}}), 0u);
  // An empty list leaves no lone candidate to fall back on.
  EXPECT_EQ(pick_reopen_output("x", {}).error().kind, CaptureErrorKind::NoSuchOutput);

  constexpr TextureFormat bgra{TextureFormat::Kind::Bgra8, 0};
  constexpr TextureFormat half{TextureFormat::Kind::Rgba16Float, 0};
  struct ModeCase {
    std::uint32_t w, h;
    TextureFormat format;
    DesktopRect desktop;
    bool kept;
  };
  const ModeCase modes[] = {
      {1920, 1080, bgra, {0, 0, 1920, 1080}, true},
      {1920, 1080, bgra, {-1920, 0, 0, 1080}, true},  // moved, same size
      {2560, 1440, bgra, {0, 0, 2560, 1440}, false},  // new resolution
      {1920, 1080, half, {0, 0, 1920, 1080}, false},  // new format
      {1920, 1080, bgra, {0, 0, 1080, 1920}, false},  // rotated desktop
      {1920, 1080, TextureFormat{TextureFormat::Kind::Other, 29}, {0, 0, 1920, 1080}, false},
  };
  for (const ModeCase& m : modes) {
    // The first three arguments are the old size and format, the rest what the reopened output
    // reports. The desktop counts by its size, not its position: from -1920 to 0 is still 1920
    // wide.
    auto r = check_reopened_mode(1920, 1080, bgra, m.w, m.h, m.format, m.desktop);
    EXPECT_EQ(r.has_value(), m.kept) << m.w << "x" << m.h;
    if (!m.kept) {
      EXPECT_EQ(capture_error_text(r.error()), "capture.error.accessLost");
    }
  }
  const TextureFormat other28{TextureFormat::Kind::Other, 28};
  // An unlisted format is no obstacle by itself: the mode is kept as long as the format before and
  // after is the same.
  EXPECT_TRUE(check_reopened_mode(8, 8, other28, 8, 8, other28, {0, 0, 8, 8}));
}

}  // namespace
}  // namespace quorblend::capture
