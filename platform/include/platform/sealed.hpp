#pragma once
// Secrets at rest, sealed for the current user. On Windows this is the data-protection API; the
// simulated PC seals with AES-256-GCM under a per-user key file that only its owner may read. The
// entropy text binds a blob to one store: unsealing with another entropy fails, as does another
// user's blob.

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error.hpp"

namespace quorblend::platform {

Result<Bytes> seal_for_user(std::span<const std::uint8_t> plain, std::string_view entropy);
Result<Bytes> unseal_for_user(std::span<const std::uint8_t> blob, std::string_view entropy);

}  // namespace quorblend::platform
