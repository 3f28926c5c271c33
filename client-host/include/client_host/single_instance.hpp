#pragma once
// One copy of the program per UI port on the PC, whatever the user: a copy that finds the port taken
// asks the running one (through its UI server) to show its window, and ends.
//
// Runs on the main thread before any other thread of the program exists.

#include <cstdint>
#include <string_view>

namespace quorblend::shell {

enum class InstanceCheck {
  First,       // the port was free; the probe is closed again so the UI server can bind it
  HandedOver,  // another copy holds it and was asked to come to the front
};

InstanceCheck check_single_instance(std::uint16_t ui_port);

// The title of the main window, which a second copy looks for to bring it to the front.
inline constexpr std::string_view kMainWindowTitle = "Quorblend";

// Brings the top-level window with exactly this title to the front; false when there is none (the
// simulated PC has no windows).
bool bring_window_to_front(std::string_view title);

}  // namespace quorblend::shell
