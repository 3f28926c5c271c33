#pragma once
// Environment variables. Every variable of the program has a legacy twin that starts with KJ_ in place
// of QUORBLEND_ (QUORBLEND_UI_PORT and KJ_UI_PORT); the twin is read only when the main name is missing.

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quorblend::platform {

// The value of exactly this variable, as UTF-8. Missing, or not valid Unicode on Windows: nothing.
std::optional<std::string> env_var_exact(std::string_view name);

// The value of the variable, else of its legacy twin.
std::optional<std::string> env_var(std::string_view name);

// "QUORBLEND_UI_PORT" -> "KJ_UI_PORT"; a name without the prefix has no twin (empty text).
std::string legacy_twin_name(std::string_view name);

// Sets (or with nothing, removes) a variable of this process; for one-shot modes and tests.
Result<void> set_env_var(std::string_view name, std::optional<std::string_view> value);

}  // namespace quorblend::platform
