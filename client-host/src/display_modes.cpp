/*
 * Picks the one-shot mode that the command line asks for, if there is one, and runs it to an exit
 * code. The arguments become one alternative of the DisplayMode variant, and run_display_mode
 * visits it and hands the work to the host functions. No value from display_mode_from_args means
 * that the program should start as usual.
 */
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "client_host/display_modes.hpp"
#include "stream_host/pc/displays.hpp"
#include "stream_host/pc/nvidia_profile.hpp"

namespace quorblend::shell {

namespace {

std::optional<std::uint32_t> process_id_of(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Only one leading plus is dropped, so "+42" gives 42 while "++42", "-42" and "4 2" are refused
  // here.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digits alone can still be too large: 4294967296 does not fit 32 bits, and from_chars reports
  // that instead of wrapping.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<DisplayMode> display_mode_from_args(std::span<const std::string> args) {
  const auto has = [&](std::string_view flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  // The order of these checks is the precedence: restoring wins over the other flags wherever it
  // stands in the arguments.
  if (has("--restaurar-pantallas")) return RestoreDisplaysMode{};
  const auto guardian = std::find(args.begin(), args.end(), "--guardian");
  if (guardian != args.end() && guardian + 1 != args.end()) {
    // A process id that cannot be read does not end the search; the flags below are still tried.
    if (auto pid = process_id_of(*(guardian + 1))) return GuardianMode{*pid};
  }
  if (has("--nvidia-undo")) return NvidiaUndoMode{};
  if (has("--instalar-pantalla-virtual")) return InstallVirtualDisplayMode{};
  if (has("--quitar-pantalla-virtual")) return RemoveVirtualDisplayMode{};
  return std::nullopt;
}

std::string nvidia_undo_report() {
  const std::string program = host::nvidia_program_name();
  const auto outcome = host::nvidia_profile_apply(program, false);
  // Either way the caller gets a line to print: the described outcome, or the error behind a
  // prefix.
  return outcome ? host::describe_nvidia_outcome(*outcome, program) : "NVIDIA: " + outcome.error();
}

void run_nvidia_undo_mode() {
  const std::string line = nvidia_undo_report() + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

int run_display_mode(const DisplayMode& mode) {
  return std::visit(
      [](const auto& m) -> int {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, GuardianMode>) {
          host::run_display_guardian(m.process_id);
          return 0;
        } else if constexpr (std::is_same_v<M, RestoreDisplaysMode>) {
          host::run_display_restore_mode();
          return 0;
        } else if constexpr (std::is_same_v<M, NvidiaUndoMode>) {
          run_nvidia_undo_mode();
          return 0;
        } else if constexpr (std::is_same_v<M, InstallVirtualDisplayMode>) {
          return host::install_virtual_display() ? 0 : 1;
        } else {
          // The last branch takes whatever the others did not name, so a new alternative in
          // DisplayMode needs its own branch above or it would remove the virtual display.
          return host::remove_virtual_display() ? 0 : 1;
        }
      },
      mode);
}

}  // namespace quorblend::shell
