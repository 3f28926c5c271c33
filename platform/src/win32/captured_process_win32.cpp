// Helper programs on Windows: CreateProcessW with anonymous pipes for both output streams, no console
// window, the child ended with TerminateProcess at its time limit.

#include <windows.h>

#include <thread>

#include "platform/captured_process.hpp"
#include "platform/folders.hpp"
#include "platform/text.hpp"
#include "unique_handle.hpp"

namespace quorblend::platform {
namespace {

using win32::UniqueHandle;

// Reads a pipe to its end on a thread of its own, so a child that fills one pipe never blocks.
void drain(HANDLE pipe, std::string& sink) {
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) sink.append(buf, n);
}

}  // namespace

Result<CapturedOutput> run_captured(const CapturedRun& run) {
  // Makes both ends of each pipe inheritable. The read ends lose that flag below, so the child
  // receives only the write ends.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  if (!::CreatePipe(&out_r, &out_w, &inherit, 0)) return fail(ErrorKind::System, "CreatePipe", ::GetLastError());
  // Wrapped at once, so a failure on the second pipe still closes the first.
  UniqueHandle out_read(out_r), out_write(out_w);
  if (!::CreatePipe(&err_r, &err_w, &inherit, 0)) return fail(ErrorKind::System, "CreatePipe", ::GetLastError());
  UniqueHandle err_read(err_r), err_write(err_w);
  ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out_write.get();
  si.hStdError = err_write.get();
  PROCESS_INFORMATION pi{};
  WideString program = to_wide_nul(path_to_utf8(run.program));
  // CreateProcessW may write into the command line, so it needs a mutable buffer of its own.
  WideString line = to_wide_nul(windows_command_line(run.program, run.args));
  if (!::CreateProcessW(reinterpret_cast<LPCWSTR>(program.c_str()), reinterpret_cast<LPWSTR>(line.data()), nullptr,
                        nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    // Read before another call can overwrite it.
    const DWORD code = ::GetLastError();
    return fail(code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ErrorKind::NotFound : ErrorKind::System,
                "CreateProcessW", code);
  }
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  if (run.on_started) run.on_started(static_cast<std::uint32_t>(pi.dwProcessId));
  // A pipe reaches its end only when its last write handle is closed. If the parent kept its
  // copies, the readers would not finish and the joins below would hang.
  out_write.reset();
  err_write.reset();

  CapturedOutput result;
  // Each reader fills its own string, so no lock is needed; `result` must not be read until both
  // are joined.
  std::thread out_reader(drain, out_read.get(), std::ref(result.out));
  std::thread err_reader(drain, err_read.get(), std::ref(result.err));
  // The child is waited for only after the readers start, since it could otherwise block on a full
  // pipe until the limit. TerminateProcess returns before the process is gone, hence the second
  // wait: without it the exit code could still read as running.
  if (::WaitForSingleObject(process.get(), static_cast<DWORD>(run.time_limit.count())) == WAIT_TIMEOUT) {
    result.timed_out = true;
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
  }
  out_reader.join();
  err_reader.join();
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  // Windows codes are unsigned, so large ones turn negative: 0xC0000005 becomes -1073741819.
  result.exit_code = static_cast<std::int32_t>(code);
  return result;
}

}  // namespace quorblend::platform
