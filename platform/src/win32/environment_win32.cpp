/*
 * Reads, sets and removes variables in this process's environment block, converting between UTF-8
 * and the wide strings Windows uses.
 */
#include <windows.h>

#include <vector>

#include "platform/environment.hpp"
#include "platform/text.hpp"

namespace quorblend::platform {

std::optional<std::string> env_var_exact(std::string_view name) {
  const WideString wname = to_wide_nul(name);
  ::SetLastError(ERROR_SUCCESS);
  const DWORD needed = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (needed == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();  // present and empty
  }
  std::vector<wchar_t> buf(needed);
  const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), needed);
  // The size query counts the terminator but a successful read does not: "AB" gives needed 3 and
  // got 2. If the value grew between the calls, got is the new size needed, not a length, hence
  // got >= needed.
  if (got == 0 || got >= needed) return std::nullopt;
  auto utf8 = from_wide(WideStringView(buf.data(), got));
  if (!utf8) return std::nullopt;  // not valid Unicode: as good as missing
  return *utf8;
}

Result<void> set_env_var(std::string_view name, std::optional<std::string_view> value) {
  // '=' separates name from value in the environment block, so a name cannot hold one.
  if (name.empty() || name.find('=') != std::string_view::npos) {
    return fail(ErrorKind::InvalidData, "nombre de variable no válido");
  }
  const WideString wname = to_wide_nul(name);
  BOOL ok = FALSE;
  if (value) {
    const WideString wvalue = to_wide_nul(*value);
    ok = ::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
  } else {
    // A null value removes the variable.
    ok = ::SetEnvironmentVariableW(wname.c_str(), nullptr);
  }
  if (!ok) return fail(ErrorKind::System, "SetEnvironmentVariableW", ::GetLastError());
  return {};
}

}  // namespace quorblend::platform
