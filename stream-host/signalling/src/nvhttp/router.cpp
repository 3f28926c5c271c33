/*
 * Sends each control request to its handler by path and connects the HTTP and TLS server to the
 * host's shared state. The server calls a ControlServiceHost made here; its route method passes
 * the request to route_nvhttp_request, which notes the client as seen and picks a handler.
 * Handlers for waiting pairings, unpairing and cancelling are here and answer with an NvReply.
 * Client certificates, not names in the query, decide what a caller may do. Paired clients and the
 * running app live in HostShared, and code here reads or changes them under their locks.
 */
#include <boost/asio/co_spawn.hpp>

#include "core/hex.hpp"
#include "stream_host/state/host_addresses.hpp"
#include "stream_host/state/host_shared.hpp"
#include "stream_host/signalling/nvhttp.hpp"

namespace quorblend::host {

namespace {

// Returns false both for an untrusted certificate and for a store that cannot be read; the out
// parameter tells the two apart. The lock ends on return, so the answer describes that moment
// only.
bool is_trusted(HostShared& shared, const Certificate& certificate, bool& poisoned) {
  auto clients = shared.paired_clients.lock();
  poisoned = clients.poisoned();
  return !poisoned && certificate && is_trusted_certificate(*clients, *certificate);
}

constexpr std::string_view kNotAllowedToLetIn = "This device is not allowed to let others in";

}  // namespace

// Shows a trusted device the pairing that waits for a decision. With none waiting the reply is
// just waiting=0, so a client must read that element before looking for the others.
NvReply pending_route(HostShared& shared, const Certificate& certificate) {
  if (!certificate) return error_reply(401, kNotAuthorizedMessage);
  bool poisoned = false;
  if (!is_trusted(shared, certificate, poisoned)) return error_reply(403, kNotAllowedToLetIn);
  const auto waiting = pending_pairing(shared);
  if (!waiting) return element_digit(ok_reply(), "waiting", 0);
  NvReply::Xml x = element_digit(ok_reply(), "waiting", 1);
  x = element_text(std::move(x), "uniqueid", waiting->id);
  x = element_text(std::move(x), "devicename", waiting->name);
  x = element_text(std::move(x), "code", waiting->code);
  x = element_text(std::move(x), "from", waiting->from);
  x = element_u64(std::move(x), "since", waiting->since);
  // The paired device it would take the place of, when it comes back reinstalled.
  if (!waiting->replaces.empty()) x = element_text(std::move(x), "replaces", waiting->replaces);
  return x;
}

// Carries a trusted device's decision to the pairing that waits under the given uniqueid. If that
// pairing is gone, the reply is a 409 with decided=0.
NvReply decide_pending_pairing(HostShared& shared, const HttpRequest& request, const Certificate& certificate) {
  if (!certificate) return error_reply(401, kNotAuthorizedMessage);
  bool poisoned = false;
  if (!is_trusted(shared, certificate, poisoned)) return error_reply(403, kNotAllowedToLetIn);
  const std::string* uniqueid = request.query_value("uniqueid");
  if (uniqueid == nullptr) return error_reply(400, "Missing uniqueid");
  if (!is_acceptable_uniqueid(*uniqueid)) return error_reply(400, "Invalid uniqueid");
  // "replace=0" lets a reinstalled device in beside the one it offered to replace.
  const std::string* replace = request.query_value("replace");
  const bool as_new = replace != nullptr && *replace == "0";
  // Refusal is tested first, so without "accept" the "replace" value has no effect. With it,
  // "replace=0" lets the device in as new, and any other value or none gives the plain let-in.
  const std::uint8_t answer = !request.query_flag("accept") ? kPairingRefuse : as_new ? kPairingLetInAsNew : kPairingLetIn;
  if (answer_pending_pairing(shared, *uniqueid, answer)) return element_digit(ok_reply(), "decided", 1);
  return element_digit(error_reply(409, "That request is no longer waiting"), "decided", 0);
}

// Replies cancel=1 whether or not an app was running, and sends the command in both cases.
NvReply cancel_running_app(HostShared& shared) {
  {
    auto slot = shared.running_app.lock();
    // The state changes before the command goes out, so a reader of the slot sees Closing from
    // then on. Only Running is changed; other states are left alone.
    if (!slot.poisoned() && slot->state == RunningAppState::Running) slot->state = RunningAppState::Closing;
  }
  HostCommand close_app{std::in_place_type<host_command::Cancel>};
  shared.host_commands.send(std::move(close_app));
  return element_digit(ok_reply(), "cancel", 1);
}

NvReply unpair_route(HostShared& shared, const HttpRequest& request, const Certificate& certificate) {
  // The uniqueid travels in the clear, and clients of one make all send the same one, so it cannot
  // stand for the client: the paired certificate does. A client naming its own uniqueid (or its own
  // key) removes its own record and no other; only a trusted one removes another's, named by its key.
  if (!certificate) return error_reply(401, kNotAuthorizedMessage);
  const std::string* uniqueid = request.query_value("uniqueid");
  if (uniqueid == nullptr) return error_reply(400, "Missing uniqueid");
  if (!is_acceptable_client_key(*uniqueid)) return error_reply(400, "Invalid uniqueid");
  // Must have the same form as the stored cert_der_hex, since the two are compared as exact text.
  const std::string hex = encode_hex_upper(*certificate);
  auto clients = shared.paired_clients.lock();
  if (clients.poisoned()) return element_paired(error_reply(404, "Not paired"), false);
  // The map is keyed by client key, so finding a certificate takes a walk through the records.
  const auto own = std::find_if(clients->by_unique_id.begin(), clients->by_unique_id.end(),
                                [&](const auto& entry) { return entry.second.cert_der_hex == hex; });
  // A key may be the uniqueid plus "#" and a suffix. With "AB" sent, the caller's own key "AB" or
  // "AB#2" matches, but "ABC" does not. The record was already found by certificate, so this only
  // checks that the caller named itself.
  const bool is_own = own != clients->by_unique_id.end() &&
                      (own->first == *uniqueid || own->first.starts_with(*uniqueid + "#"));
  if (!is_own && !is_trusted_certificate(*clients, *certificate)) {
    return element_paired(error_reply(403, "This device may not unpair other devices"), false);
  }
  // For another device the full key is needed; the match on "#" applies to the caller's own record
  // alone.
  const auto it = is_own ? own : clients->by_unique_id.find(*uniqueid);
  if (it == clients->by_unique_id.end()) return element_paired(error_reply(404, "Not paired"), false);
  // Key and record are copied before the erase, which ends the iterator's life; the rollback below
  // needs both. The lock stays held through the save, so no other change to the list can come
  // between erase and rollback.
  const std::string key = it->first;
  PairedClient removed = it->second;
  clients->by_unique_id.erase(it);
  if (!write_paired_clients(*clients, shared.config.paired_path)) {
    // The file still holds the client: keep memory in step with it and say so.
    clients->by_unique_id.emplace(key, std::move(removed));
    return element_paired(error_reply(500, "The paired clients could not be saved"), true);
  }
  return element_paired(ok_reply(), false);
}

// The certificate and shared state are taken by value, so they live in the coroutine frame. The
// request and options are references and must outlive the awaited call, as "/pair", "/launch" and
// "/resume" can suspend.
boost::asio::awaitable<NvReply> route_nvhttp_request(Certificate certificate, std::shared_ptr<HostShared> shared,
                                                     const HttpRequest& request, const NvhttpOptions& options) {
  const std::string& path = request.path;
  if (certificate) note_paired_client_seen(*shared, *certificate, unix_now_secs());
  if (path == "/pair") {
    // A client that shows a certificate is told paired=1 at once; the pairing steps run only
    // without one.
    if (certificate) co_return element_paired(ok_reply(), true);
    co_return co_await handle_pair(shared, request, options);
  }
  // Has to stand before the "/parental/" test, which would also match it and then demand a trusted
  // device, while this route is for limited ones.
  if (path == "/parental/ask") co_return parental_ask_route(*shared, request, certificate);
  // The slash in the prefix keeps a path like "/parentalx" from matching.
  if (path == "/parental" || path.starts_with("/parental/")) {
    co_return parental_routes(*shared, request, certificate, options);
  }
  if (path == "/serverinfo") co_return serverinfo_reply(*shared, request, std::move(certificate));
  if (path == "/unpair") co_return unpair_route(*shared, request, certificate);
  if (path == "/decide") co_return decide_pending_pairing(*shared, request, certificate);
  const bool needs_certificate = path == "/applist" || path == "/appasset" || path == "/launch" ||
                                 path == "/resume" || path == "/cancel" || path == "/pending";
  // Unknown paths get 404 even without a certificate; 401 is kept for the paths in the list above.
  if (!needs_certificate) co_return error_reply(404, "Not Found");
  if (!certificate) co_return error_reply(401, kNotAuthorizedMessage);
  if (path == "/applist") co_return write_app_list(*shared, certificate);
  if (path == "/appasset") co_return app_asset_handler(*shared, request.query);
  // Launch and resume share one handler, and the flag tells it which was asked for.
  if (path == "/launch") co_return co_await launch_handler(*shared, request, false, certificate, options);
  if (path == "/resume") co_return co_await launch_handler(*shared, request, true, certificate, options);
  if (path == "/cancel") co_return cancel_running_app(*shared);
  // Only "/pending" is left here. A path added to needs_certificate without its own branch above
  // would fall through to this reply.
  co_return pending_route(*shared, certificate);
}

namespace {

std::optional<SocketAddress> to_socket_address(const std::optional<PeerAddress>& endpoint) {
  if (!endpoint) return std::nullopt;
  return SocketAddress{endpoint->address(), endpoint->port()};
}

// Adapts the server's callbacks to the host's functions. It shares ownership of the state and
// keeps the options that route passes on by reference, so the object must outlive the coroutines
// it returns.
class SharedControlServiceHost final : public ControlServiceHost {
 public:
  SharedControlServiceHost(std::shared_ptr<HostShared> shared, NvhttpOptions options)
      : shared_(std::move(shared)), options_(std::move(options)) {}

  // Gives the address that resolve_relayed_peer settles on, or nothing when it finds none.
  std::optional<PeerAddress> resolve_peer(std::optional<PeerAddress> remote) override {
    auto mapped = resolve_relayed_peer(*shared_, to_socket_address(remote));
    if (!mapped) return std::nullopt;
    return PeerAddress(mapped->ip, mapped->port);
  }
  std::optional<std::string> relayed_call(const PeerAddress& remote) override {
    // The full qualification is needed: inside the class the bare name would find this member and
    // not the free function. The same goes for is_paired_certificate below.
    return quorblend::host::relayed_call(*shared_, SocketAddress{remote.address(), remote.port()});
  }
  bool is_paired_certificate(std::span<const std::uint8_t> der) override {
    return quorblend::host::is_paired_certificate(*shared_, der);
  }
  boost::asio::awaitable<NvReply> route(Certificate certificate, const HttpRequest& request) override {
    return route_nvhttp_request(std::move(certificate), shared_, request, options_);
  }
  void request_served(RequestServed event) override {
    host_event::Request out;
    out.path = std::move(event.path);
    out.uniqueid = std::move(event.uniqueid);
    out.peer = to_socket_address(event.peer);
    out.body_len = event.body_len;
    out.status = event.status;
    out.https = event.https;
    out.cert_presented = event.cert_presented;
    out.cert_paired = event.cert_paired;
    out.relayed = event.relayed;
    post_host_event(*shared_, std::move(out));
  }
  void tls_handshake_failed(std::string error, std::optional<PeerAddress> peer) override {
    post_host_event(*shared_, host_event::TlsFailed{std::move(error), to_socket_address(peer)});
  }
  bool waits_for_owner(const HttpRequest& request) override { return pairing_waits_for_owner(request); }
  void reply_not_delivered(const HttpRequest& request, std::uint16_t status) override {
    // Only a pairing step that went through holds the slot for this client; a refusal set nothing up.
    if (request.path == "/pair" && status == 200) abandon_pairing(*shared_, request);
  }

 private:
  std::shared_ptr<HostShared> shared_;
  NvhttpOptions options_;
};

}  // namespace

std::shared_ptr<ControlServiceHost> make_control_service_host(std::shared_ptr<HostShared> shared,
                                                              NvhttpOptions options) {
  return std::make_shared<SharedControlServiceHost>(std::move(shared), std::move(options));
}

std::expected<std::shared_ptr<TlsServerConfig>, std::string> build_tls_config(
    const HostIdentity& identity, std::shared_ptr<const PairedVerifier> verifier) {
  // Calls the overload that takes PEM text and a callback, not itself. The callback owns a share
  // of the verifier, which keeps it alive as long as the callback is.
  return build_tls_config(identity.cert_pem, identity.key_pem, [verifier = std::move(verifier)](auto der) {
    return verifier->check_client_certificate(der);
  });
}

}  // namespace quorblend::host
