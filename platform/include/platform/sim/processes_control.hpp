#pragma once
// The simulated PC's process table, for tests. Programs are defined by their image path (compared
// without regard to ASCII case and slash kind); starting an undefined path fails as Windows does for a
// missing file. Time is read from the clock handed in (the system's by default), so a test with a
// manual clock decides when a program ends. The command interpreter (System32\cmd.exe with
// "/D /S /C "line"") runs the line through /bin/sh as a real process; rundll32's URL handler records
// the URL and starts the program a test tied to it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace quorblend::platform::sim {

struct SimProgram {
  std::optional<std::chrono::milliseconds> run_for;  // none: runs until closed or ended
  std::int32_t exit_code = 0;
  std::uint32_t windows = 0;        // visible top-level windows it opens at start
  WindowRect window{0, 0, 800, 600};
  bool maximised = false;
  bool ignores_close = false;       // WM_CLOSE does nothing
  std::chrono::milliseconds close_takes{0};  // after WM_CLOSE it ends this much later
  bool refuses_terminate = false;   // TerminateProcess fails and the process stays
  std::vector<std::string> children;  // image paths it starts, into its job, on first look after start
  std::optional<std::uint32_t> session_id = 1;
  bool hides_image_path = false;    // cannot be opened for its image path
};

struct StartRecord {
  std::string program;
  std::string command_line;
  std::optional<std::string> working_dir;  // the folder actually used
  bool no_window = false;
  std::uint32_t pid = 0;
  std::optional<std::string> asked_working_dir;  // the folder the start named, whether or not it exists
};

void reset_processes();
void set_process_clock(const SteadyClock* clock);  // nullptr: the system clock
void define_program(const std::string& image_path, SimProgram program);
// Opening this URL through the shell starts the program at this image path (outside any job).
void on_url(const std::string& url, const std::string& image_path);
// Starts a process as something outside the host would (a launcher starting its game).
std::uint32_t start_outside(const std::string& image_path);
// Ends a simulated process as if it exited by itself.
void end_process(std::uint32_t pid, std::int32_t code);
bool process_alive(std::uint32_t pid);
// Processes still alive whose image path is this one.
std::vector<std::uint32_t> alive_with_image(const std::string& image_path);
void fail_next_start(std::uint32_t os_code);
void fail_job_creation(bool fail);
void fail_snapshot(bool fail);

std::vector<StartRecord> starts();
std::vector<std::string> opened_urls();
std::vector<std::uint32_t> close_posts();  // owner pids of windows WM_CLOSE went to
std::vector<std::uint32_t> terminations();  // pids ended by terminate
struct MoveRecord {
  WindowId window = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};
std::vector<MoveRecord> window_moves();
std::vector<WindowId> windows_of(std::uint32_t pid);
void set_window_rect(WindowId window, WindowRect rect, bool maximised);
// Handles the host holds open, counted as Windows would: two per started process (the process and its
// first thread) until its Process object goes, one per job.
std::size_t open_handles();

}  // namespace quorblend::platform::sim
