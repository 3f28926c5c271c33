#include <windows.h>

#include "platform/process.hpp"
#include "stream_host/apps/pc_command_run.hpp"

namespace quorblend::host {
namespace {

std::string last_error_text() {
  const DWORD code = ::GetLastError();
  return platform::system_error_message(code) + " (" + std::to_string(code) + ")";
}

}  // namespace

std::expected<void, std::string> lock_workstation() {
  if (!::LockWorkStation()) return std::unexpected(last_error_text());
  return {};
}

std::expected<void, std::string> broadcast_monitor_off() {
  // Posted, not sent: a window that does not answer must not hold the command's thread.
  if (!::PostMessageW(HWND_BROADCAST, WM_SYSCOMMAND, SC_MONITORPOWER, 2)) return std::unexpected(last_error_text());
  return {};
}

}  // namespace quorblend::host
