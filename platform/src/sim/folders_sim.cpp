/*
 * Finds the per-user data folder from the environment and the program's own folder from /proc,
 * giving nullopt where there is no answer. A variable set to an empty string counts as unset.
 */
#include <unistd.h>

#include <array>

#include "platform/environment.hpp"
#include "platform/folders.hpp"

namespace quorblend::platform {

std::optional<std::filesystem::path> local_app_data_root() {
  if (auto value = env_var_exact("LOCALAPPDATA"); value && !value->empty()) return path_from_utf8(*value);
  // The simulated PC's stand-in for %LOCALAPPDATA% on a Linux desktop.
  if (auto home = env_var_exact("HOME"); home && !home->empty()) {
    return path_from_utf8(*home) / ".local" / "share";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> executable_dir() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  // readlink adds no terminating NUL, so the length has to come from n.
  std::filesystem::path exe(std::string(buf.data(), static_cast<std::size_t>(n)));
  if (!exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace quorblend::platform
