#include "platform/captured_process.hpp"
#include "platform/folders.hpp"

namespace quorblend::platform {
namespace {

// One argument as the C runtime's splitter reads it back: quoted when it holds blanks, quotes or
// nothing; backslashes doubled only before a quote.
void append_quoted(std::string& out, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    out += arg;
    return;
  }
  out += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
}

}  // namespace

std::string windows_command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::string line;
  append_quoted(line, path_to_utf8(program));
  for (const std::string& a : args) {
    line += ' ';
    append_quoted(line, a);
  }
  return line;
}

}  // namespace quorblend::platform
