#pragma once
// The one PIN pairing in progress on the host, kept in the shared host record under its own lock.

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "stream_host/state/pairing_crypto.hpp"

namespace quorblend::host {

// Whether the owner must still let the device in before its phase requests are served. Only the
// product's own phone app pairs with a code anyone can compute, so its exchange waits for an explicit
// yes; a typed PIN, or a re-paired device, needs none.
// Pairings one address may start within `kPairingStartWindow`.
inline constexpr std::size_t kPairingStartsPerWindow = 5;
inline constexpr std::chrono::seconds kPairingStartWindow{60};
// After the owner turned a phone down, its address starts no phone pairing for this long (counted from
// the refused exchange's start), so a stranger cannot raise the prompt again at once.
inline constexpr std::chrono::minutes kPhoneRefusalPeriod{10};

enum class PairingApproval { NotNeeded, Waiting, Approved };

// Who opened an exchange. The uniqueid names no one (clients of one make share it), so every later
// step is served only to the same address with the same TLS certificate, or none, as the opener, and
// the same way: a relayed address is only what the meeting point wrote, so a relayed step never
// matches a direct opener (nor the other way round) and must come through the same call.
struct PairingOpener {
  std::string address;  // the caller's address as text; empty when the connection gave none
  std::optional<std::vector<std::uint8_t>> tls_certificate;  // DER its TLS connection presented
  bool relayed = false;     // came through the meeting point
  std::string relay_call;   // the meeting point's call; empty when direct
  friend bool operator==(const PairingOpener&, const PairingOpener&) = default;
};

// A paired device that a new pairing may take the place of: offered to the owner, never taken unasked.
struct ReplaceableClient {
  std::string key;   // its client key in the paired store
  std::string name;  // its device name
  friend bool operator==(const ReplaceableClient&, const ReplaceableClient&) = default;
};

struct PairingState {
  struct Empty {};
  struct AwaitingPin {
    std::string uniqueid;
    std::chrono::nanoseconds started{};  // steady-clock reading
    PairingOpener opener;
    std::uint64_t exchange_id = 0;  // the request that waits for the PIN
  };
  struct Active {
    std::optional<OneShotReceiver<std::uint8_t>> answer;  // taken by the clientchallenge that waits
    PairingApproval approval = PairingApproval::NotNeeded;
    std::string device_key;
    PairingOpener opener;
    std::optional<ReplaceableClient> replaceable;  // offered to the owner
    bool replace = false;                          // the owner took that offer
    std::chrono::nanoseconds started{};
    PairingSession session;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> native_size;  // x-qb-native, applied once paired
    std::uint64_t exchange_id = 0;
  };
  // The PIN exchange (and its wait for the owner's PIN).
  std::variant<Empty, AwaitingPin, Active> value;
  // The phone app's exchange, kept apart: a device that waits for the owner to let it in holds nothing
  // a PIN pairing needs. Its wait is the pending-pairing slot of the host record.
  std::optional<Active> phone;
  // A phone exchange the owner turned down before its clientchallenge came to wait for the answer. The
  // slot is free at once; this only lets that one clientchallenge, from the same opener, still be told
  // no instead of finding nothing. It serves no other step, is used up by that one, and ends when the
  // next phone exchange takes the slot.
  struct Refused {
    std::string uniqueid;
    PairingOpener opener;
    std::chrono::nanoseconds started{};  // when the refused exchange started
  };
  std::optional<Refused> refused_phone;
  // Callers the owner turned down (`refusal_key` of their opener), with the refused exchange's start.
  std::map<std::string, std::chrono::nanoseconds> refused_callers;
  // Recent getservercert starts per caller address (steady-clock readings), so one address cannot keep
  // the owner's screen and the pairing slot busy.
  std::map<std::string, std::deque<std::chrono::nanoseconds>> starts_by_address;

  const std::string* uniqueid() const;
};

// The caller a refusal holds back: its address, marked when it came through the meeting point.
inline std::string refusal_key(const PairingOpener& opener) {
  return opener.relayed ? "relayed " + opener.address : opener.address;
}

}  // namespace quorblend::host
