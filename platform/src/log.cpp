#include "platform/log.hpp"

#include <cstdio>
#include <limits>
#include <new>
#include <system_error>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/text.hpp"

namespace quorblend::platform {
namespace {

void write_to_stdout(std::string_view line) {
  // A windowed process may have no standard output at all; a failed write is nobody's business.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string repeat_line(std::uint32_t count, std::string_view message) {
  std::string line = "(lo anterior se repitió ";
  line += std::to_string(count);
  line += " veces: ";
  line += message;
  line += ")";
  return line;
}

}  // namespace

std::string stamp_log_line_at(std::uint64_t utc_filetime, std::string_view text) {
  const std::uint64_t ms =
      utc_filetime < platform::kFiletimeUnixEpoch ? 0 : (utc_filetime - platform::kFiletimeUnixEpoch) / 10'000;
  const std::uint64_t ms_of_day = ms % 86'400'000;
  const std::uint64_t secs = ms_of_day / 1000;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02u:%02u:%02u.%03uZ ", static_cast<unsigned>(secs / 3600),
                static_cast<unsigned>(secs / 60 % 60), static_cast<unsigned>(secs % 60),
                static_cast<unsigned>(ms_of_day % 1000));
  std::string line(stamp);
  line += text;
  return line;
}

std::string stamp_log_line(std::string_view text) { return stamp_log_line_at(platform::utc_now_filetime(), text); }

std::optional<std::filesystem::path> log_folder() {
  if (auto dir = platform::app_data_dir()) {
    if (platform::ensure_dir(*dir)) return dir;
  }
  return platform::executable_dir();
}

void LogTail::push(std::string line) {
  auto guard = lines_.lock();
  if (guard.poisoned()) return;
  while (guard->size() >= kLogTailLines) guard->pop_front();
  guard->push_back(std::move(line));
}

std::vector<std::string> LogTail::lines() {
  auto guard = lines_.lock();
  if (guard.poisoned()) return {};
  return {guard->begin(), guard->end()};
}

AppLog::AppLog() : AppLog(Options{}) {}

AppLog::AppLog(Options options) : options_(std::move(options)) {
  if (!options_.folder) options_.folder = log_folder;
  if (!options_.utc_now) options_.utc_now = platform::utc_now_filetime;
  if (!options_.out) options_.out = write_to_stdout;
}

void AppLog::log(std::string_view raw) noexcept {
  // Only running out of memory can throw here; the message is then lost, and a lock held at that
  // moment carries the failed-holder mark (a broken last-message slot keeps counting regardless).
  try {
    // Messages carry texts from outside (device and knock names, request paths) from many callers;
    // filtered here, at the one way in, none of them can start a line of its own or reach a terminal
    // with an escape sequence.
    const std::string text = strip_control_chars(raw, std::numeric_limits<std::size_t>::max());
    std::optional<std::string> repeat;
    {
      auto last = last_.lock();
      if (last->text && *last->text == text) {
        if (last->count < UINT32_MAX) ++last->count;
        return;
      }
      if (last->text && last->count >= 2) repeat = repeat_line(last->count, *last->text);
      last->text.emplace(text);
      last->count = 1;
    }

    if (repeat) append_file(stamp_log_line_at(options_.utc_now(), *repeat));

    std::string line = stamp_log_line_at(options_.utc_now(), text);
    line += '\n';
    options_.out(line);
    line.pop_back();
    append_file(line);
    tail_.push(std::move(line));
  } catch (...) {
  }
}

void AppLog::log_lasting(std::string_view raw) noexcept {
  log(raw);
  try {
    const std::string text = strip_control_chars(raw, std::numeric_limits<std::size_t>::max());
    append_to(kLogLastingFileName, kLogLastingPreviousFileName, kLogLastingRotateBytes,
              stamp_log_line_at(options_.utc_now(), text));
  } catch (...) {
  }
}

void AppLog::append_file(std::string_view stamped_line) noexcept {
  append_to(kLogFileName, kLogPreviousFileName, options_.rotate_bytes, stamped_line);
}

void AppLog::append_to(std::string_view name, std::string_view previous, std::uint64_t rotate_bytes,
                       std::string_view stamped_line) noexcept {
  try {
    const auto folder = options_.folder();
    if (!folder) return;
    const std::filesystem::path file = *folder / platform::path_from_utf8(name);
    std::string data(stamped_line);
    data += '\n';

    std::lock_guard lock(file_mutex_);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (!ec && size >= rotate_bytes) {
      // A failed move is ignored: the line still goes to the big file.
      (void)platform::move_replacing(file, *folder / platform::path_from_utf8(previous));
    }
    (void)platform::append_file(file, data);
  } catch (...) {
  }
}

AppLog& app_log() {
  // Never destroyed: threads that outlive main may still log while static objects are torn down.
  alignas(AppLog) static unsigned char storage[sizeof(AppLog)];
  static AppLog* const log = ::new (storage) AppLog();
  return *log;
}

LogTail& log_tail() { return app_log().tail(); }

void log_message(std::string_view text) { app_log().log(text); }

void log_text(std::string_view text) { app_log().log(text); }

void log_lasting(std::string_view text) { app_log().log_lasting(text); }

std::string log_excerpt(std::string_view text) {
  std::string out = take_chars(text, kLogExcerptChars);
  if (out.size() < text.size()) out += "\u2026";
  return out;
}

void append_log_file(std::string_view stamped_line) { app_log().append_file(stamped_line); }

}  // namespace quorblend::platform
