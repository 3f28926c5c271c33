// A phone on the home network that keeps calling at the host pulls the phone link to itself. Only
// requests that prove a paired client (HTTPS with a paired certificate) count, and the link only moves
// to a phone it has already pinned, so a device on the home network cannot redirect the link to itself
// by knocking.

#include <limits>

#include "core/net_address.hpp"
#include "zq/core/config.hpp"
#include "zq/host_service/host_service.hpp"
#include "zq/core/log.hpp"
#include "zq/bus/slots.hpp"
#include "zq/core/text.hpp"
#include "zq/core/ui_settings.hpp"

namespace quorblend::zq {
namespace {

using namespace std::chrono_literals;

// The longest gap between two knocks of one run; a longer one starts the run again.
constexpr auto kRunGap = 10s;
// How long a run must last to count as insistence: knocks at 0, 5 and 7 s qualify at 7 s, while
// knocks at 0 and 11 s do not, as the gap restarts the run.
constexpr auto kInsistence = 6s;
constexpr auto kSilence = 30s;
constexpr auto kSwitchPause = 30s;
constexpr std::uint64_t kPadInUseMs = 10'000;
constexpr std::uint16_t kDefaultPhonePort = 7575;

// Turns an IPv4-mapped IPv6 address into plain IPv4, so a phone seen in either form compares equal
// and has one record.
host::IpAddress folded(const host::IpAddress& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

std::chrono::nanoseconds since(std::chrono::nanoseconds now, std::chrono::nanoseconds then) {
  return now > then ? now - then : std::chrono::nanoseconds(0);
}

// An unset callback reads as false.
bool is(const std::function<bool()>& f) { return f && f(); }

// The port the owner configured for the phone: that of the current phone address, else that of
// config.ini's server, else the phone link's default.
std::uint16_t phone_port() {
  if (auto current = parse_socket_address_text(current_server_address())) return current->port;
  if (auto configured = parse_socket_address_text(load_user_config().server)) return configured->port;
  return kDefaultPhonePort;
}

std::string target_text(const host::IpAddress& ip, std::uint16_t port) {
  return host::socket_address_text(host::SocketAddress{ip, port});
}

}  // namespace

// Splits at the last colon, since an IPv6 address has colons of its own. Without brackets such an
// address goes to the IPv4 parser and gives none.
std::optional<host::SocketAddress> parse_socket_address_text(std::string_view text) {
  text = trim(text);
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host_part = text.substr(0, colon);
  const std::string_view port_part = text.substr(colon + 1);
  // Five digits at most keep the sum within 99999, so it cannot overflow before the range check.
  if (port_part.empty() || port_part.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (const char c : port_part) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  if (host_part.starts_with('[') && host_part.ends_with(']')) {
    auto v6 = host::parse_ipv6_text(host_part.substr(1, host_part.size() - 2));
    if (!v6) return std::nullopt;
    return host::SocketAddress{*v6, static_cast<std::uint16_t>(port)};
  }
  auto v4 = host::parse_ipv4_text(host_part);
  if (!v4) return std::nullopt;
  return host::SocketAddress{*v4, static_cast<std::uint16_t>(port)};
}

// Records the knock, then takes one of two paths. With the link connected it only returns the
// address to save, which the host loop hands to save_knock_switch on the blocking pool; with the
// link down it redirects the link itself, at once.
KnockOutcome apply_knock_rule(const host::host_event::Request& request, const platform::SteadyClock& clock,
                              const PhoneLinkState& link) {
  KnockOutcome outcome;
  // A relayed request's address is only what the meeting point said: it never knocks from home.
  if (!request.peer || request.relayed || !request.https || !request.cert_paired) return outcome;
  const host::IpAddress p = folded(request.peer->ip);
  if (!host::is_local_network_address(p)) return outcome;

  const DeviceChoice choice = current_device_choice();
  if (choice.kind == DeviceChoice::Kind::Off) return outcome;
  // With a chosen address only that address may knock; its port is not compared.
  if (choice.kind == DeviceChoice::Kind::Address) {
    auto chosen = parse_socket_address_text(choice.address);
    if (!chosen || folded(chosen->ip) != p) return outcome;
  }

  const std::chrono::nanoseconds now = clock.now();
  const std::string current_text = current_server_address();
  std::optional<host::IpAddress> c;
  if (auto current = parse_socket_address_text(current_text)) c = folded(current->ip);
  const bool pinned = link.is_pinned && link.is_pinned(p);

  bool connected = false;
  {
    auto table = seen_addresses().lock();
    if (table.poisoned()) return outcome;
    // Recorded with the link down too, and for the current phone as well: its `last` is what the
    // silence check below reads.
    auto [it, inserted] = table->entries.try_emplace(p, SeenRecord{now, now});
    if (!inserted) {
      if (since(now, it->second.last) > kRunGap) it->second.first = now;
      it->second.last = now;
    }
    connected = is(link.connected);
    if (connected) {
      // Without a readable current address there is nothing to measure silence against, so the
      // link stays.
      if (!c || *c == p) return outcome;
      const std::uint64_t last_pad = link.last_pad_input_ms ? link.last_pad_input_ms() : 0;
      const std::uint64_t now_ms = link.now_ms ? link.now_ms() : 0;
      // A last input of 0 counts as none. Input at 50000 ms is still in use at 57000 ms, as 7000
      // is under the limit of 10000.
      const bool pad_in_use =
          is(link.pad_attached) || (last_pad != 0 && (now_ms > last_pad ? now_ms - last_pad : 0) < kPadInUseMs);
      if (pad_in_use) return outcome;
      if (table->last_switch && since(now, *table->last_switch) < kSwitchPause) return outcome;
      const SeenRecord* knocking = lookup_seen_address(*table, p);
      const SeenRecord* current = lookup_seen_address(*table, *c);
      const bool insistent =
          knocking && since(now, knocking->last) <= kRunGap && since(now, knocking->first) >= kInsistence;
      // A current phone with no record counts as silent.
      const bool silent = !current || since(now, current->last) >= kSilence;
      if (!insistent || !silent || !pinned) return outcome;
      // Set under the same lock as the pause check, so the pause runs from the decision and not
      // from the later save.
      table->last_switch = now;
    }
  }

  const std::string target = target_text(p, phone_port());
  if (connected) {
    log_message("puente: " + target + " insiste en llamar al host y " + current_text +
                " lleva rato callado y sin mando en uso; el puente se pasa a " + target + " y lo guarda como elegido");
    outcome.save_as_chosen = target;
    return outcome;
  }
  // The link already aims here, so no pin is asked for: the knock only cuts a retry wait short.
  if (target == current_text) {
    if (is(link.retry_waiting)) {
      link_wake().notify_change();
      raise_knock();
    }
    return outcome;
  }
  if (!pinned) return outcome;
  log_message("puente: " + target + " está llamando a la puerta del host; se va a por él sin esperar a la rueda");
  // The address is set before the wake-up, so whatever wakes finds the new target. With
  // save_as_chosen left empty, the caller saves nothing.
  set_server_address(target);
  link_wake().notify_change();
  raise_knock();
  return outcome;
}

// Matches peers by their label read as an address, with or without brackets; labels that are not
// addresses are skipped.
bool phone_pinned_at(const link::LinkStoreHandle& store, const host::IpAddress& ip) {
  if (!store) return false;
  const host::IpAddress wanted = folded(ip);
  std::lock_guard lock(store->lock);
  if (!store->store) return false;
  for (const auto& [id, peer] : store->store->peers) {
    std::string_view label = peer.label;
    if (label.starts_with('[') && label.ends_with(']')) label = label.substr(1, label.size() - 2);
    std::optional<host::IpAddress> at;
    if (auto v4 = host::parse_ipv4_text(label)) at = *v4;
    else if (auto v6 = host::parse_ipv6_text(label)) at = *v6;
    if (at && folded(*at) == wanted) return true;
  }
  return false;
}

void save_knock_switch(const std::string& address) {
  (void)update_user_config([&](UserConfig& config) {
    config.server = address;
    if (!server_list_contains(config.servers, address)) remember_server(config, address);
    return true;
  });
  change_server_address(address);
}

}  // namespace quorblend::zq
