#pragma once
// The app log: the one place every part of the app (the streaming host inside it included) sends its
// finished lines to. Each line is stamped with the UTC time of day, printed on standard output, appended
// to quorblend-puente.log in the app's data folder and kept in a ring of the last 60 lines for the page.
// A message equal to the previous one is only counted; the count is written to the file as one line
// before the next different message. Logging never fails towards its caller and may be done from any
// thread, also while the caller holds locks of its own: the log takes only its own locks, one at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guarded.hpp"

namespace quorblend::platform {

inline constexpr std::size_t kLogTailLines = 60;
inline constexpr std::uint64_t kLogRotateBytes = 8ULL * 1024 * 1024;
inline constexpr std::string_view kLogFileName = "quorblend-puente.log";
inline constexpr std::string_view kLogPreviousFileName = "quorblend-puente.log.1";
// The lines worth keeping past any flood of request lines (see `log_lasting`).
inline constexpr std::string_view kLogLastingFileName = "quorblend-arranque.log";
inline constexpr std::string_view kLogLastingPreviousFileName = "quorblend-arranque.log.1";
inline constexpr std::uint64_t kLogLastingRotateBytes = 1024 * 1024;
// How much of one outside text (a request path, a name a peer sent) a log line carries.
inline constexpr std::size_t kLogExcerptChars = 200;

// The one log entry point. Messages are Spanish and begin with their area ("puente: ...").
void log_message(std::string_view text);

// The same entry point under the name callers with a borrowed text use.
void log_text(std::string_view text);

// A line the log must keep past any flood: what the program started with (identity, ports, encoder)
// and its errors. It is logged like any other and also appended to quorblend-arranque.log, which only
// such lines reach (moved to quorblend-arranque.log.1 at 1 MiB), so a flood of request lines from
// outside cannot rotate it away.
void log_lasting(std::string_view text);

// At most 200 characters of an outside text, then "…" when it was longer: a peer cannot fill the log
// with one long path or name.
std::string log_excerpt(std::string_view text);

// "HH:MM:SS.mmmZ " and the text, the time of day in UTC read from the system clock now.
std::string stamp_log_line(std::string_view text);

// The same for a given reading (FILETIME, 100 ns since 1601 UTC); a reading before 1970 counts as
// 1970-01-01 00:00:00.000.
std::string stamp_log_line_at(std::uint64_t utc_filetime, std::string_view text);

// Appends one stamped line and a LF to the process's log file, first moving a file of 8 MiB or more to
// quorblend-puente.log.1. Every failure loses the line silently.
void append_log_file(std::string_view stamped_line);

// The folder of the process's log file: %LOCALAPPDATA%\Quorblend (created when missing), else the folder
// of the running executable; nothing when neither can be had.
std::optional<std::filesystem::path> log_folder();

// The last stamped lines, oldest first, for the page.
class LogTail {
 public:
  // Keeps the line, dropping the oldest beyond 60; a broken list drops the line instead.
  void push(std::string line);
  // A copy, oldest first; empty when the list is broken.
  std::vector<std::string> lines();

  // The list's own slot (tests break it on purpose).
  Guarded<std::deque<std::string>>& slot() { return lines_; }

 private:
  Guarded<std::deque<std::string>> lines_;
};

// One log with its own state. The process has one (behind log_message); tests make their own with a
// folder, clock and output of their choosing.
class AppLog {
 public:
  struct Options {
    // Where the file goes, asked for every line; nothing loses the line's file copy.
    std::function<std::optional<std::filesystem::path>()> folder = log_folder;
    // FILETIME now, in UTC.
    std::function<std::uint64_t()> utc_now;
    // Receives each stamped line with its LF; the default writes to standard output.
    std::function<void(std::string_view)> out;
    // The size at which the main file is moved aside.
    std::uint64_t rotate_bytes = kLogRotateBytes;
  };

  AppLog();
  explicit AppLog(Options options);
  AppLog(const AppLog&) = delete;
  AppLog& operator=(const AppLog&) = delete;

  void log(std::string_view text) noexcept;
  // Logs the text and keeps it in the lasting file too.
  void log_lasting(std::string_view text) noexcept;
  void append_file(std::string_view stamped_line) noexcept;

  LogTail& tail() { return tail_; }

 private:
  struct LastMessage {
    std::optional<std::string> text;
    std::uint32_t count = 0;
  };

  void append_to(std::string_view name, std::string_view previous, std::uint64_t rotate_bytes,
                 std::string_view stamped_line) noexcept;

  Options options_;
  Guarded<LastMessage> last_;
  LogTail tail_;
  // Serialises the size check, the move aside and the append, so two writers that both find a full file
  // cannot move it aside twice and throw away the previous generation.
  std::mutex file_mutex_;
};

// The process's log.
AppLog& app_log();

// The process's ring of recent lines.
LogTail& log_tail();

}  // namespace quorblend::platform
