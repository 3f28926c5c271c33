/*
 * Joins arguments into one Windows command line and splits such a line again. Joining quotes each
 * argument by the rule that backslashes are special only before a quote; splitting undoes that for
 * the arguments after the first. The first, the program name, is split by a simpler rule in which
 * backslashes are plain characters.
 */
#include "platform/process.hpp"

namespace quorblend::platform {

std::string quote_windows_arg(std::string_view arg) {
  // An empty argument must be quoted, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only in front of a quote: there each one doubles, and the quote is escaped.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windows_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    line += quote_windows_arg(arg);
  }
  return line;
}

std::vector<std::string> split_windows_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The program name: no escapes, a quote only toggles.
  {
    std::string name;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (c == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && blank(c)) break;
      name += c;
      ++i;
    }
    // Added even when the line is empty, so the result has at least one element.
    args.push_back(std::move(name));
  }
  while (true) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          // Before a quote, each pair gives one backslash and an odd one makes the quote literal:
          // three backslashes and a quote read as \". After an even count the quote is left for
          // the next pass, where it toggles.
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        // A doubled quote inside quotes is one literal quote, and the quoted stretch goes on.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && blank(c)) break;
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace quorblend::platform
