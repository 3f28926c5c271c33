#pragma once
// The control channel's ENet subset: exactly one peer, reliable sends on channel 0, acknowledgements,
// pings, retransmission and silence detection. The host is passive: it owns no socket and no timer. The
// session runtime hands it every datagram of the control port and calls service_tick every 50 ms, then
// sends what the host queued to the peer's address and acts on the queued events. Runs on one task;
// nothing here locks.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/instant.hpp"
#include "core/socket_address.hpp"

namespace quorblend::host {

inline constexpr std::size_t kEnetChannels = 48;
inline constexpr std::size_t kEnetMaxHeldPerChannel = 512;
inline constexpr std::chrono::milliseconds kEnetHoldLimit{60};
inline constexpr std::chrono::milliseconds kEnetResendAfter{500};
inline constexpr std::uint32_t kEnetMaxRetransmissions = 12;
inline constexpr std::chrono::milliseconds kEnetPingEvery{500};
inline constexpr std::chrono::seconds kEnetSilenceLimit{10};
inline constexpr std::uint16_t kEnetNoPeer = 0xFFF;

enum class EnetState : std::uint8_t { Listening = 0, VerifySent = 1, Connected = 2, Down = 3 };

struct EnetStats {
  std::uint64_t rtt_sum_ms = 0;
  std::uint32_t rtt_samples = 0;
  std::uint32_t rtt_min_ms = 0;
  std::uint32_t rtt_max_ms = 0;
  std::uint32_t datagrams_connected = 0;
  std::uint32_t most_commands_in_datagram = 0;
  std::uint32_t reliable_delivered = 0;
  std::uint32_t unreliable_delivered = 0;
  std::uint32_t delivered_after_hold = 0;
  std::uint32_t longest_hold_ms = 0;
  std::uint32_t sequences_given_up = 0;
  std::uint32_t stale_unreliable = 0;
};

struct HeldPacket {
  std::vector<std::uint8_t> data;
  Instant arrival{};
};

struct IncomingChannel {
  std::map<std::uint16_t, HeldPacket> held;
  std::uint16_t next_reliable = 1;
  std::uint16_t last_unreliable_set = 0;
  std::uint16_t last_unreliable_reliable_seq = 0;
  std::uint16_t last_unreliable_seq = 0;
};

struct SentReliable {
  std::vector<std::uint8_t> datagram;
  Instant last_send{};
  std::uint32_t retries = 0;
  std::uint16_t sequence = 0;
  std::uint8_t channel = 0;
};

struct EnetPeer {
  std::array<std::uint16_t, kEnetChannels> outgoing_reliable{};
  std::array<IncomingChannel, kEnetChannels> channels{};
  std::vector<SentReliable> sent;
  Instant last_receive{};
  Instant last_ping{};
  Instant start{};
  std::uint64_t datagrams_accepted = 0;
  std::uint64_t reliable_dropped = 0;
  std::uint64_t foreign_session_dropped = 0;
  EnetStats stats;
  std::uint32_t expected_connect_data = 0;
  std::uint32_t connect_id = 0;
  std::uint16_t client_peer_id = 0;
  std::uint16_t verify_sequence = 1;
  EnetState state = EnetState::Listening;
};

namespace enet_event {
struct Connected {};
struct Received {
  std::vector<std::uint8_t> data;
  bool reliable = false;
  std::uint8_t channel = 0;
};
struct Disconnected {};
struct TimedOut {};
struct Refused {
  std::uint32_t data = 0;
};
}  // namespace enet_event

using EnetEvent = std::variant<enet_event::Connected, enet_event::Received, enet_event::Disconnected,
                               enet_event::TimedOut, enet_event::Refused>;

struct EnetHost {
  std::optional<UdpEndpoint> peer_address;
  EnetPeer peer;
  std::vector<std::vector<std::uint8_t>> outgoing;
  std::vector<EnetEvent> events;
};

EnetPeer new_enet_peer(std::uint32_t expected_connect_data, Instant now);

void handle_datagram(EnetHost& host, std::span<const std::uint8_t> datagram, const UdpEndpoint& sender, Instant now);
void service_tick(EnetHost& host, Instant now);

// The datagram of one reliable send on channel 0; recorded for retransmission.
std::vector<std::uint8_t> send_reliable(EnetPeer& peer, std::span<const std::uint8_t> body, Instant now);

std::array<std::uint8_t, 4> write_enet_header(const EnetPeer& peer, Instant now);
std::vector<std::uint8_t> concat_datagram(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body);

// Header plus DISCONNECT (no acknowledgement asked): the refusal and the session's goodbye.
std::vector<std::uint8_t> build_disconnect_datagram(const EnetPeer& peer, Instant now);

}  // namespace quorblend::host
