#include "stream_input/cursor.hpp"

namespace quorblend::input {

std::optional<CursorImage> build_cursor_image(std::span<const std::uint8_t> pixels, std::uint32_t n) {
  if (n == 0 || n > 256 || pixels.size() != std::size_t{n} * n * 4) return std::nullopt;
  CursorImage image;
  image.size = n;
  image.mask_row_bytes = (n + 15) / 16 * 2;
  image.colours.resize(std::size_t{n} * n);
  image.mask.assign(std::size_t{image.mask_row_bytes} * n, 0);
  for (std::uint32_t row = 0; row < n; ++row) {
    for (std::uint32_t col = 0; col < n; ++col) {
      const std::size_t i = std::size_t{row} * n + col;
      const std::uint8_t blue = pixels[i * 4], green = pixels[i * 4 + 1], red = pixels[i * 4 + 2];
      const std::uint8_t alpha = pixels[i * 4 + 3];
      if (alpha != 0) {
        image.colours[i] = std::uint32_t{red} | (std::uint32_t{green} << 8) | (std::uint32_t{blue} << 16);
      } else {
        image.mask[std::size_t{row} * image.mask_row_bytes + col / 8] |= static_cast<std::uint8_t>(0x80u >> (col % 8));
      }
    }
  }
  return image;
}

bool set_system_cursor_from_rgba(InputSystem& system, std::span<const std::uint8_t> pixels, std::uint32_t n,
                                 std::uint32_t cursor_id) {
  const auto image = build_cursor_image(pixels, n);
  if (!image) return false;
  return system.set_system_cursor(*image, cursor_id);
}

void restore_system_cursors(InputSystem& system, std::atomic<bool>& done) {
  if (done.exchange(true)) return;
  (void)system.reload_system_cursors();
}

bool cursor_is_ibeam(InputSystem& system) { return system.cursor_is_ibeam(); }

std::uint32_t system_cursor_size(InputSystem& system) {
  const std::int32_t n = system.cursor_size();
  return n < 1 ? 32u : static_cast<std::uint32_t>(n);
}

}  // namespace quorblend::input
