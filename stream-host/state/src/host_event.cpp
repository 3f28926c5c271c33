/*
 * Turns host events into the Spanish text written to the log, and pairing outcomes into short
 * fixed names. host_event_log_line visits the event variant with LineOf, whose overloads each
 * build the text for one kind of event from its own fields. No state is kept, and the text is
 * returned to the caller and not logged here.
 */
#include "stream_host/state/host_event.hpp"

#include <string_view>

#include "platform/log.hpp"

namespace quorblend::host {
namespace {

// Starts the line of each event kind, so host entries can be found in a shared log.
constexpr std::string_view kArea = "host de streaming: ";

// Only the path is ever logged, and only its start: a query carries the launch key and the pairing
// material, and a path can be as long as a request head.
std::string path_only(std::string_view target) { return platform::log_excerpt(target.substr(0, target.find('?'))); }

// Visitor for HostEvent. std::visit needs a call that fits each alternative, so an event kind
// added without a matching overload stops the build.
struct LineOf {
  std::string operator()(const host_event::Request& e) const {
    std::string line(kArea);
    line += e.https ? "HTTPS " : "HTTP ";
    // With no '?' in the target, find returns npos and the whole target counts as path;
    // "/launch?x=1" is cut to "/launch".
    line += path_only(e.path);
    line += " \u2192 ";
    line += std::to_string(e.status);
    // A plain HTTP request presents no client certificate, so the remark is limited to HTTPS.
    if (e.https && !e.cert_paired) line += " (certificado no emparejado)";
    line += " [" + describe_client_location(e.peer, e.relayed) + "]";
    return line;
  }
  std::string operator()(const host_event::TlsFailed& e) const {
    return std::string(kArea) + "saludo TLS fallido con [" + describe_client_location(e.peer) + "]: " + e.error;
  }
  std::string operator()(const host_event::Reinstalled& e) const {
    return std::string(kArea) + "\u00AB" + e.device_name + "\u00BB (" + e.from +
           ") vuelve con un certificado nuevo y, con el permiso del dueño, sustituye a " + e.replaced_uniqueid;
  }
  std::string operator()(const host_event::CertRejected& e) const {
    return std::string(kArea) + "certificado de cliente rechazado (" + e.presented_fingerprint + ")";
  }
  std::string operator()(const host_event::Note& e) const { return std::string(kArea) + e.text; }
  std::string operator()(const host_event::PairingEnded& e) const {
    const std::string who = "\u00AB" + e.device_name + "\u00BB (" + e.from + ")";
    switch (e.outcome) {
      case host_event::PairingOutcome::Paired:
        return std::string(kArea) + "emparejamiento: " + who + " queda emparejado";
      case host_event::PairingOutcome::WrongPin:
        return std::string(kArea) + "emparejamiento: " + who + " dio un PIN incorrecto; tiene que empezar de nuevo";
      case host_event::PairingOutcome::Refused:
        return std::string(kArea) + "emparejamiento: el dueño rechazó la petición de " + who;
      // Leaves the switch because the wording for a timeout depends on e.phone; the other outcomes
      // read the same either way.
      case host_event::PairingOutcome::TimedOut:
        break;
    }
    if (e.phone) return std::string(kArea) + "emparejamiento: nadie dejó entrar a " + who + " a tiempo; se retira la petición";
    return std::string(kArea) + "emparejamiento: \u00AB" + e.device_name + "\u00BB dejó de esperar el PIN; se retira la petición";
  }
};

}  // namespace

std::string host_event_log_line(const HostEvent& event) { return std::visit(LineOf{}, event); }

// The returned views point at string literals, so they stay valid for the whole run. A value
// outside the enum also ends up as timed_out.
std::string_view pairing_outcome_name(host_event::PairingOutcome outcome) {
  switch (outcome) {
    case host_event::PairingOutcome::Paired: return "paired";
    case host_event::PairingOutcome::WrongPin: return "wrong_pin";
    case host_event::PairingOutcome::Refused: return "refused";
    case host_event::PairingOutcome::TimedOut: break;
  }
  return "timed_out";
}

}  // namespace quorblend::host
