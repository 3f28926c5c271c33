/*
 * Turns each host event into the log lines to write now. Ended windows are closed first, so their
 * summaries come before the event's own line; then an event of an unpaired peer is counted in that
 * peer's window, which may swallow its line.
 */
#include "request_log_limit.hpp"

#include <variant>

namespace quorblend::zq {
namespace {

constexpr std::chrono::seconds kWindow{1};

// The peer to count an event against; none: the event is always logged.
std::optional<std::string> unpaired_peer(const host::HostEvent& event) {
  if (const auto* r = std::get_if<host::host_event::Request>(&event)) {
    if (r->cert_paired) return std::nullopt;
    // Events without a peer address share one window under "?".
    return r->peer ? r->peer->ip.to_string() : std::string("?");
  }
  if (const auto* t = std::get_if<host::host_event::TlsFailed>(&event)) {
    return t->peer ? t->peer->ip.to_string() : std::string("?");
  }
  return std::nullopt;
}

std::string summary_line(const std::string& peer, std::uint64_t dropped, std::uint64_t repeats) {
  std::string line = "host de streaming: " + std::to_string(dropped) + " líneas de peticiones de [" + peer +
                     "] (sin certificado emparejado) omitidas en el último segundo";
  if (repeats > 0) line += " (" + std::to_string(repeats) + " repetían la anterior)";
  return line;
}

}  // namespace

// Runs only when an event arrives, so a summary waits for the next event of any peer. Erasing the
// window also forgets its last line, so a repeated line is logged again once per window.
void RequestLogLimit::close_ended_windows(std::chrono::nanoseconds now, std::vector<std::string>& out) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start < kWindow) {
      ++it;
      continue;
    }
    if (it->second.dropped > 0) out.push_back(summary_line(it->first, it->second.dropped, it->second.repeats));
    it = windows_.erase(it);
  }
}

std::vector<std::string> RequestLogLimit::lines_for(const host::HostEvent& event, std::chrono::nanoseconds now) {
  std::vector<std::string> out;
  close_ended_windows(now, out);
  const auto peer = unpaired_peer(event);
  std::string line = host::host_event_log_line(event);
  if (peer) {
    auto [it, fresh] = windows_.try_emplace(*peer);
    Window& w = it->second;
    if (fresh) w.start = now;
    // Checked before the limit, so repeats use up none of the 20 lines: one line sent 50 times
    // logs 1 and drops 49, all 49 as repeats.
    if (w.logged > 0 && line == w.last_line) {
      ++w.dropped;
      ++w.repeats;
      return out;
    }
    if (w.logged >= kUnpairedRequestLinesPerSecond) {
      ++w.dropped;
      return out;
    }
    ++w.logged;
    w.last_line = line;
  }
  out.push_back(std::move(line));
  return out;
}

}  // namespace quorblend::zq
