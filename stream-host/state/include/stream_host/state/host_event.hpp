#pragma once
// Messages of the host's unbounded event channel: what the control service, launch, pairing and the
// TLS client verifier report. The host's event loop owns the receiving end and writes each event to
// the app log with `host_event_log_line`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/net_address.hpp"

namespace quorblend::host {

namespace host_event {

// One control-service request was answered.
struct Request {
  std::string path;  // the request's path; the query (keys, pairing material) never goes here
  std::optional<std::string> uniqueid;
  std::optional<SocketAddress> peer;
  std::uint64_t body_len = 0;
  std::uint16_t status = 0;
  bool https = false;
  bool cert_presented = false;
  bool cert_paired = false;
  bool relayed = false;  // through the meeting point: outside, whatever `peer` says
};

struct TlsFailed {
  std::string error;
  std::optional<SocketAddress> peer;
};

// A paired device came back with a new certificate (a reinstalled client) and the owner let it take
// the place of its old record.
struct Reinstalled {
  std::string device_name;
  std::string from;  // the client's address as text
  std::string replaced_uniqueid;
};

// The TLS client verifier refused a certificate that no paired client holds.
struct CertRejected {
  std::string presented_fingerprint;            // short fingerprint of the presented certificate
  std::vector<std::string> stored_fingerprints;  // of every stored certificate, in uniqueid order
};

struct Note {
  std::string text;
};

// How a pairing that reached the owner ended.
enum class PairingOutcome {
  Paired,
  WrongPin,  // the device finished with a PIN other than the one it shows: it must start again
  Refused,   // the owner turned it down
  TimedOut,  // nobody answered in time, or the device stopped waiting
};

// A pairing the owner was asked about has ended; the page shows how where the owner answered it.
struct PairingEnded {
  std::string device_name;
  std::string from;  // the device's address as text
  PairingOutcome outcome = PairingOutcome::TimedOut;
  bool phone = false;  // the phone app's pairing, which the owner lets in, rather than a typed PIN
};

}  // namespace host_event

using HostEvent = std::variant<host_event::Request, host_event::TlsFailed, host_event::Reinstalled,
                               host_event::CertRejected, host_event::Note, host_event::PairingEnded>;

// The outcome's name on the page's wire: "paired", "wrong_pin", "refused" or "timed_out".
std::string_view pairing_outcome_name(host_event::PairingOutcome outcome);

// The app log line of an event ("host de streaming: ...").
std::string host_event_log_line(const HostEvent& event);

}  // namespace quorblend::host
