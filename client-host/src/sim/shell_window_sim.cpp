/*
 * Plays the shell's window in memory. Each setter changes the state that the window loop reads
 * back and adds a short text to calls, so both the outcome and the order of the calls can be
 * checked.
 */
#include "client_host/sim/shell_window_sim.hpp"

#include <cmath>

namespace quorblend::shell::sim {

void SimShellWindow::set_visible(bool visible) {
  state.visible = visible;
  calls.push_back(std::string("visible ") + (visible ? "1" : "0"));
}

void SimShellWindow::set_minimised(bool minimised) {
  state.minimised = minimised;
  calls.push_back(std::string("minimised ") + (minimised ? "1" : "0"));
}

void SimShellWindow::set_maximised(bool maximised) {
  state.maximised = maximised;
  calls.push_back(std::string("maximised ") + (maximised ? "1" : "0"));
}

void SimShellWindow::set_client_size_logical(double width, double height) {
  // Logical sizes are multiplied by the scale and rounded: 800x600 at 1.5 becomes 1200x900
  // physical pixels.
  set_client_size_physical(round_to_u32(width * state.scale), round_to_u32(height * state.scale));
}

void SimShellWindow::set_client_size_physical(std::uint32_t width, std::uint32_t height) {
  state.client_width = width;
  state.client_height = height;
  // A frameless window: the outer rectangle is the client area.
  state.window.right = state.window.left + static_cast<std::int32_t>(width);
  // The top left corner stays where it is; a resize moves only the right and bottom edges.
  state.window.bottom = state.window.top + static_cast<std::int32_t>(height);
  calls.push_back("client " + std::to_string(width) + "x" + std::to_string(height));
}

void SimShellWindow::set_outer_position(std::int32_t x, std::int32_t y) {
  // The size is read before the rectangle is overwritten, so a move keeps it.
  const std::int32_t w = state.window.width();
  const std::int32_t h = state.window.height();
  state.window = {x, y, x + w, y + h};
  calls.push_back("pos " + std::to_string(x) + "," + std::to_string(y));
}

bool SimShellWindow::set_foreground() {
  calls.push_back("foreground");
  // One refusal is used up by one call, and the attempt is recorded even when it is refused.
  if (foreground_refused) {
    foreground_refused = false;  // the Alt tap lets the next one through
    return false;
  }
  state.foreground = true;
  return true;
}

// Leaves the same state as set_visible(false) but records its own text, so the two ways of hiding
// can be told apart.
void SimShellWindow::hide_now() {
  state.visible = false;
  calls.push_back("hide-now");
}

}  // namespace quorblend::shell::sim
