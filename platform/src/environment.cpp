/*
 * Looks up an environment variable, and when the exact name gives no value tries its twin under
 * the second prefix: QUORBLEND_X first, then KJ_X.
 */
#include "platform/environment.hpp"

namespace quorblend::platform {

namespace {
constexpr std::string_view kMainPrefix = "QUORBLEND_";
constexpr std::string_view kLegacyPrefix = "KJ_";
}  // namespace

std::string legacy_twin_name(std::string_view name) {
  // A bare prefix has no twin either; the empty result tells env_var to stop.
  if (!name.starts_with(kMainPrefix) || name.size() == kMainPrefix.size()) return {};
  std::string twin(kLegacyPrefix);
  twin += name.substr(kMainPrefix.size());
  return twin;
}

std::optional<std::string> env_var(std::string_view name) {
  if (auto value = env_var_exact(name)) return value;
  const std::string twin = legacy_twin_name(name);
  if (twin.empty()) return std::nullopt;
  return env_var_exact(twin);
}

}  // namespace quorblend::platform
