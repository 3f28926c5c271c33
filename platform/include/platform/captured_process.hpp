#pragma once
// Running a helper program to its end with its output captured: by its full path (never searched
// for), with an argument vector (each argument reaches the program as one, whatever it holds),
// without a console window, killed when it outlives its time limit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace quorblend::platform {

struct CapturedRun {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  std::chrono::milliseconds time_limit{15000};
  // Called on the running thread with the child's process id as soon as it runs (before its output
  // is read), for a caller that must recognise the child's own connections.
  std::function<void(std::uint32_t)> on_started;
};

struct CapturedOutput {
  std::int32_t exit_code = 0;
  bool timed_out = false;  // killed at the limit; exit_code then means nothing
  std::string out, err;    // the bytes as written
};

// An error when the program cannot be started.
Result<CapturedOutput> run_captured(const CapturedRun& run);

// The Windows command line for an argument vector, quoted the way the C runtime splits it.
std::string windows_command_line(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace quorblend::platform
