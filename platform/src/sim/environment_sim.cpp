/*
 * Reads and changes this process's own environment through the C library, telling an unset
 * variable from an empty one.
 */
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/environment.hpp"

namespace quorblend::platform {

std::optional<std::string> env_var_exact(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<void> set_env_var(std::string_view name, std::optional<std::string_view> value) {
  const std::string key(name);
  // An '=' would end the name early in the NAME=value form the environment is stored in.
  if (key.empty() || key.find('=') != std::string::npos) {
    return fail(ErrorKind::InvalidData, "nombre de variable no válido");
  }
  // An empty optional removes the variable; an empty string keeps it, with an empty value.
  const int rc = value ? ::setenv(key.c_str(), std::string(*value).c_str(), 1) : ::unsetenv(key.c_str());
  if (rc != 0) return fail(ErrorKind::System, "setenv " + key, static_cast<std::uint32_t>(errno));
  return {};
}

}  // namespace quorblend::platform
