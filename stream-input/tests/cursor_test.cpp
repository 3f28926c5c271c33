/*
 * Checks how cursor images are built from raw pixels and how the system cursor is swapped,
 * restored and queried. The swaps run against SimInputSystem, whose public fields let a test force
 * a refusal or set the cursor size and then inspect the outcome.
 */
#include <gtest/gtest.h>

#include "stream_input/cursor.hpp"
#include "stream_input/sim/sim_input.hpp"

namespace quorblend::input {
namespace {

// Writes the lowest byte first, so 0xFFFFD700 becomes 00 D7 FF FF: blue, green, red, alpha.
std::vector<std::uint8_t> image(std::uint32_t n, std::uint32_t argb) {
  std::vector<std::uint8_t> p;
  for (std::uint32_t i = 0; i < n * n; ++i) {
    for (int b = 0; b < 4; ++b) p.push_back(static_cast<std::uint8_t>(argb >> (8 * b)));
  }
  return p;
}

TEST(CursorImage, mask_rows_are_word_aligned_and_transparency_sets_the_mask) {
  // Mask rows are padded to 16 bits: 20 pixels need 3 bytes and take 4, while 1 pixel takes 2.
  for (auto [n, row] : {std::pair{32u, 4u}, {20u, 4u}, {16u, 2u}, {1u, 2u}}) {
    const auto img = build_cursor_image(image(n, 0), n);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->mask_row_bytes, row);
    for (std::uint32_t y = 0; y < n; ++y) {
      for (std::uint32_t x = 0; x < n; ++x) {
        EXPECT_TRUE(img->mask[y * row + x / 8] & (0x80 >> (x % 8)));
        EXPECT_EQ(img->colours[y * n + x], 0u);  // transparent paints black
      }
    }
  }
  const auto gold = build_cursor_image(image(2, 0xFFFFD700), 2);
  EXPECT_EQ(gold->colours[0], 0x0000D7FFu);  // RGB(255, 215, 0) as a COLORREF
  EXPECT_EQ(gold->mask, std::vector<std::uint8_t>(4, 0));
  // One transparent pixel at (1, 0): the second bit of the first row.
  auto p = image(16, 0xFF102030);
  // Four bytes per pixel, so byte 7 is the alpha of the second pixel.
  p[4 + 3] = 0;
  const auto one = build_cursor_image(p, 16);
  EXPECT_EQ(one->mask[0], 0x40);
  EXPECT_EQ(one->mask[1], 0x00);
}

TEST(CursorImage, wrong_sizes_are_refused) {
  EXPECT_FALSE(build_cursor_image(image(4, 0), 5).has_value());
  EXPECT_FALSE(build_cursor_image({}, 0).has_value());
  sim::SimInputSystem pc;
  // A 32 by 32 image needs 4096 bytes, not 10.
  EXPECT_FALSE(set_system_cursor_from_rgba(pc, std::vector<std::uint8_t>(10), 32, kOcrNormal));
  EXPECT_TRUE(pc.cursors.empty());
}

TEST(SystemCursor, swap_restore_once_and_ibeam) {
  sim::SimInputSystem pc;
  EXPECT_TRUE(set_system_cursor_from_rgba(pc, image(32, 0xFF00FF00), 32, kOcrNormal));
  EXPECT_EQ(pc.cursors.at(kOcrNormal).colours[0], 0x0000FF00u);
  pc.refuse_cursor = true;
  EXPECT_FALSE(set_system_cursor_from_rgba(pc, image(32, 0xFF00FF00), 32, 32513));
  std::atomic<bool> done{false};
  restore_system_cursors(pc, done);
  // The shared flag turns the second restore into a no-op, hence one reload.
  restore_system_cursors(pc, done);
  EXPECT_EQ(pc.cursor_reloads, 1);
  EXPECT_FALSE(cursor_is_ibeam(pc));
  pc.current_is_ibeam = true;
  EXPECT_TRUE(cursor_is_ibeam(pc));
  // A metric of 0 falls back to 32.
  pc.cursor_metric = 0;
  EXPECT_EQ(system_cursor_size(pc), 32u);
  pc.cursor_metric = 48;
  EXPECT_EQ(system_cursor_size(pc), 48u);
}

}  // namespace
}  // namespace quorblend::input
