#pragma once
// The one PIN pairing in progress on the host, kept in the shared host record under its own lock.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "stream_host/core/channel.hpp"
#include "stream_host/state/pairing_crypto.hpp"

namespace quorblend::host {

// Whether the owner must still let the device in before its phase requests are served. Only the
// product's own phone app pairs with a code anyone can compute, so its exchange waits for an explicit
// yes; a typed PIN, or a re-paired device, needs none.
// Pairings one address may start within `kPairingStartWindow`.
inline constexpr std::size_t kPairingStartsPerWindow = 5;
inline constexpr std::chrono::seconds kPairingStartWindow{60};

enum class PairingApproval { NotNeeded, Waiting, Approved };

struct PairingState {
  struct Empty {};
  struct AwaitingPin {
    std::string uniqueid;
    std::chrono::nanoseconds started{};  // steady-clock reading
  };
  struct Active {
    std::optional<OneShotReceiver<std::uint8_t>> answer;  // taken by the clientchallenge that waits
    PairingApproval approval = PairingApproval::NotNeeded;
    bool skipped_owner = false;  // re-paired by device key without asking anyone
    std::string device_key;
    std::chrono::nanoseconds started{};
    PairingSession session;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> native_size;  // x-qb-native, applied once paired
    std::uint64_t exchange_id = 0;
  };
  std::variant<Empty, AwaitingPin, Active> value;
  // Recent getservercert starts per caller address (steady-clock readings), so one address cannot keep
  // the owner's screen and the pairing slot busy.
  std::map<std::string, std::deque<std::chrono::nanoseconds>> starts_by_address;

  const std::string* uniqueid() const;
};

}  // namespace quorblend::host
