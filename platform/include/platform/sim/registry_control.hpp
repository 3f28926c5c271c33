#pragma once
// The simulated PC's registry, filled by tests. Key paths and value names compare without regard to
// ASCII case, as Windows does; subkeys enumerate in case-insensitive name order.

#include <cstdint>
#include <string_view>

#include "platform/registry.hpp"

namespace quorblend::platform::sim {

// Creates the key (and its parents) when missing and sets the value. An expandable text has its
// %NAME% references replaced by the process's environment when it is read.
void registry_set_text(RegistryRoot root, std::string_view key, std::string_view name, std::string_view value,
                       bool expandable = false);
void registry_set_dword(RegistryRoot root, std::string_view key, std::string_view name, std::uint32_t value);
// A value of a type the readers do not take (REG_BINARY).
void registry_set_binary(RegistryRoot root, std::string_view key, std::string_view name, std::string_view bytes);
void registry_create_key(RegistryRoot root, std::string_view key);
// Removes the key with its subkeys and values.
void registry_delete_key(RegistryRoot root, std::string_view key);
void registry_delete_value(RegistryRoot root, std::string_view key, std::string_view name);
// Empties the whole registry.
void registry_clear();

}  // namespace quorblend::platform::sim
