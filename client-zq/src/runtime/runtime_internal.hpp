#pragma once
// What the runtime's own files share and nobody else calls.

#include <array>
#include <optional>

#include "zq/runtime.hpp"

namespace quorblend::zq {

void set_pending_phone(std::optional<PendingPhone> pending);

// A USB vendor or product id as four lower-case hexadecimal digits.
inline std::string usb_id_text(std::uint16_t id) { return hex_lower(std::array{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)}); }

inline RuntimeFailure failure(std::string text) { return RuntimeFailure{std::move(text), {}}; }
inline RuntimeFailure failure(std::string text, std::string cause) {
  return RuntimeFailure{std::move(text), {std::move(cause)}};
}

}  // namespace quorblend::zq
