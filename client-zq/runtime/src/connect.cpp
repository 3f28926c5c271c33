// One phone address to an established link: the encrypted link (the configured port plus one, Noise
// with the phone's pinned key, its pairing code or the owner's approval) or the plain one (the port
// itself, login only), and every refusal turned into a status for the page.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime_internal.hpp"
#include "zq/link/key_store.hpp"
#include "zq/link/login.hpp"
#include "zq/core/log.hpp"

namespace quorblend::zq {
namespace {

using namespace asio::experimental::awaitable_operators;

// connect_server picks the encrypted or the plain coroutine by the user's setting and races it
// against a timer. The encrypted one runs a Noise handshake and turns its outcome into a link, a
// phone that waits for the owner, a status for the page, or a second handshake once the old pin is
// dropped. The plain one resolves, connects and logs in over TCP. Failures come back as a
// RuntimeFailure, and a pairing code is used up by the encrypted attempt that takes it.
struct Rejection {
  std::string_view key;
  std::string_view text;
};

// Reasons without a case of their own, zero included, fall to the default, so a rejection always
// has a status to show.
Rejection rejection_for(std::uint8_t reason) {
  switch (reason) {
    case 1:
      return {"main.bst.rej.noAutopair",
              "Para reconocer tu servidor por primera vez, ten un mando enchufado en el móvil y hazlo en tu red local."};
    case 2: return {"main.bst.rej.windowClosed", "Abre el emparejamiento en el móvil e inténtalo de nuevo."};
    case 3: return {"main.bst.rej.locked", "Demasiados intentos. Espera cinco minutos y reintenta."};
    case 4:
      return {"main.bst.rej.unknownMode",
              "El cliente y el servidor tienen versiones incompatibles. Actualiza los dos."};
    default: return {"main.bst.rej.other", "El servidor rechazó la conexión cifrada."};
  }
}

constexpr std::string_view kLanFirstText =
    "Conéctate una vez en tu red local para reconocer este servidor; después funcionará también en remoto.";
constexpr std::string_view kOtherIdentityText =
    "Este servidor presenta una identidad distinta a la guardada. Si has reinstalado la app del móvil, conéctate "
    "una vez en tu red local para volver a reconocerlo.";
constexpr std::string_view kApproveText =
    "Un aparato nuevo quiere enlazarse con este PC. Compara su huella y apruébalo en la página, o escribe su código "
    "de emparejamiento.";
constexpr std::string_view kApproveChangedText =
    "El servidor presenta una identidad distinta a la guardada. Compara su huella y apruébala en la página, o "
    "escribe su código de emparejamiento.";

void status(UiBus& bus, std::string_view key, std::string_view text) { send_status(bus, key, {}, text, false); }

// Takes the code out under the slot's guard, so one typed code serves one attempt. The reset is
// needed because a moved-from optional still holds a value, and the next attempt would find an
// emptied string as its code.
std::optional<std::string> take_code(UiBus& bus) {
  std::optional<std::string> code;
  bus.pairing_code.with([&](std::optional<std::string>& slot) {
    code = std::move(slot);
    slot.reset();
  });
  return code;
}

// Used for both handshakes of an attempt. The target must already carry the encrypted port, and
// the code is taken by value so that the caller keeps its own for the second handshake.
link::HandshakeRequest handshake_request(const RuntimeHandles& handles, const HostPort& target,
                                         const std::string& pc_name, std::optional<std::string> code) {
  link::HandshakeRequest request;
  request.store = handles.bus->link_store;
  request.host = target.host;
  request.port = target.port;
  request.pairing_code = std::move(code);
  request.app_name = std::string(kProductText);
  request.pc_name = pc_name;
  request.hello = handles.hello;
  if (handles.is_home_network) request.is_home_network = handles.is_home_network;
  // A phone met for the first time waits for the owner's approval (or its code).
  request.pin_first_contact = false;
  return request;
}

// Records the phone that approve_phone later compares with the page's answer. A newer phone
// replaces the one that waited before, as there is a single slot.
void wait_for_owner(UiBus& bus, const std::string& address, const HostPort& target, const std::string& server_id,
                    const link::Key32& key, bool changed) {
  PendingPhone pending{server_id, address, target.host, key, link::key_fingerprint(key), changed};
  // Built before the next line moves pending away.
  const std::string body = pending_phone_json(pending);
  // Stored before the event goes out, so a page that answers at once already finds the request.
  set_pending_phone(std::move(pending));
  bus.events.send(UiEvent{"pairing", body});
}

// Only a Connected outcome gives a link. The others end in a failure even when the owner merely
// has to decide: the approval pins the key and wakes the runtime, and a later attempt uses it.
asio::awaitable<RuntimeResult<ConnectedLink>> connect_encrypted(const std::string& address, const std::string& pc_name,
                                                                const RuntimeHandles& handles) {
  UiBus& bus = *handles.bus;
  auto split = split_server_address(address);
  if (!split) co_return std::unexpected(failure("dirección de servidor inválida: " + address));
  // Configured port 5000 means encrypted port 5001. The mask keeps the sum in 16 bits, so 65535
  // wraps to 0.
  HostPort target{split->host, static_cast<std::uint16_t>((split->port + 1) & 0xFFFF)};
  (void)link::load_or_create_link_store(bus.link_store);
  std::optional<std::string> code = take_code(bus);
  const bool had_code = code.has_value();

  link::HandshakeOutcome outcome = co_await link::noise_handshake(handshake_request(handles, target, pc_name, code));
  if (auto* linked = std::get_if<link::Connected>(&outcome)) {
    // The link settles the pairing request, so the page is told and the waiting phone is cleared,
    // whichever phone that was.
    publish_pairing_done(bus);
    set_pending_phone(std::nullopt);
    co_return ConnectedLink{std::move(linked->link), {}, true};
  }
  if (std::holds_alternative<link::LanFirst>(outcome)) {
    status(bus, "main.bst.lanFirst", kLanFirstText);
    co_return std::unexpected(failure("reconocimiento en red local pendiente"));
  }
  if (auto* approval = std::get_if<link::ApprovalNeeded>(&outcome)) {
    wait_for_owner(bus, address, target, approval->server_id, approval->presented_static, false);
    // The log gets only the first 16 characters of the fingerprint; the page gets all of it.
    log_message("cifrado: " + approval->server_id + " pide enlazarse por primera vez (huella " +
                link::key_fingerprint(approval->presented_static).substr(0, 16) + "…); espera tu aprobación");
    status(bus, "main.bst.approvePhone", kApproveText);
    co_return std::unexpected(failure("aparato nuevo: falta tu aprobación o su código de emparejamiento"));
  }
  if (auto* changed = std::get_if<link::IdentityChanged>(&outcome)) {
    if (!had_code) {
      // Never a silent re-pin, not even at home: the pinned key stays until the owner decides.
      wait_for_owner(bus, address, target, changed->server_id, changed->presented_static, true);
      log_message("cifrado: identidad distinta para " + changed->server_id + (changed->home_network ? " (LAN)" : " (remoto)") +
                  "; hace falta tu aprobación o el código de emparejamiento");
      // The request waits for the owner in both cases; only the advice differs. At home the page
      // asks for a comparison of fingerprints, while from outside it suggests linking once on the
      // local network.
      status(bus, changed->home_network ? std::string_view("main.bst.approvePhone") : std::string_view("main.bst.otherIdentity"),
             changed->home_network ? kApproveChangedText : kOtherIdentityText);
      co_return std::unexpected(failure("identidad del servidor cambiada: hace falta tu aprobación o el código"));
    }
    // The owner typed the code: the new key is pinned only if the phone proves it knows it.
    std::optional<bool> forgotten;
    {
      // The lock covers only the removal and ends with this block, before the co_await below. Held
      // across a suspension, it would block other users of the store and might be released on
      // another thread. A store that is not loaded is passed as null.
      std::lock_guard guard(bus.link_store->lock);
      forgotten = link::forget_peer_if_loaded(bus.link_store->store ? &*bus.link_store->store : nullptr,
                                              changed->server_id);
    }
    log_message("cifrado: identidad nueva de " + changed->server_id + "; re-emparejando con tu código (olvidado=" +
                (forgotten.value_or(false) ? "true" : "false") + ")");
    status(bus, "main.bst.newIdentity", "El servidor tiene una identidad nueva (¿reinstalaste la app del móvil?). Reconectando…");
    // The code is already gone from the bus, so this uses the local copy, which is why the first
    // call did not move it. Any outcome but Connected ends the attempt; there is no third
    // handshake.
    link::HandshakeOutcome again = co_await link::noise_handshake(handshake_request(handles, target, pc_name, code));
    if (auto* linked = std::get_if<link::Connected>(&again)) {
      publish_pairing_done(bus);
      set_pending_phone(std::nullopt);
      co_return ConnectedLink{std::move(linked->link), {}, true};
    }
    co_return std::unexpected(failure("re-emparejando con la identidad nueva del servidor"));
  }
  // The other outcomes have returned above, so Failed is what remains. An alternative added to
  // HandshakeOutcome needs its own branch before this line, or std::get throws.
  const auto& error = std::get<link::Failed>(outcome).error;
  // Only a rejection carries a reason for the page; other errors travel up as text in the failure.
  if (error.kind() == link::LinkError::Kind::Rejected) {
    const Rejection r = rejection_for(error.status());
    status(bus, r.key, r.text);
  }
  co_return std::unexpected(failure("cifrado: " + link::debug_text(error)));
}

asio::awaitable<RuntimeResult<ConnectedLink>> connect_plain(const std::string& address, const std::string& pc_name,
                                                            const RuntimeHandles& handles) {
  auto executor = co_await asio::this_coro::executor;
  auto split = split_server_address(address);
  if (!split) co_return std::unexpected(failure("conectando a " + address, "could not resolve to any address"));
  std::string host = split->host;
  // The split leaves the brackets on an IPv6 host, but the resolver wants the bare literal.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  link::Tcp::resolver resolver(executor);
  // as_tuple delivers errors as values, so they become a RuntimeFailure instead of an exception
  // through the coroutine.
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(split->port), asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) co_return std::unexpected(failure("conectando a " + address, resolve_ec.message()));
  if (endpoints.empty()) co_return std::unexpected(failure("conectando a " + address, "could not resolve to any address"));
  link::Tcp::socket socket(executor);
  // Tries the resolved endpoints in turn until one accepts, so a name with several addresses
  // survives a dead one.
  auto [connect_ec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return std::unexpected(failure("conectando a " + address, connect_ec.message()));
  boost::system::error_code ec;
  // Without this, small records could be held back to be merged with later ones, which adds delay.
  socket.set_option(link::Tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(failure(ec.message()));
  auto halves = link::split_plain_tcp(std::move(socket));
  auto linked =
      co_await link::send_login_and_hello(std::move(halves.reader), std::move(halves.writer), kProductText, pc_name, handles.hello);
  if (!linked) co_return std::unexpected(failure(link::to_text(linked.error())));
  // The false marks the link as unencrypted, the state in which pointer, keyboard and clipboard
  // are refused.
  co_return ConnectedLink{std::move(*linked), {}, false};
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// The last colon is used because a bracketed IPv6 host has colons of its own. "phone:+5000" gives
// "phone" and 5000. The host is not checked and may be empty, and port 0 passes;
// validate_phone_address is the stricter rule.
std::optional<HostPort> split_server_address(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port = address.substr(colon + 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  // Five digits reach at most 99999, so the sum below cannot overflow before the range check.
  if (port.empty() || port.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return HostPort{std::string(address.substr(0, colon)), static_cast<std::uint16_t>(value)};
}

asio::awaitable<RuntimeResult<ConnectedLink>> connect_server(const std::string& address, const std::string& pc_name,
                                                             const RuntimeHandles& handles) {
  // Read on each attempt, so a changed setting applies from the next one without a restart.
  const bool encryption = load_user_config().encryption;
  // A phone that accepts the connection and then says nothing must not hold the session for ever.
  auto attempt = encryption ? connect_encrypted(address, pc_name, handles) : connect_plain(address, pc_name, handles);
  // The first to finish cancels the other: index 0 is the attempt's own result, index 1 the
  // expired limit. The attempt holds references to this function's arguments, so it must be
  // awaited here and not detached.
  auto raced = co_await (std::move(attempt) || sleep_for(handles.connect_limit));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::unexpected(failure("conectando a " + address, "timed out"));
}

}  // namespace quorblend::zq
