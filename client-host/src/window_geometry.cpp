/*
 * Works out window sizes and positions as plain arithmetic, with no calls to the window system.
 * Sizes and positions for a new window are computed in logical units, monitor pixels divided by
 * the scale, while resizing and centring stay in physical pixels. The rounding helpers bring
 * computed doubles back to integers.
 */
#include "client_host/window_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quorblend::shell {

std::int32_t round_to_i32(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  // Casting an out-of-range double to an integer is undefined, so both ends saturate before the
  // cast.
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

std::uint32_t round_to_u32(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  if (r <= 0) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

InitialGeometry initial_window_geometry(const PixelRect& monitor, double scale) {
  // A zero, negative, NaN or infinite scale counts as 1, keeping the divisions below meaningful.
  const double s = scale > 0 && std::isfinite(scale) ? scale : 1.0;
  const double w = monitor.width() / s;
  const double h_mon = monitor.height() / s;
  const double l = monitor.left / s;
  const double t = monitor.top / s;
  const double a = w - 40;
  const double b = h_mon - 72;
  // The largest page height that fits once the margins are taken off, bound by height on a
  // relatively wide monitor and by width otherwise.
  const double limit = a / b > kPageAspect ? b : a / kPageAspect;
  const double share = 0.8 * h_mon;
  // A comparison with NaN has no answer: the share of the height stands.
  double h = (share < limit || std::isnan(limit) || std::isnan(share)) ? share : limit;
  // On a monitor 500 units high the share is 400, so this floor wins and h becomes 460.
  h = std::max(h, 460.0);
  InitialGeometry g;
  g.inner_width = std::max(kPageAspect * h - 16, 700.0);
  g.inner_height = std::max(h - 38, 420.0);
  // Centres the outer size, before the frame allowances of 16 and 38 and the inner minimums are
  // applied.
  g.left = l + (w - kPageAspect * h) / 2;
  g.top = t + (h_mon - h) / 2;
  return g;
}

LogicalSize with_minimum_size(const InitialGeometry& geometry) {
  return {std::max(geometry.inner_width, static_cast<double>(kMinInnerWidth)),
          std::max(geometry.inner_height, static_cast<double>(kMinInnerHeight))};
}

PixelRect keep_aspect(std::uint32_t edge, PixelRect r) {
  // Widening to double before subtracting avoids 32-bit overflow.
  const double width = static_cast<double>(r.right) - r.left;
  const double height = static_cast<double>(r.bottom) - r.top;
  switch (static_cast<SizingEdge>(edge)) {
    case SizingEdge::Left:
    case SizingEdge::Right:
      r.bottom = round_to_i32(r.top + width / kPageAspect);
      break;
    case SizingEdge::Top:
    case SizingEdge::Bottom:
      r.right = round_to_i32(r.left + height * kPageAspect);
      break;
    case SizingEdge::TopLeft:
    case SizingEdge::TopRight:
      // The bottom edge stays put and the top moves, because the user is dragging an upper corner.
      r.top = round_to_i32(r.bottom - width / kPageAspect);
      break;
    default:
      // Lower corners and unknown edge values keep the top fixed and derive the height from the
      // width.
      r.bottom = round_to_i32(r.top + width / kPageAspect);
      break;
  }
  return r;
}

bool placement_worth_saving(bool visible, double scale, std::uint32_t client_width, std::uint32_t client_height) {
  // Written as a negation so that a NaN scale is rejected too.
  if (!visible || !(scale > 0)) return false;
  // At scale 1.5, a client area of 1515 by 810 pixels is 1010 by 540 and just qualifies.
  return client_width / scale >= 1010.0 && client_height / scale >= 540.0;
}

PixelPoint centred_position(const std::optional<PixelRect>& work_area, const PixelRect& nearest_monitor,
                            const PixelRect& window) {
  const std::int64_t ww = window.width();
  const std::int64_t wh = window.height();
  if (work_area) {
    const std::int64_t x = work_area->left + (static_cast<std::int64_t>(work_area->width()) - ww) / 2;
    const std::int64_t y = work_area->top + (static_cast<std::int64_t>(work_area->height()) - wh) / 2;
    // A window 1200 wide in a work area from 0 to 1000 gives x = -100, raised to 0 so its left
    // edge stays reachable.
    return {static_cast<std::int32_t>(std::max<std::int64_t>(x, work_area->left)),
            static_cast<std::int32_t>(std::max<std::int64_t>(y, work_area->top))};
  }
  // Without a work area the result is not clamped and may start outside the monitor.
  const std::int64_t x = nearest_monitor.left + (static_cast<std::int64_t>(nearest_monitor.width()) - ww) / 2;
  const std::int64_t y = nearest_monitor.top + (static_cast<std::int64_t>(nearest_monitor.height()) - wh) / 2;
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

std::optional<ClientSize> density_change_size(const std::optional<ClientSize>& saved_unmaximised, double new_scale,
                                              double current_scale) {
  if (!saved_unmaximised || !(current_scale > 0)) return std::nullopt;
  // Going from scale 1 to 1.5 turns a saved width of 1000 into 1500.
  const double r = new_scale / current_scale;
  return ClientSize{round_to_u32(saved_unmaximised->width * r), round_to_u32(saved_unmaximised->height * r)};
}

std::string window_geometry_line(std::string_view label, const WindowGeometryInfo& info) {
  const double s = info.scale;
  char buf[256];
  std::snprintf(buf, sizeof buf, " · %u×%u px (escala %.2f → %.2f×%.2f lógicos) · en %d,%d · pantalla %d×%d · maximizada %s · visible %s",
                info.client_width, info.client_height, s, s > 0 ? info.client_width / s : 0.0,
                s > 0 ? info.client_height / s : 0.0, info.left, info.top, info.monitor_width, info.monitor_height,
                info.maximised ? "true" : "false", info.visible ? "true" : "false");
  // The label is joined outside the fixed buffer, so its length cannot truncate the figures.
  return "ventana: " + std::string(label) + buf;
}

}  // namespace quorblend::shell
