/*
 * Limits the log lines that peers without a paired certificate can cause, per address and per
 * second. lines_for first closes the windows that have ended, which yields a summary for each one
 * that dropped lines, then counts the new event against its peer or logs it freely. Summaries
 * therefore appear only when a later event arrives.
 */
#include "host_service/request_log_limit.hpp"

#include <variant>

namespace quorblend::zq {
namespace {

constexpr std::chrono::seconds kWindow{1};

// The peer to count an event against; none: the event is always logged.
std::optional<std::string> unpaired_peer(const host::HostEvent& event) {
  if (const auto* r = std::get_if<host::host_event::Request>(&event)) {
    if (r->cert_paired) return std::nullopt;
    // Events without a peer share the key "?" and so one common allowance.
    return r->peer ? r->peer->ip.to_string() : std::string("?");
  }
  if (const auto* t = std::get_if<host::host_event::TlsFailed>(&event)) {
    return t->peer ? t->peer->ip.to_string() : std::string("?");
  }
  return std::nullopt;
}

std::string summary_line(const std::string& peer, std::uint64_t dropped) {
  return "host de streaming: " + std::to_string(dropped) + " líneas de peticiones de [" + peer +
         "] (sin certificado emparejado) omitidas en el último segundo";
}

}  // namespace

void RequestLogLimit::close_ended_windows(std::chrono::nanoseconds now, std::vector<std::string>& out) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start < kWindow) {
      ++it;
      continue;
    }
    if (it->second.dropped > 0) out.push_back(summary_line(it->first, it->second.dropped));
    it = windows_.erase(it);
  }
}

std::vector<std::string> RequestLogLimit::lines_for(const host::HostEvent& event, std::chrono::nanoseconds now) {
  std::vector<std::string> out;
  close_ended_windows(now, out);
  const auto peer = unpaired_peer(event);
  if (peer) {
    // A peer's second starts at its first event, not at a clock boundary; close_ended_windows has
    // already erased a window that ended.
    auto [it, fresh] = windows_.try_emplace(*peer);
    if (fresh) it->second.start = now;
    if (it->second.logged >= kUnpairedRequestLinesPerSecond) {
      ++it->second.dropped;
      return out;
    }
    ++it->second.logged;
  }
  out.push_back(host::host_event_log_line(event));
  return out;
}

}  // namespace quorblend::zq
