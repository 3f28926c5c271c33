/*
 * Gives the program's arguments as UTF-8, without the program's name.
 */
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include "client_host/display_modes.hpp"
#include "platform/text.hpp"

namespace quorblend::shell {

std::vector<std::string> command_line_arguments() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (!argv) return args;
  // An argument that cannot be converted becomes empty, so those after it keep their positions.
  for (int i = 1; i < count; ++i) args.push_back(platform::from_wide(argv[i]).value_or(std::string()));
  ::LocalFree(argv);
  return args;
}

}  // namespace quorblend::shell
