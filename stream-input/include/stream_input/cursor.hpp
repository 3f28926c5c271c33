#pragma once
// The system pointer: a cursor image made by the program in place of a system cursor, the system
// cursors put back, and whether the pointer shows the text I-beam. Used by the pad-as-mouse mode and
// the phone link's clipboard.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "stream_input/input_system.hpp"

namespace quorblend::input {

inline constexpr std::uint32_t kOcrNormal = 32512;

// The colour bitmap and AND mask of an n x n image of 0xAARRGGBB pixels (little-endian bytes
// blue, green, red, alpha; alpha 0 is transparent). Nothing when the buffer is not n x n x 4 bytes
// or n is 0.
std::optional<CursorImage> build_cursor_image(std::span<const std::uint8_t> pixels, std::uint32_t n);

bool set_system_cursor_from_rgba(InputSystem& system, std::span<const std::uint8_t> pixels, std::uint32_t n,
                                 std::uint32_t cursor_id);
// Reloads the system cursors once per flag.
void restore_system_cursors(InputSystem& system, std::atomic<bool>& done);
bool cursor_is_ibeam(InputSystem& system);
// The size the pad-as-mouse pointer is drawn at (SM_CXCURSOR, 32 when it reads below 1).
std::uint32_t system_cursor_size(InputSystem& system);

}  // namespace quorblend::input
