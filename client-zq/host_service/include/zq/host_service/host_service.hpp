#pragma once
// The streaming host inside the app: the one long-lived task that starts the host when the owner has it
// on, keeps the page's host view up to date, turns what the host reports into log lines, restarts the
// host after a change of a host setting and stops it cleanly when switched off.
//
// `run_host` runs as one task on the bridge runtime; the view and the started host belong to it alone.
// Blocking work (the DNS-SD withdrawal, config.ini) goes to the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/clock.hpp"
#include "platform/guarded.hpp"
#include "stream_encode/probe.hpp"
#include "core/channel.hpp"
#include "stream_host/state/host_command.hpp"
#include "stream_host/state/host_event.hpp"
#include "stream_host/state/host_shared.hpp"
#include "stream_host/signalling/mdns.hpp"
#include "stream_host/signalling/nvhttp.hpp"
#include "stream_host/signalling/public_address.hpp"
#include "stream_host/stream/session_events.hpp"
#include "zq/bus/async.hpp"
#include "zq/link/key_store.hpp"
#include "zq/pads/stream_pads.hpp"
#include "zq/bus/ui_bus.hpp"

namespace quorblend::zq {

inline constexpr std::chrono::seconds kSessionStopWait{10};

// The running host's handle, published in the host control's running-host slot while the host runs;
// the page's bridge calls and the phone-link runtime take it from there.
struct RunningHost {
  std::shared_ptr<host::HostShared> shared;
  host::Sender<host::HostCommand> commands;
  // The pairing request that waits for the owner's PIN; at most one.
  platform::Guarded<std::optional<host::PinRequest>> pending_prompt;
};

// Whether a pairing request waits in the handle (false when its slot is broken). A prompt whose request
// stopped waiting is dropped here, so the page withdraws it at its next refresh.
bool pairing_prompt_pending(RunningHost& host);

// Why a host start failed: a key of the page's message table and a detail text.
struct HostStartError {
  std::string key;
  std::string detail;
};

// The session runtime's task ends with this when the runtime stopped by an error (its key and text),
// so the host's loop can show that streaming is gone while the host still answers.
struct SessionRuntimeEnded : std::runtime_error {
  SessionRuntimeEnded(std::string key_in, std::string detail_in)
      : std::runtime_error(detail_in), key(std::move(key_in)), detail(std::move(detail_in)) {}
  std::string key;
  std::string detail;
};

// What a successful start hands to the host's loop.
struct StartedHost {
  // First, so it goes last: the streaming clients' pads thread, which ends once the session that feeds
  // it is gone.
  std::optional<StreamPadsThread> stream_pads;
  std::vector<TaskHandle> tasks;  // accept loops (and the meeting-point task), in the order started
  std::optional<host::MdnsRegistration> mdns;
  host::PublicAddressThread public_address;  // ends its thread when the host stops
  std::shared_ptr<RunningHost> host;
  TaskHandle session_task;
  std::optional<host::Receiver<host::PinRequest>> pairing_prompts;
  std::optional<host::Receiver<host::HostEvent>> host_events;
  std::optional<host::Receiver<host::SessionEvent>> session_events;
  HostView view;
};

using HostStartResult = std::expected<StartedHost, HostStartError>;

// What the knock rule reads of the phone link; each unset function reads as "no" (no link, no pad, no
// pinned phone), which is what the program knows while no phone-link runtime runs.
struct PhoneLinkState {
  std::function<bool()> connected;
  std::function<bool()> retry_waiting;
  std::function<bool()> pad_attached;
  // Milliseconds since the process start at the last phone-pad input (0: none yet), and the present
  // reading on the same scale.
  std::function<std::uint64_t()> last_pad_input_ms;
  std::function<std::uint64_t()> now_ms;
  // A phone the link has pinned was recognised at this address.
  std::function<bool(const host::IpAddress&)> is_pinned;
};

inline constexpr std::chrono::seconds kBindRetryWait{5};

struct HostServiceOptions {
  std::shared_ptr<BlockingPool> blocking;
  // One host start; `start_host` in the program.
  std::function<asio::awaitable<HostStartResult>()> start;
  const platform::SteadyClock* clock = &platform::system_steady_clock();
  std::chrono::steady_clock::duration session_stop_wait = kSessionStopWait;
  // A port the host could not bind is tried again after this long, for as long as the host is on.
  std::chrono::steady_clock::duration bind_retry_wait = kBindRetryWait;
  PhoneLinkState link;
};

// Never returns (tests cancel it).
asio::awaitable<void> run_host(std::shared_ptr<UiBus> bus, HostServiceOptions options);

// The host's six ports, for runs next to other programs on one machine (tests); the host's own are
// 7577, 7578, 7579, 7581, 7582 and 7583.
struct HostPorts {
  std::uint16_t http = 7577;
  std::uint16_t https = 7578;
  std::uint16_t rtsp = 7579;
  std::uint16_t video = 7581;
  std::uint16_t control = 7582;
  std::uint16_t audio = 7583;
};

struct HostStartOptions {
  std::shared_ptr<BlockingPool> blocking;
  // Where the identity and the stores live; none: the host data folder.
  std::optional<std::filesystem::path> host_dir;
  // Tests only: other ports, and the local address in place of the probe's.
  std::optional<HostPorts> ports;
  std::optional<host::IpAddress> local_ip;
  // Whether to start the session runtime (where this PC has the services it needs).
  bool session_runtime = true;
  // The control service's pairing waits and ages; tests shorten them.
  host::NvhttpOptions routes;
  // The encoder probe's report from an earlier start through these options, with whether it probed 10
  // bits. Every copy of the options shares it, so a restart (each accepted setting) reuses the report:
  // probing opens every codec again, takes seconds and leaves libx265's buffers of each encoder behind.
  struct ProbeMemo {
    bool ten_bit = false;
    encode::EncoderProbeReport report;
  };
  std::shared_ptr<platform::Guarded<std::optional<ProbeMemo>>> probe_memo =
      std::make_shared<platform::Guarded<std::optional<ProbeMemo>>>();
};

// One bring-up of the host: the started host, or the first failure (nothing of it left running).
asio::awaitable<HostStartResult> start_host(std::shared_ptr<UiBus> bus, HostStartOptions options);

// The DNS-SD target host label: the PC's DNS host name (else the host name) before its first '.', only
// letters, digits and '-', no '-' at either end, at most 63 bytes; "Quorblend" when nothing is left.
std::string mdns_host_label(const std::optional<std::string>& physical_name, std::string_view hostname);

// The DNS-SD instance name: the host name without control characters, each '.' as '-', at most 63
// bytes; "Quorblend" when nothing is left.
std::string mdns_instance_name(std::string_view hostname);

// The announcement of the host: name, "{label}.local", the control port, the TXT entries qbhost, uid,
// https and qbv, and both addresses when the host has a global IPv6 address, listens on IPv6 and knows
// its IPv4 address (none otherwise).
host::MdnsRegistration build_mdns_request(const host::HostConfig& config, std::string_view unique_id,
                                          bool ipv6_listening, const std::optional<host::Ipv6Choice>& global_v6,
                                          const std::optional<std::string>& physical_name);

// The stopped view: no session, empty address and host name, no pairing, clients 0, off.
HostView stopped_host_view();

// Number of paired clients of the host (0 when the store's lock is broken).
std::uint64_t count_paired_clients(host::HostShared& shared);

// The knock rule's decision for one request, taken with the process-wide slots and the seen-address
// table; what it leaves to the caller is saving a switch in config.ini (blocking work).
struct KnockOutcome {
  std::optional<std::string> save_as_chosen;  // the new phone address to remember in config.ini
};
KnockOutcome apply_knock_rule(const host::host_event::Request& request, const platform::SteadyClock& clock,
                              const PhoneLinkState& link);

// Remembers the knocking phone in config.ini as the chosen server, then moves the phone address.
void save_knock_switch(const std::string& address);

// Whether the link has pinned a phone first recognised at this address (false while the key store is
// not loaded).
bool phone_pinned_at(const link::LinkStoreHandle& store, const host::IpAddress& ip);

// "host:port" or "[v6]:port" read back; nothing for any other text.
std::optional<host::SocketAddress> parse_socket_address_text(std::string_view text);

// Re-titles the desktop entry and relabels the built-in PC commands in `language`, from the page's
// message table. The apps file is not written.
void apply_host_language(host::HostShared& shared, std::string_view language);

}  // namespace quorblend::zq
