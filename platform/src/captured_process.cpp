/*
 * Puts the program path, as UTF-8, in front of its arguments and lets the vector overload quote
 * and join them.
 */
#include "platform/captured_process.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace quorblend::platform {

std::string windows_command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{path_to_utf8(program)};
  all.insert(all.end(), args.begin(), args.end());
  return windows_command_line(all);
}

}  // namespace quorblend::platform
