/*
 * Raises the calling thread's priority for video or other stream work and returns a line telling
 * how it went. It sets the thread's own priority first, then joins a multimedia task and sets the
 * priority within it. A failed step is recorded in the outcome that goes to stream_priority_line;
 * it does not undo the steps before it.
 */
#include <windows.h>
#include <avrt.h>

#include <string>

#include "platform/text.hpp"
#include "core/stream_priority.hpp"

namespace quorblend::host {
namespace {

// The system's message for the thread's last error, trailing white space removed; empty without one.
std::string last_error_text() {
  const DWORD code = GetLastError();
  const HRESULT hr = HRESULT_FROM_WIN32(code);
  wchar_t* buffer = nullptr;
  // Without IGNORE_INSERTS, placeholders such as %1 in a system message would need arguments, and
  // none are passed.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer) {
    if (auto utf8 = platform::from_wide_nul(buffer)) text = std::move(*utf8);
  }
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

std::string raise_stream_thread_priority(StreamKind kind) {
  StreamPriorityOutcome o;
  o.thread_priority = SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST) != 0;
  DWORD task_index = 0;
  const wchar_t* task = kind == StreamKind::Video ? L"Games" : L"Pro Audio";
  // The registration ends with the thread; it is never reverted.
  HANDLE h = AvSetMmThreadCharacteristicsW(task, &task_index);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    // Read at once, before another system call can replace the thread's last error.
    o.task_error = last_error_text();
  } else {
    o.task = true;
    o.task_priority = AvSetMmThreadPriority(h, kind == StreamKind::Video ? AVRT_PRIORITY_CRITICAL : AVRT_PRIORITY_HIGH) != 0;
    if (!o.task_priority) o.task_error = last_error_text();
  }
  return stream_priority_line(kind, o);
}

}  // namespace quorblend::host
