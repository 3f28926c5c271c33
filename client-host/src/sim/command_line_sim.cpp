/*
 * Reads the program's arguments back from /proc, where each one ends with a NUL byte, so an empty
 * argument is kept as an empty string.
 */
#include <fstream>
#include <iterator>

#include "client_host/display_modes.hpp"

namespace quorblend::shell {

std::vector<std::string> command_line_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const auto nul = all.find('\0', start);
    args.push_back(all.substr(start, nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  // The first entry is the program's own name, not an argument.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace quorblend::shell
