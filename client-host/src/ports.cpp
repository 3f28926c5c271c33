/*
 * Reads the two local port numbers from environment variables. Each has a current name and an
 * obsolete one, tried in that order, and a default for when neither holds a usable port.
 */
#include "client_host/ports.hpp"

#include <string>

#include "platform/environment.hpp"
#include "zq/core/log.hpp"

namespace quorblend::shell {

std::optional<std::uint16_t> read_port_value(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Five digits at most keep the sum below 100000, so 32 bits cannot overflow; "000080" is refused
  // for its length.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // Checked before the cast, which would turn 70000 into 4464.
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::uint16_t port_from_env(std::string_view name, std::string_view legacy_name, std::uint16_t fallback) {
  if (auto value = platform::env_var_exact(name)) {
    // A value that is not a port counts as unset: the obsolete name is tried next, then the
    // fallback.
    if (auto port = read_port_value(*value)) return *port;
  }
  if (auto value = platform::env_var_exact(legacy_name)) {
    if (auto port = read_port_value(*value)) {
      zq::log_message("aviso: la variable " + std::string(legacy_name) + " está obsoleta; renómbrala a " +
                      std::string(name));
      return *port;
    }
  }
  return fallback;
}

std::uint16_t ui_port_from_env() { return port_from_env("QUORBLEND_UI_PORT", "KJ_UI_PORT", kDefaultUiPort); }

std::uint16_t usbip_port_from_env() {
  return port_from_env("QUORBLEND_USBIP_PORT", "KJ_USBIP_PORT", kDefaultUsbipPort);
}

}  // namespace quorblend::shell
