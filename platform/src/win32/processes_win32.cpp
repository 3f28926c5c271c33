/*
 * Starts, watches, groups and ends processes, and lists and steers top-level windows.
 * start_process hands out a WinProcess that owns the new process's handles, and a WinJob can take
 * it in so that the group is counted or ended together. The remaining functions work from a bare
 * process id or window handle and keep no state between calls. Changes to another program's window
 * are posted, so a hung program does not block the caller.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <array>
#include <thread>

#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "unique_handle.hpp"

namespace quorblend::platform {
namespace {

using win32::UniqueHandle;

std::uint32_t last_error() { return static_cast<std::uint32_t>(::GetLastError()); }

// Takes ownership of both handles in the PROCESS_INFORMATION. While the process handle is open,
// Windows does not give the same pid to another process.
class WinProcess final : public Process {
 public:
  WinProcess(PROCESS_INFORMATION pi) : process_(pi.hProcess), thread_(pi.hThread), pid_(pi.dwProcessId) {}
  std::uint32_t id() const override { return pid_; }
  Result<std::optional<std::int32_t>> exit_code() override {
    // Polling first tells a running process from one that ended with code 259, which
    // GetExitCodeProcess also reports for a live process. An empty optional means still running.
    const DWORD wait = ::WaitForSingleObject(process_.get(), 0);
    if (wait == WAIT_TIMEOUT) return std::optional<std::int32_t>{};
    if (wait != WAIT_OBJECT_0) return fail(ErrorKind::System, system_error_message(last_error()), last_error());
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) {
      return fail(ErrorKind::System, system_error_message(last_error()), last_error());
    }
    // Codes above the signed range turn negative: 0xC0000005 becomes -1073741819.
    return std::optional<std::int32_t>{static_cast<std::int32_t>(code)};
  }
  Result<void> terminate(std::uint32_t code) override {
    if (!::TerminateProcess(process_.get(), code)) {
      return fail(ErrorKind::System, system_error_message(last_error()), last_error());
    }
    return {};
  }
  // Blocks the calling thread for up to limit; false means the time ran out, and a limit of zero
  // only polls.
  bool wait_for(std::chrono::milliseconds limit) override {
    const DWORD wait = ::WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count()));
    return wait != WAIT_TIMEOUT;
  }
  HANDLE handle() const { return process_.get(); }

 private:
  UniqueHandle process_;
  UniqueHandle thread_;
  std::uint32_t pid_;
};

class WinJob final : public Job {
 public:
  explicit WinJob(HANDLE job) : job_(job) {}
  bool assign(Process& process) override {
    // Only a WinProcess can supply the handle needed here, so another kind of Process gives false.
    auto* win = dynamic_cast<WinProcess*>(&process);
    return win != nullptr && ::AssignProcessToJobObject(job_.get(), win->handle());
  }
  // No value means the query failed, which is not the same as a count of 0.
  std::optional<std::uint32_t> active_processes() override {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!::QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) {
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(info.ActiveProcesses);
  }
  bool contains(std::uint32_t pid) override {
    UniqueHandle p(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    // False here means the process could not be opened, so a false result does not prove that pid
    // is outside the job.
    if (!p.valid()) return false;
    BOOL in = FALSE;
    return ::IsProcessInJob(p.get(), job_.get(), &in) && in;
  }
  bool terminate(std::uint32_t code) override { return ::TerminateJobObject(job_.get(), code); }

 private:
  UniqueHandle job_;
};

}  // namespace

Result<std::unique_ptr<Process>> start_process(const ProcessStart& start) {
  const WideString program = to_wide_nul(path_to_utf8(start.program));
  WideString command = to_wide_nul(start.command_line);  // CreateProcessW may write into it
  WideString cwd;
  const wchar_t* cwd_ptr = nullptr;
  if (start.working_dir) {
    std::error_code ec;
    // A folder that is missing, not a directory or a symbolic link is dropped without an error,
    // and the child starts in this process's current directory.
    if (std::filesystem::is_directory(*start.working_dir, ec) && !std::filesystem::is_symlink(*start.working_dir, ec)) {
      cwd = to_wide_nul(path_to_utf8(*start.working_dir));
      cwd_ptr = cwd.c_str();
    }
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Null standard streams: the handles are left empty and nothing is inherited.
  si.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION pi{};
  const DWORD flags = start.no_window ? CREATE_NO_WINDOW : 0;
  // The program is passed apart from the command line, so Windows does not have to work out the
  // executable from the command text. The null environment gives the child a copy of this
  // process's block, with changes made by set_env_var.
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, flags, nullptr, cwd_ptr, &si, &pi)) {
    // Saved first, because system_error_message makes Windows calls that can change the last-error
    // value.
    const std::uint32_t code = last_error();
    return fail(code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ErrorKind::NotFound : ErrorKind::System,
                system_error_message(code), code);
  }
  return std::unique_ptr<Process>(std::make_unique<WinProcess>(pi));
}

// No limits are set on the job, so closing its handle does not end its processes; that takes a
// call to terminate.
std::unique_ptr<Job> create_job() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  return std::make_unique<WinJob>(job);
}

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

std::optional<std::uint32_t> current_session_id() {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return std::nullopt;
  return static_cast<std::uint32_t>(session);
}

std::optional<std::vector<ProcessInfo>> list_processes() {
  UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  // A failed snapshot is INVALID_HANDLE_VALUE while a failed OpenProcess is null; valid() covers
  // both.
  if (!snap.valid()) return std::nullopt;
  std::vector<ProcessInfo> out;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snap.get(), &entry); more; more = ::Process32NextW(snap.get(), &entry)) {
    ProcessInfo info;
    info.pid = entry.th32ProcessID;
    DWORD session = 0;
    if (::ProcessIdToSessionId(entry.th32ProcessID, &session)) info.session_id = session;
    // A process that cannot be opened, or whose path does not fit the buffer, is still listed,
    // just without its image path.
    UniqueHandle p(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (p.valid()) {
      std::array<wchar_t, kImagePathUnits> path{};
      DWORD size = static_cast<DWORD>(path.size());
      if (::QueryFullProcessImageNameW(p.get(), 0, path.data(), &size)) info.image_path = from_wide_lossy(WideStringView(path.data(), size));
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Windows may reuse a pid after its process ends, so the caller must know that pid still names the
// intended one.
bool terminate_process_id(std::uint32_t pid, std::uint32_t code) {
  UniqueHandle p(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  return p.valid() && ::TerminateProcess(p.get(), code);
}

namespace {
// EnumWindows calls this for one window after another and returns only when done, so param can
// point to the caller's local vector. Returning TRUE keeps the enumeration going; hidden windows
// are recorded too.
BOOL CALLBACK collect_window(HWND hwnd, LPARAM param) {
  auto* out = reinterpret_cast<std::vector<TopWindow>*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  out->push_back(TopWindow{reinterpret_cast<WindowId>(hwnd), static_cast<std::uint32_t>(pid), ::IsWindowVisible(hwnd) != 0});
  return TRUE;
}
HWND as_hwnd(WindowId w) { return reinterpret_cast<HWND>(w); }
}  // namespace

std::vector<TopWindow> list_top_level_windows() {
  std::vector<TopWindow> out;
  ::EnumWindows(collect_window, reinterpret_cast<LPARAM>(&out));
  return out;
}

// True means only that the message was queued; the window may close later, ask its user first or
// ignore it.
bool post_close_message(WindowId window) { return ::PostMessageW(as_hwnd(window), WM_CLOSE, 0, 0) != 0; }

std::optional<WindowRect> window_rect(WindowId window) {
  RECT r{};
  if (!::GetWindowRect(as_hwnd(window), &r)) return std::nullopt;
  // These are screen coordinates with right and bottom just outside the window, so its width is
  // right - left.
  return WindowRect{r.left, r.top, r.right, r.bottom};
}

bool is_window_maximised(WindowId window) { return ::IsZoomed(as_hwnd(window)) != 0; }

void show_window_async(WindowId window, ShowRequest request) {
  ::ShowWindowAsync(as_hwnd(window), request == ShowRequest::Maximise ? SW_MAXIMIZE : SW_RESTORE);
}

bool move_window_async(WindowId window, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  // SWP_NOZORDER makes Windows ignore the null insert-after window, so the stacking order stays as
  // it is.
  return ::SetWindowPos(as_hwnd(window), nullptr, x, y, static_cast<int>(width), static_cast<int>(height),
                        SWP_NOZORDER | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS) != 0;
}

std::filesystem::path system_program(std::string_view file_name) {
  std::array<wchar_t, MAX_PATH> dir{};
  const UINT n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  // When the buffer is too small, n is the size needed rather than a length, so n must be below
  // the buffer size to be used.
  std::string folder = (n > 0 && n < dir.size()) ? from_wide_lossy(WideStringView(dir.data(), n)) : std::string("C:\\Windows\\System32");
  return path_from_utf8(folder + "\\" + std::string(file_name));
}

std::string system_error_message(std::uint32_t code) {
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the text argument is really the address of a pointer, and
  // the result must go to LocalFree. Inserts are ignored because no arguments are supplied for
  // placeholders such as %1.
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text != nullptr) {
    out = from_wide_lossy(WideStringView(text, n));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  }
  if (text != nullptr) ::LocalFree(text);
  // A code without a system text still gives a usable message, such as "error 12345".
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

}  // namespace quorblend::platform
