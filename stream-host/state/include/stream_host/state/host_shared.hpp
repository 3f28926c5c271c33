#pragma once
// The state every part of the streaming host shares: one record per host start, reached through
// shared handles and never copied. The identity, the configuration, the channel senders and the
// launch counter need no lock; every other member has a lock of its own, and the parental controls
// keep their own inner locks. Lock order where several meet: the pairing state, the paired-client
// store, the parental store's locks, the host-event sender's lock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "stream_host/state/apps_store.hpp"
#include "core/channel.hpp"
#include "platform/guarded.hpp"
#include "stream_host/state/host_command.hpp"
#include "stream_host/state/host_config.hpp"
#include "stream_host/state/host_event.hpp"
#include "stream_host/state/host_identity.hpp"
#include "stream_host/state/launch_request.hpp"
#include "core/net_address.hpp"
#include "stream_host/state/paired_clients.hpp"
#include "stream_host/state/pairing_state.hpp"
#include "stream_host/state/parental_store.hpp"
#include "stream_host/state/pc_commands.hpp"

namespace quorblend::host {

// Records owned by the subsystems that fill them; the host record only holds them.
struct SessionAudio;    // the running session's audio output
struct DualUdpSocket;   // one stream socket of the session runtime

// The owner's answer to a PIN request: the PIN (an empty text turns the request down), and whether
// the new device takes the place of the paired device the request offered to replace.
struct PinAnswer {
  PinAnswer(std::string typed = {}, bool replace_it = false) : pin(std::move(typed)), replace(replace_it) {}
  PinAnswer(const char* typed) : pin(typed) {}
  std::string pin;
  bool replace = false;
};

// A PIN request for the host service: which client asks, and the cell the owner's PIN comes back in.
struct PinRequest {
  std::string uniqueid;
  std::string device_name;  // what the device says it is called: its own claim
  std::optional<OneShotSender<PinAnswer>> reply;
  std::string from;  // the address the request came from
  // The paired device of the same uniqueid and name (a reinstalled client): "replaces «name»" is offered.
  std::optional<ReplaceableClient> replaces;
  bool relayed = false;  // it came through the meeting point, and `from` is only what that says
};

// The one device of the program's own phone app that waits to be let in. Letting in takes the place
// of the device it offered to replace, if any; "as new" keeps that device paired beside it.
inline constexpr std::uint8_t kPairingLetIn = 0;
inline constexpr std::uint8_t kPairingRefuse = 1;
inline constexpr std::uint8_t kPairingLetInAsNew = 2;
struct PendingPairing {
  std::string id;    // its uniqueid
  std::string name;  // its display name
  std::string code;  // the number the owner compares with the one the device shows
  std::string from;  // the client's address as text
  std::uint64_t since = 0;  // Unix seconds
  OneShotSender<std::uint8_t> answer;
  std::string replaces;  // the name of the paired device it would take the place of; empty for none
  // The pairing exchange that waits here. Devices of one make share a uniqueid, so a clean-up names
  // the exchange it ends, not the id.
  std::uint64_t exchange = 0;
  bool relayed = false;  // it came through the meeting point, and `from` is only what that says
};
// What readers get of it: everything but the answer cell.
struct PendingPairingInfo {
  std::string id;
  std::string name;
  std::string code;
  std::string from;
  std::uint64_t since = 0;
  std::string replaces;
  bool relayed = false;
  friend bool operator==(const PendingPairingInfo&, const PendingPairingInfo&) = default;
};

enum class RunningAppState : std::uint8_t { Empty = 0, Running = 1, Closing = 2 };
struct RunningApp {
  RunningAppState state = RunningAppState::Empty;
  std::optional<LaunchRequest> request;  // set unless Empty
};

// The record of the current stream, written by the session runtime. The default is the blank record
// that stands there at host start and between sessions.
struct StreamStatus {
  std::string client;      // short fingerprint of the streaming client's certificate
  std::string host_audio;  // where the session's sound goes
  std::string display;
  std::optional<std::chrono::nanoseconds> last_activity;  // a steady-clock reading
  std::uint64_t session_start_unix = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t encoder_bitrate_kbps = 0;
  std::uint32_t frame_rate = 0;
  std::uint32_t audio_channels = 0;
  EncoderTuning encoder;
  bool active = false;
  std::optional<BackendKind> encoder_kind;
  friend bool operator==(const StreamStatus&, const StreamStatus&) = default;
};

struct StreamSockets {
  std::shared_ptr<DualUdpSocket> video;
  std::shared_ptr<DualUdpSocket> control;
  std::shared_ptr<DualUdpSocket> audio;
};

// The host's chosen public IPv6 address.
struct Ipv6Choice {
  std::array<std::uint8_t, 16> address{};
  std::uint32_t valid_lifetime = 0;  // seconds, 0xFFFFFFFF = infinite
  std::uint8_t origin_rank = 3;      // 0 DHCPv6, 1 manual, 2 from the link-layer address, 3 other
  bool preferred = false;
  bool adapter_usable = false;
  friend bool operator==(const Ipv6Choice&, const Ipv6Choice&) = default;
};
struct Ipv6Cache {
  std::optional<std::chrono::nanoseconds> last_scan;  // a steady-clock reading
  std::optional<Ipv6Choice> choice;
};

// The last outcome of the HDR announcement check.
struct HdrNote {
  std::uint8_t kind = 0;  // 0..3
  std::string display;
  bool announce = false;
  friend bool operator==(const HdrNote&, const HdrNote&) = default;
};

// A connection the meeting point relays: the outside client its open line named, and the call (the
// meeting point's token) it belongs to.
struct RelayedPeer {
  IpAddress client;
  std::string call;
};

struct HostShared {
  HostShared(HostIdentity identity, HostConfig config, Sender<PinRequest> pin_requests,
             Sender<HostCommand> host_commands, PairedClients paired, AppCatalog catalog, Store parental_store,
             PcCommandStore commands);
  HostShared(const HostShared&) = delete;
  HostShared& operator=(const HostShared&) = delete;

  const HostIdentity identity;
  const HostConfig config;
  platform::Guarded<PairedClients> paired_clients;
  platform::Guarded<PairingState> pairing_session;
  platform::Guarded<std::optional<PendingPairing>> pending_pairing_slot;
  platform::Guarded<std::string> current_public_address;
  platform::Guarded<Ipv6Cache> ipv6_choice;
  platform::Guarded<std::optional<StreamSockets>> stream_sockets;
  platform::Guarded<std::shared_ptr<SessionAudio>> session_audio;
  platform::Guarded<std::unordered_map<std::uint16_t, RelayedPeer>> relay_ports;
  const Sender<PinRequest> pin_requests;
  platform::Guarded<RunningApp> running_app;
  platform::Guarded<AppCatalog> app_catalog;
  platform::Guarded<StreamStatus> stream_snapshot;
  const Sender<HostCommand> host_commands;
  platform::Guarded<std::optional<Sender<HostEvent>>> host_events;
  platform::Guarded<std::optional<HdrNote>> hdr_note;
  ParentalControl parental;
  platform::Guarded<PcCommandStore> pc_commands;
  const std::shared_ptr<std::atomic<std::uint64_t>> launch_generation;
};

// Builds the record for one host start: loads paired.json, the apps file, parental.json and
// commands.json (in this order), each falling back to its defaults. Cannot fail. A store file that
// exists but cannot be used is set aside with a log line.
std::shared_ptr<HostShared> host_shared_new(HostIdentity identity, HostConfig config, Sender<PinRequest> pin_requests,
                                            Sender<HostCommand> host_commands);

// "HostShared { config: HostConfig { .. }, .. }"; the multi-line form puts ".." on its own line.
std::string debug_text(const HostShared& shared, bool pretty = false);

// --- Operations on the members (each takes one member's lock, copies or replaces, releases) ---

// Queues the event when a sender is attached and its receiver listens; else drops it.
void post_host_event(HostShared& shared, HostEvent event);

// Puts a device in the waiting slot; the receiving end of its answer, or none when another device
// waits already (or the slot's lock is poisoned).
std::optional<OneShotReceiver<std::uint8_t>> begin_pending_pairing(HostShared& shared, std::string id,
                                                                   std::string name, std::string code,
                                                                   std::string from, std::uint64_t since,
                                                                   std::string replaces = {},
                                                                   std::uint64_t exchange = 0, bool relayed = false);
// Hands the answer to the waiting device with this id; true when it was still waiting. A refusal also
// ends that device's exchange at once, whether or not it still waits for the answer, so the owner's
// no frees the slot for the next device.
bool answer_pending_pairing(HostShared& shared, std::string_view id, std::uint8_t answer);
std::optional<PendingPairingInfo> pending_pairing(HostShared& shared);
// Drops the waiting request with this id and exchange; its receiver sees the cell closed without an
// answer. A newer exchange of the same id stays.
void end_pending_pairing(HostShared& shared, std::string_view id, std::uint64_t exchange = 0);

// The owner's cancel of a PIN pairing whose PIN was typed and that still waits for its device: the
// exchange ends and the next device may pair at once. False when no such exchange was in progress.
bool cancel_pin_exchange(HostShared& shared);

void set_running_app(HostShared& shared, LaunchRequest request);
void advance_running_app_state(HostShared& shared);
void clear_running_app(HostShared& shared);

StreamStatus current_stream_snapshot(HostShared& shared);
void set_session_audio(HostShared& shared, std::shared_ptr<SessionAudio> audio, std::uint32_t channel_count);

}  // namespace quorblend::host
