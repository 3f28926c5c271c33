#pragma once
// Processes, job objects and top-level windows: what the host needs to start a program, watch it and
// its descendants, and ask it to close or end it. Windows uses CreateProcessW, job objects, the
// toolhelp snapshot and the window manager; the simulated PC keeps a process table of programs that
// tests define (platform/sim/processes_control.hpp) and runs the command interpreter's lines through
// /bin/sh as real processes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quorblend::platform {

struct ProcessStart {
  // The program file, handed to the system as is (never searched for).
  std::filesystem::path program;
  // The whole command line as the program sees it, argv[0] included.
  std::string command_line;
  // Used only when it names an existing folder that is not a link; else the host's current folder.
  std::optional<std::filesystem::path> working_dir;
  bool no_window = false;  // CREATE_NO_WINDOW
};

// A started process: owns its process and thread handles, closes them when dropped and never ends the
// process by that. The standard streams of every process started here are null.
class Process {
 public:
  virtual ~Process() = default;
  virtual std::uint32_t id() const = 0;
  // Without waiting: nothing while it runs, its exit code once it ended; an error when the system
  // cannot say.
  virtual Result<std::optional<std::int32_t>> exit_code() = 0;
  virtual Result<void> terminate(std::uint32_t code) = 0;
  // Waits at most `limit`; true when the process has ended.
  virtual bool wait_for(std::chrono::milliseconds limit) = 0;
};

Result<std::unique_ptr<Process>> start_process(const ProcessStart& start);

// An unnamed job object without limits: closing it ends nothing.
class Job {
 public:
  virtual ~Job() = default;
  virtual bool assign(Process& process) = 0;
  // Its count of active processes; nothing when the query failed.
  virtual std::optional<std::uint32_t> active_processes() = 0;
  // Whether the process with this id belongs to the job (a process that cannot be opened does not).
  virtual bool contains(std::uint32_t pid) = 0;
  virtual bool terminate(std::uint32_t code) = 0;
};

// Nothing when the system refused.
std::unique_ptr<Job> create_job();

inline constexpr std::size_t kImagePathUnits = 1024;

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> session_id;  // nothing when it cannot be read
  // The full image path; nothing when the process cannot be opened or the path does not fit in
  // kImagePathUnits UTF-16 units.
  std::optional<std::string> image_path;
};

std::uint32_t current_process_id();
std::optional<std::uint32_t> current_session_id();
// A snapshot of all processes, in the system's order; nothing when the snapshot failed.
std::optional<std::vector<ProcessInfo>> list_processes();
// Opens the process with terminate rights and ends it; false when either step failed.
bool terminate_process_id(std::uint32_t pid, std::uint32_t code);

using WindowId = std::uintptr_t;

struct TopWindow {
  WindowId id = 0;
  std::uint32_t owner_pid = 0;  // 0 when it cannot be read
  bool visible = false;
};
struct WindowRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

std::vector<TopWindow> list_top_level_windows();
// Posts WM_CLOSE (both parameters 0); true when the post succeeded.
bool post_close_message(WindowId window);
std::optional<WindowRect> window_rect(WindowId window);
bool is_window_maximised(WindowId window);
enum class ShowRequest { Restore, Maximise };
void show_window_async(WindowId window, ShowRequest request);
// Moves and sizes without activating and without changing the Z order, asynchronously.
bool move_window_async(WindowId window, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);

// A program of the system folder (System32) by its file name, e.g. "cmd.exe".
std::filesystem::path system_program(std::string_view file_name);

// One argument quoted by the Windows command-line rules when it needs it (empty, blanks, quotes).
std::string quote_windows_arg(std::string_view arg);
// One command line from separate arguments, each quoted by those rules, so that CommandLineToArgvW and
// the C runtime split it back into the same arguments.
std::string windows_command_line(const std::vector<std::string>& args);
// The arguments a program sees for this command line, by the same rules (argv[0] as the system reads
// a program name: up to the next quote when quoted, else up to the first blank).
std::vector<std::string> split_windows_command_line(std::string_view line);

// The system's own text for an error code (a Windows error, or errno on the simulated PC).
std::string system_error_message(std::uint32_t code);

}  // namespace quorblend::platform
