#pragma once
// One copy of the program per UI port on the PC, whatever the user: a copy that finds the port taken
// asks the running one (through its UI server) to show its window, and ends.
//
// Runs on the main thread before any other thread of the program exists.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorblend::shell {

enum class InstanceCheck {
  First,       // the port was free; the probe is closed again so the UI server can bind it
  HandedOver,  // another copy holds it, answered "/__activate" and was asked to come to the front
  PortTaken,   // the port stayed refused and nothing there answered as a copy of this program
};

struct InstanceCheckOptions {
  // Binds tried while no copy answers (a port of a copy that is just ending, or of another program).
  int bind_attempts = 5;
  std::chrono::milliseconds retry_delay{1'000};
  // How long a copy has to answer the activation.
  std::chrono::milliseconds answer_timeout{3'000};
  // The running copy's key file (ui-token.txt in the data folder when none), for its page's address.
  std::optional<std::filesystem::path> token_file;
};

// Says what it found in one line on standard error and in the log file, unless the port was free; on
// handing over, the terminal's line ends with the running copy's page address and its key.
InstanceCheck check_single_instance(std::uint16_t ui_port, const InstanceCheckOptions& options = {});

// The title of the main window, which a second copy looks for to bring it to the front.
inline constexpr std::string_view kMainWindowTitle = "Quorblend";

// Brings the top-level window with exactly this title to the front; false when there is none (the
// simulated PC has no windows).
bool bring_window_to_front(std::string_view title);

}  // namespace quorblend::shell
