#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "client_host/window_geometry.hpp"

namespace quorblend::shell {
namespace {

TEST(WindowGeometry, first_size_and_place_follow_the_primary_monitor) {
  struct Case {
    PixelRect monitor;
    double scale;
    double w, h, left, top;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080}, 1.0, 1604, 826, 150, 108},
      {{0, 0, 1920, 1080}, 1.5, 1064, 538, 100, 72},
      {{0, 0, 2560, 1080}, 1.0, 1604, 826, 470, 108},
      // Held at 460 high; the computed left is off the screen.
      {{0, 0, 800, 600}, 1.0, 846.5, 422, -31.25, 70},
      // An unusable scale counts as 1.
      {{0, 0, 1920, 1080}, 0.0, 1604, 826, 150, 108},
      // A monitor left of the primary one keeps its own origin.
      {{-1920, 0, 0, 1080}, 1.0, 1604, 826, -1770, 108},
  };
  for (const auto& c : cases) {
    const InitialGeometry g = initial_window_geometry(c.monitor, c.scale);
    EXPECT_NEAR(g.inner_width, c.w, 1e-9) << c.monitor.width() << " @" << c.scale;
    EXPECT_NEAR(g.inner_height, c.h, 1e-9);
    EXPECT_NEAR(g.left, c.left, 1e-9);
    EXPECT_NEAR(g.top, c.top, 1e-9);
  }
  const LogicalSize small = with_minimum_size(initial_window_geometry({0, 0, 800, 600}, 1.0));
  EXPECT_EQ(small.width, 940);
  EXPECT_EQ(small.height, 501);
}

TEST(WindowGeometry, resizing_keeps_the_page_aspect) {
  struct Case {
    SizingEdge edge;
    PixelRect proposed;
    PixelRect kept;
  };
  const Case cases[] = {
      // The right edge dragged to 1700: 1700 / 1.875 = 906.67.
      {SizingEdge::Right, {0, 0, 1700, 855}, {0, 0, 1700, 907}},
      {SizingEdge::Left, {-96, 0, 1604, 855}, {-96, 0, 1604, 907}},
      // The top edge: the width follows the height.
      {SizingEdge::Top, {0, 55, 1604, 855}, {0, 55, 1500, 855}},
      {SizingEdge::Bottom, {0, 0, 1604, 900}, {0, 0, 1688, 900}},
      // The upper corners move the top, not the bottom.
      {SizingEdge::TopLeft, {0, 0, 1700, 855}, {0, -52, 1700, 855}},
      {SizingEdge::TopRight, {10, 0, 1510, 855}, {10, 55, 1510, 855}},
      {SizingEdge::BottomRight, {0, 0, 1500, 1000}, {0, 0, 1500, 800}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_aspect(static_cast<std::uint32_t>(c.edge), c.proposed), c.kept) << static_cast<int>(c.edge);
  }
  // Any other code is handled as the bottom-right corner.
  EXPECT_EQ(keep_aspect(0, {0, 0, 1500, 1}), (PixelRect{0, 0, 1500, 800}));
  EXPECT_EQ(keep_aspect(99, {0, 0, 1500, 1}), (PixelRect{0, 0, 1500, 800}));
}

TEST(WindowGeometry, rounding_is_half_away_from_zero_and_saturates) {
  EXPECT_EQ(round_to_i32(2.5), 3);
  EXPECT_EQ(round_to_i32(-2.5), -3);
  EXPECT_EQ(round_to_i32(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(round_to_i32(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(round_to_i32(std::nan("")), 0);
  EXPECT_EQ(round_to_u32(-3), 0u);
  EXPECT_EQ(round_to_u32(1e12), std::numeric_limits<std::uint32_t>::max());
}

TEST(WindowGeometry, only_a_visible_big_enough_window_gives_a_placement) {
  EXPECT_TRUE(placement_worth_saving(true, 1.0, 1010, 540));
  EXPECT_FALSE(placement_worth_saving(true, 1.0, 1009, 900));
  EXPECT_FALSE(placement_worth_saving(true, 1.0, 1200, 539));
  EXPECT_FALSE(placement_worth_saving(false, 1.0, 1600, 900));
  EXPECT_FALSE(placement_worth_saving(true, 0.0, 1600, 900));
  // Logical pixels: 1500 physical at 1.5 are 1000 logical.
  EXPECT_FALSE(placement_worth_saving(true, 1.5, 1500, 900));
  EXPECT_TRUE(placement_worth_saving(true, 1.5, 1515, 810));
}

TEST(WindowGeometry, centring_uses_the_work_area_or_the_monitor) {
  const PixelRect monitor{0, 0, 1920, 1080};
  EXPECT_EQ(centred_position(PixelRect{0, 0, 1920, 1040}, monitor, {5, 5, 1489, 767}), (PixelPoint{218, 139}));
  // A window larger than the work area stays at its top-left corner.
  EXPECT_EQ(centred_position(PixelRect{100, 50, 1100, 850}, monitor, {0, 0, 1500, 900}), (PixelPoint{100, 50}));
  // Without a work area: the nearest monitor, without the lower limits.
  EXPECT_EQ(centred_position(std::nullopt, {0, 0, 1000, 800}, {0, 0, 1500, 900}), (PixelPoint{-250, -50}));
  // Integer division toward zero.
  EXPECT_EQ(centred_position(PixelRect{0, 0, 1001, 801}, monitor, {0, 0, 500, 400}), (PixelPoint{250, 200}));
}

TEST(WindowGeometry, density_change_scales_the_saved_size) {
  EXPECT_EQ(density_change_size(ClientSize{1604, 826}, 1.5, 1.0), (ClientSize{2406, 1239}));
  EXPECT_EQ(density_change_size(ClientSize{1605, 825}, 1.0, 2.0), (ClientSize{803, 413}));
  EXPECT_EQ(density_change_size(std::nullopt, 1.5, 1.0), std::nullopt);
  EXPECT_EQ(density_change_size(ClientSize{1604, 826}, 1.5, 0.0), std::nullopt);
}

TEST(WindowGeometry, the_log_line_names_sizes_scale_place_and_state) {
  WindowGeometryInfo info{2406, 1239, 1.5, 150, 108, 2880, 1620, false, true};
  EXPECT_EQ(window_geometry_line("recolocada", info),
            "ventana: recolocada · 2406×1239 px (escala 1.50 → 1604.00×826.00 lógicos) · en 150,108 · pantalla "
            "2880×1620 · maximizada false · visible true");
}

}  // namespace
}  // namespace quorblend::shell
