/*
 * Runs one PC command and reports how it ended as a CommandOutcome. A plain command line goes to
 * the line runner with a clamped time limit, while the built-in ones lock the session, switch the
 * monitor off or restart Steam. The Steam restart reaches processes, clock and sleep through the
 * hooks in PcCommandRunOptions. run_pc_command fills the empty hooks with the real functions
 * before it dispatches, so the helpers call them without checking.
 */
#include "stream_host/apps/pc_command_run.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/registry.hpp"
#include "platform/text.hpp"
#include "stream_host/apps/app_service.hpp"
#include "stream_host/apps/game_library.hpp"

namespace quorblend::host {
namespace {

CommandOutcome exited(std::int32_t code) { return CommandOutcome{CommandOutcome::Kind::Exited, code, 0, {}}; }
CommandOutcome not_started(std::string why) {
  return CommandOutcome{CommandOutcome::Kind::NotStarted, 0, 0, std::move(why)};
}

// A built-in action has no process whose exit code could be read, so success is given as code 0
// and the error text becomes the reason for not starting.
CommandOutcome from_action(const std::expected<void, std::string>& done) {
  return done ? exited(0) : not_started(done.error());
}

bool steam_runs(const PcCommandRunOptions& o) {
  const CommandOutcome check = o.run_line(steam_running_check(), kSteamStepLimitS);
  // A check that failed or was cut says nothing: Steam counts as not running.
  return check.kind == CommandOutcome::Kind::Exited && check.code == 0;
}

// Steam must be gone from the process list before it is started again. The limit covers the
// shutdown phase and is tested between polls, so a slow check can run past it.
CommandOutcome restart_steam(const PcCommandRunOptions& o, std::uint32_t limit_s) {
  const auto steam = o.steam_exe();
  if (!steam) return not_started("Steam no está instalado");
  // Taken before the first check, so the time spent there and on the shutdown call counts towards
  // the limit.
  const auto started_at = o.clock->now();
  if (steam_runs(o)) {
    // Steam's own switch, given to steam.exe itself: the registry's path never goes through the
    // command interpreter, so no character of it can be read as interpreter syntax.
    platform::ProcessStart shutdown;
    shutdown.program = *steam;
    shutdown.command_line = platform::quote_windows_arg(platform::path_to_utf8(*steam)) + " -shutdown";
    // The result is dropped because the polling below decides whether Steam has gone, not the exit
    // of this helper process.
    if (auto p = o.start_process(shutdown)) (void)(*p)->wait_for(std::chrono::seconds(kSteamStepLimitS));
    while (steam_runs(o)) {
      // Whole seconds, rounded down: with a limit of 30, 29.9 s counts as 29 and allows one more
      // pause.
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(o.clock->now() - started_at);
      if (elapsed.count() >= static_cast<std::int64_t>(limit_s)) {
        return CommandOutcome{CommandOutcome::Kind::TimedOut, 0, limit_s, {}};
      }
      o.sleep(kSteamCheckPause);
    }
  }
  platform::ProcessStart start;
  start.program = *steam;
  start.command_line = platform::quote_windows_arg(platform::path_to_utf8(*steam));
  auto started = o.start_process(start);
  if (!started) return not_started(started.error().detail);
  // Steam lives on by itself; the handles go with the Process at once.
  return exited(0);
}

}  // namespace

// A timeout of 0 becomes 1 and one of 500 becomes 120.
std::uint32_t pc_command_limit_s(const PcCommand& command) { return std::clamp<std::uint32_t>(command.timeout_s, 1, 120); }

std::string steam_running_check() {
  const auto program = [](std::string_view exe) {
    return platform::quote_windows_arg(platform::path_to_utf8(platform::system_program(exe)));
  };
  // The pipe's exit code is that of find.exe: 0 when a line names steam.exe, 1 when none does.
  return program("tasklist.exe") + " /FI \"IMAGENAME eq steam.exe\" /NH | " + program("find.exe") + " /I \"steam.exe\" >nul";
}

CommandOutcome run_pc_command(PcCommand command, const PcCommandRunOptions& options) {
  // Defaults are filled into a copy, so the caller's options stay as they were.
  PcCommandRunOptions o = options;
  if (!o.run_line) {
    o.run_line = [](const std::string& line, std::uint32_t limit_s) { return run_command_with_timeout(line, limit_s); };
  }
  if (!o.steam_exe) o.steam_exe = [] { return find_steam_exe(); };
  if (!o.start_process) o.start_process = [](const platform::ProcessStart& s) { return platform::start_process(s); };
  if (!o.clock) o.clock = &platform::system_steady_clock();
  if (!o.sleep) o.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  const std::uint32_t limit_s = pc_command_limit_s(command);
  if (!command.builtin) return o.run_line(command.cmd, limit_s);
  switch (*command.builtin) {
    case BuiltinCommand::Lock: return from_action(lock_workstation());
    case BuiltinCommand::DisplayOff: return from_action(broadcast_monitor_off());
    case BuiltinCommand::SteamRestart: return restart_steam(o, limit_s);
  }
  return not_started("orden desconocida");
}

std::optional<std::filesystem::path> find_steam_exe() {
  const auto value = platform::read_registry_string(platform::RegistryRoot::CurrentUser, kSteamRegistryKey, "SteamExe");
  if (!value) return std::nullopt;
  const std::string text(platform::trim(*value));
  if (text.empty()) return std::nullopt;
  const std::filesystem::path path = platform::path_from_utf8(text);
  std::error_code ec;
  // The error_code overload does not throw; a stale registry path ends as "not installed".
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

}  // namespace quorblend::host
