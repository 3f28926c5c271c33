#include "ui_host_calls.hpp"

#include <limits>

#include "stream_host/state/host_shared.hpp"
#include "stream_host/state/paired_clients.hpp"
#include "zq/host_service/host_service.hpp"
#include "zq/bus/slots.hpp"
#include "zq/core/text.hpp"
#include "zq/ui/ui_query.hpp"

namespace quorblend::zq {
namespace {

// A paired client's key: its uniqueid (128 at most), or that with its certificate's mark after it.
constexpr std::size_t kIdChars = 160;

std::string ok_reply(bool ok) { return ok ? "{\"ok\":true}" : "{\"ok\":false}"; }

// Store changes write paired.json while holding the store's lock; that write blocks, so it goes to the
// blocking pool (inline only where no pool was given, as in tests of the routes alone).
template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(const std::shared_ptr<BlockingPool>& pool, F fn) {
  if (pool) co_return co_await pool->run(std::move(fn));
  co_return fn();
}

// "1"/"true" on, "0"/"false" off, anything else (missing included) leaves the right as it is.
std::optional<bool> query_switch(std::string_view query, std::string_view key) {
  const std::string value = query_token(query, key);
  if (value == "1" || value == "true") return true;
  if (value == "0" || value == "false") return false;
  return std::nullopt;
}

std::string raw_id(std::string_view query) {
  const auto piece = query_piece_value(query, "id=");
  return piece ? percent_decode(*piece) : std::string();
}

void write_store(host::HostShared& shared, const host::PairedClients& clients) {
  // A failed write is not reported: the change lives in memory until the next write that succeeds.
  (void)host::write_paired_clients(clients, shared.config.paired_path);
}

std::string client_object(const std::string& id, const host::PairedClient& c) {
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  const host::Permissions& p = c.permissions;
  std::string out = "{\"id\":" + json_quote(id) + ",\"name\":" + json_quote(c.device_name);
  out += ",\"trusted\":";
  out += flag(c.trusted);
  out += ",\"paired\":" + std::to_string(c.paired_unix) + ",\"seen\":" + std::to_string(c.last_seen_unix);
  out += ",\"perms\":{\"gamepad\":";
  out += flag(p.gamepad);
  out += ",\"keyboard\":";
  out += flag(p.keyboard);
  out += ",\"mouse\":";
  out += flag(p.mouse);
  out += ",\"touch\":";
  out += flag(p.touch.value_or(p.mouse));
  out += ",\"clipboard\":";
  out += flag(p.clipboard);
  out += ",\"launch\":";
  out += flag(p.launch);
  out += ",\"commands\":";
  out += flag(p.commands);
  out += "}}";
  return out;
}

std::string clients_reply(RunningHost* handle) {
  std::string out = "{\"clients\":[";
  if (handle) {
    auto clients = handle->shared->paired_clients.lock();
    if (!clients.poisoned()) {
      bool first = true;
      for (const auto& [id, client] : clients->by_unique_id) {
        if (!first) out += ',';
        first = false;
        out += client_object(id, client);
      }
    }
  }
  return out + "]}";
}

bool set_client_permissions(RunningHost& handle, const std::string& id, std::string_view query) {
  host::HostShared& shared = *handle.shared;
  std::optional<host::Permissions> base;
  {
    auto clients = shared.paired_clients.lock();
    if (clients.poisoned()) return false;
    auto it = clients->by_unique_id.find(id);
    if (it == clients->by_unique_id.end()) return false;
    base = it->second.permissions;
  }
  host::Permissions rights = *base;
  if (auto watch = query_switch(query, "watch")) {
    if (*watch) {
      rights = host::Permissions{false, false, false, false, false, false, false};
    } else {
      rights = host::Permissions{true, true, true, std::nullopt, true, true, false};
    }
  }
  if (auto v = query_switch(query, "gamepad")) rights.gamepad = *v;
  if (auto v = query_switch(query, "keyboard")) rights.keyboard = *v;
  if (auto v = query_switch(query, "mouse")) rights.mouse = *v;
  if (auto v = query_switch(query, "touch")) rights.touch = *v;
  if (auto v = query_switch(query, "clipboard")) rights.clipboard = *v;
  if (auto v = query_switch(query, "launch")) rights.launch = *v;
  if (auto v = query_switch(query, "commands")) rights.commands = *v;

  auto clients = shared.paired_clients.lock();
  if (clients.poisoned()) return false;
  // It may have been forgotten since it was looked up.
  auto it = clients->by_unique_id.find(id);
  if (it == clients->by_unique_id.end()) return false;
  it->second.permissions = rights;
  write_store(shared, *clients);
  return true;
}

bool forget_paired_client(RunningHost& handle, const std::string& id) {
  auto clients = handle.shared->paired_clients.lock();
  if (clients.poisoned()) return false;
  if (!host::remove_paired_client(*clients, id)) return false;
  write_store(*handle.shared, *clients);
  return true;
}

bool set_client_trusted(RunningHost& handle, const std::string& id, bool on) {
  auto clients = handle.shared->paired_clients.lock();
  if (clients.poisoned()) return false;
  auto it = clients->by_unique_id.find(id);
  if (it == clients->by_unique_id.end()) return false;
  it->second.trusted = on;
  write_store(*handle.shared, *clients);
  return true;
}

std::string pending_reply(RunningHost* handle) {
  if (!handle) return "{\"waiting\":false}";
  auto pending = host::pending_pairing(*handle->shared);
  if (!pending) return "{\"waiting\":false}";
  return "{\"waiting\":true,\"id\":" + json_quote(pending->id) + ",\"name\":" + json_quote(pending->name) +
         ",\"code\":" + json_quote(pending->code) + ",\"from\":" + json_quote(pending->from) +
         ",\"since\":" + std::to_string(pending->since) + ",\"replaces\":" + json_quote(pending->replaces) +
         (pending->relayed ? ",\"relayed\":true}" : "}");
}

}  // namespace

namespace {

// Hands the answer to the waiting pairing request, which is used up either way: a second answer
// needs a new request. False when none waited, or its handler was gone.
}  // namespace

asio::awaitable<std::string> host_call(UiBus& bus, UiRoute route, std::string_view target,
                                       const std::shared_ptr<BlockingPool>& pool) {
  const std::string_view query = query_of(target);
  HostControl& control = *bus.host;
  const std::shared_ptr<RunningHost> handle = control.running_host.current();
  switch (route) {
    case UiRoute::HostState: {
      auto body = host_status_text(control);
      co_return body ? *body : std::string("{\"on\":false}");
    }
    case UiRoute::HostPin: {
      // "replace=1": the owner took the prompt's offer to replace the paired device it named.
      const bool ok = query_has_piece(query, "no=1")
                          ? refuse_pairing_prompt(handle.get())
                          : submit_pairing_pin(handle.get(), query_token(query, "code"), query_has_piece(query, "replace=1"));
      control.wake.signal();
      co_return ok_reply(ok);
    }
    case UiRoute::HostClients:
      co_return clients_reply(handle.get());
    case UiRoute::HostPerms: {
      if (!handle) co_return ok_reply(false);
      // The key as it stands: uniqueids hold dashes and keys a "#", which a token would drop.
      const std::string id = strip_control_chars(raw_id(query), kIdChars);
      const std::string q(query);
      auto change = [&] { return set_client_permissions(*handle, id, q); };
      co_return ok_reply(co_await blocking(pool, std::move(change)));
    }
    case UiRoute::HostForget: {
      bool ok = false;
      if (handle) {
        const std::string id = strip_control_chars(raw_id(query), kIdChars);
        auto change = [&] { return forget_paired_client(*handle, id); };
        ok = co_await blocking(pool, std::move(change));
      }
      control.wake.signal();
      co_return ok_reply(ok);
    }
    case UiRoute::HostTrust: {
      if (!handle) co_return ok_reply(false);
      const std::string id = raw_id(query);
      const bool on = query_has_piece(query, "on=1");
      auto change = [&] { return set_client_trusted(*handle, id, on); };
      co_return ok_reply(co_await blocking(pool, std::move(change)));
    }
    case UiRoute::HostPending:
      co_return pending_reply(handle.get());
    case UiRoute::HostDecide: {
      if (!handle) co_return ok_reply(false);
      // "replace=0" lets a reinstalled device in beside the paired one it offered to replace.
      const std::uint8_t answer = !query_has_piece(query, "accept=1")    ? host::kPairingRefuse
                                  : query_has_piece(query, "replace=0") ? host::kPairingLetInAsNew
                                                                        : host::kPairingLetIn;
      co_return ok_reply(host::answer_pending_pairing(*handle->shared, raw_id(query), answer));
    }
    case UiRoute::HostCancel:
      co_return ok_reply(end_streaming_session(handle.get()));
    default:
      co_return ok_reply(false);
  }
}

}  // namespace quorblend::zq
