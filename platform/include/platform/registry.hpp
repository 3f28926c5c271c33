#pragma once
// Reads of the Windows registry: text and DWORD values, and the names of a key's subkeys. Nothing here
// writes. The simulated PC keeps an in-memory registry that tests fill (platform/sim/registry_control.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorblend::platform {

enum class RegistryRoot : std::uint8_t { CurrentUser = 0, LocalMachine = 1 };

// Values larger than this many bytes (UTF-16, terminator included) are not read.
inline constexpr std::size_t kRegistryTextBytes = 4096;
inline constexpr std::size_t kRegistrySubkeyCap = 4096;

// A REG_SZ or REG_EXPAND_SZ value (an expandable one with its variables expanded), up to its first NUL,
// with unpaired surrogates as U+FFFD. Nothing when the key or value is missing, has another type or does
// not fit in kRegistryTextBytes.
std::optional<std::string> read_registry_string(RegistryRoot root, std::string_view key, std::string_view value);

// A REG_DWORD value.
std::optional<std::uint32_t> read_registry_dword(RegistryRoot root, std::string_view key, std::string_view value);

// The names of the key's direct subkeys in the registry's order (at most kRegistrySubkeyCap); empty when
// the key cannot be opened.
std::vector<std::string> list_registry_subkeys(RegistryRoot root, std::string_view key);

}  // namespace quorblend::platform
