#pragma once
// What the runtime's own files share and nobody else calls.

#include <optional>

#include "zq/runtime.hpp"

namespace quorblend::zq {

void set_pending_phone(std::optional<PendingPhone> pending);

inline RuntimeFailure failure(std::string text) { return RuntimeFailure{std::move(text), {}}; }
inline RuntimeFailure failure(std::string text, std::string cause) {
  return RuntimeFailure{std::move(text), {std::move(cause)}};
}

}  // namespace quorblend::zq
