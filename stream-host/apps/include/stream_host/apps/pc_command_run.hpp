#pragma once
// Running one entry of the PC command list: the owner's command lines through the command interpreter,
// and the three built-in actions (lock the session, switch the displays off, restart Steam). A call
// blocks until the action is done or cut at its limit, so it runs on a thread of its own
// ("quorblend-orden"); nothing is shared between calls.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "stream_host/state/pc_commands.hpp"
#include "stream_host/apps/launched_app.hpp"

namespace quorblend::host {

// The line that tells whether Steam runs: it exits with 0 only when a steam.exe process is listed.
// tasklist and find are named by their System32 paths: by bare name the interpreter would look in its
// current folder first, where anyone could leave a tasklist.exe.
std::string steam_running_check();
inline constexpr std::uint32_t kSteamStepLimitS = 10;
inline constexpr std::chrono::milliseconds kSteamCheckPause{500};

// The PC's side of the built-in actions. Windows: LockWorkStation and the broadcast SC_MONITORPOWER;
// the simulated PC records each call (stream_host/sim/pc_actions.hpp).
// Each gives nothing on success or the system's error text with its code.
std::expected<void, std::string> lock_workstation();
std::expected<void, std::string> broadcast_monitor_off();

struct PcCommandRunOptions {
  // Runs one command-interpreter line with a limit in seconds (run_command_with_timeout by default).
  std::function<CommandOutcome(const std::string& line, std::uint32_t limit_s)> run_line;
  // Where Steam is (find_steam_exe by default).
  std::function<std::optional<std::filesystem::path>()> steam_exe;
  // Starts Steam's own executable, for its shutdown switch and for the start (platform::start_process
  // by default).
  std::function<platform::Result<std::unique_ptr<platform::Process>>(const platform::ProcessStart&)> start_process;
  const platform::SteadyClock* clock = &platform::system_steady_clock();
  // The pause between two Steam checks; the default sleeps the thread.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The command's limit: timeout_s with 0 taken as 1 and at most 120 seconds.
std::uint32_t pc_command_limit_s(const PcCommand& command);

CommandOutcome run_pc_command(PcCommand command, const PcCommandRunOptions& options = {});

// The SteamExe value of HKCU\Software\Valve\Steam when it names an existing regular file.
std::optional<std::filesystem::path> find_steam_exe();

}  // namespace quorblend::host
