#pragma once
// The main window's geometry rules as plain arithmetic: its first size and place on the primary
// monitor, the 1500:800 aspect that resizing keeps, when a placement is worth remembering, centring on
// the work area and the size proposal after a change of screen density. The window code reads the
// system's numbers and applies what these give back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorblend::shell {

inline constexpr double kPageAspect = 1.875;  // 1500 x 800
inline constexpr std::uint32_t kMinInnerWidth = 940;
inline constexpr std::uint32_t kMinInnerHeight = 501;

struct PixelRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The first inner size and outer position, in logical pixels, before the window's minimum size applies.
struct InitialGeometry {
  double inner_width = 0;
  double inner_height = 0;
  double left = 0;
  double top = 0;
};

// `monitor` is the primary monitor's full rectangle in physical pixels and `scale` its effective DPI
// over 96 (1 when unknown or not above 0).
InitialGeometry initial_window_geometry(const PixelRect& monitor, double scale);

// The inner size the window is created with: the computed one, raised to 940 x 501.
struct LogicalSize {
  double width = 0;
  double height = 0;
};
LogicalSize with_minimum_size(const InitialGeometry& geometry);

// The edge codes WM_SIZING reports.
enum class SizingEdge : std::uint32_t {
  Left = 1, Right = 2, Top = 3, TopLeft = 4, TopRight = 5, Bottom = 6, BottomLeft = 7, BottomRight = 8,
};

// The proposed outer rectangle with the page's aspect kept: a side edge moves the bottom, the top or
// bottom edge moves the right, the two upper corners move the top, everything else the bottom.
PixelRect keep_aspect(std::uint32_t edge, PixelRect proposed);

// Half away from zero; values out of range become the nearest 32-bit value, NaN becomes 0.
std::int32_t round_to_i32(double value);
std::uint32_t round_to_u32(double value);

// A placement is only taken from a visible window with a usable scale whose client area is at least
// 1010 x 540 logical pixels.
bool placement_worth_saving(bool visible, double scale, std::uint32_t client_width, std::uint32_t client_height);

// The outer top-left corner that centres `window` on the work area (never left of or above it), or on
// the nearest monitor's full rectangle without those limits when the work area is unknown.
struct PixelPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PixelPoint&, const PixelPoint&) = default;
};
PixelPoint centred_position(const std::optional<PixelRect>& work_area, const PixelRect& nearest_monitor,
                            const PixelRect& window);

// The client size that replaces Windows' proposal after a density change: the saved size scaled by
// new / current. Nothing (Windows' proposal stands) without a saved size or a usable current scale.
struct ClientSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ClientSize&, const ClientSize&) = default;
};
std::optional<ClientSize> density_change_size(const std::optional<ClientSize>& saved_unmaximised, double new_scale,
                                              double current_scale);

// What the window log line shows.
struct WindowGeometryInfo {
  std::uint32_t client_width = 0;
  std::uint32_t client_height = 0;
  double scale = 1;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t monitor_width = 0;
  std::int32_t monitor_height = 0;
  bool maximised = false;
  bool visible = false;
};
// "ventana: <label> · 1604×826 px (escala 1.00 → 1604.00×826.00 lógicos) · en 150,108 · pantalla
// 1920×1080 · maximizada false · visible true"
std::string window_geometry_line(std::string_view label, const WindowGeometryInfo& info);

}  // namespace quorblend::shell
