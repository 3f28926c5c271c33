/*
 * Finds the per-user local data folder and the running program's folder, giving no value when
 * either cannot be determined.
 */
#include <windows.h>

#include <vector>

#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "platform/text.hpp"

namespace quorblend::platform {

std::optional<std::filesystem::path> local_app_data_root() {
  auto value = env_var_exact("LOCALAPPDATA");
  if (!value || value->empty()) return std::nullopt;
  return path_from_utf8(*value);
}

std::optional<std::filesystem::path> executable_dir() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A path that does not fit returns the full buffer size, so only n < size is a complete one.
    // The buffer doubles from 260 units and the search gives up after 33,280.
    if (n < buf.size()) {
      std::filesystem::path exe(std::wstring(buf.data(), n));
      if (!exe.has_parent_path()) return std::nullopt;
      return exe.parent_path();
    }
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace quorblend::platform
