#pragma once
// The executable's one-shot display modes: "--guardian <pid>" waits for that process to end and then
// gives the PC's displays back; "--restaurar-pantallas" (started by Windows from the RunOnce value)
// gives them back at once; "--instalar-pantalla-virtual" and "--quitar-pantalla-virtual" install and
// remove the virtual display driver. Each runs before anything else of the program and ends it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quorblend::shell {

struct GuardianMode {
  std::uint32_t process_id = 0;
  friend bool operator==(const GuardianMode&, const GuardianMode&) = default;
};
struct RestoreDisplaysMode {
  friend bool operator==(const RestoreDisplaysMode&, const RestoreDisplaysMode&) = default;
};
struct InstallVirtualDisplayMode {
  friend bool operator==(const InstallVirtualDisplayMode&, const InstallVirtualDisplayMode&) = default;
};
struct RemoveVirtualDisplayMode {
  friend bool operator==(const RemoveVirtualDisplayMode&, const RemoveVirtualDisplayMode&) = default;
};
// "--nvidia-undo": takes the program's NVIDIA driver profile out again.
struct NvidiaUndoMode {
  friend bool operator==(const NvidiaUndoMode&, const NvidiaUndoMode&) = default;
};
using DisplayMode =
    std::variant<GuardianMode, RestoreDisplaysMode, InstallVirtualDisplayMode, RemoveVirtualDisplayMode, NvidiaUndoMode>;

// The one-shot mode the arguments (without the program's own name) ask for. Position does not matter,
// only this order: "--restaurar-pantallas", "--guardian", "--nvidia-undo", "--instalar-pantalla-virtual",
// "--quitar-pantalla-virtual". "--guardian" counts only in its first occurrence and only with a process
// id after it: decimal digits with one optional leading "+", at most 4294967295.
std::optional<DisplayMode> display_mode_from_args(std::span<const std::string> args);

// Runs the mode and gives the process's exit status: 0 for the two restore modes and the NVIDIA undo, 0
// or 1 for the virtual display's installation and removal.
int run_display_mode(const DisplayMode& mode);

// "--nvidia-undo": takes the running executable's entry out of the driver profile and tells what
// happened in one line, or "NVIDIA: " and the reason when it could not (no driver, a driver call failed).
std::string nvidia_undo_report();
// Writes that line to standard error.
void run_nvidia_undo_mode();

// The program's arguments as UTF-8, without its own name.
std::vector<std::string> command_line_arguments();

}  // namespace quorblend::shell
