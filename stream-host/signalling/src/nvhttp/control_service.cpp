#include "stream_host/signalling/control_service.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>

#include "platform/log.hpp"
#include "core/tcp_listen.hpp"

namespace quorblend::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Connection tasks are detached: whatever escapes one (memory exhaustion, a bug) ends that
// connection only.
void ignore_task_end(const std::exception_ptr&) {}

std::optional<PeerAddress> remote_of(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint;
}

// Reads until the blank line, within the head's own time limit counted from the first read.
template <class Stream>
asio::awaitable<std::optional<std::string>> read_head(Stream& stream, asio::steady_timer& timer,
                                                      std::chrono::milliseconds limit) {
  timer.expires_after(limit);
  std::string buffer;
  buffer.reserve(1024);
  std::array<char, 1024> chunk{};
  for (;;) {
    auto result = co_await (stream.async_read_some(asio::buffer(chunk), kTuple) || timer.async_wait(kTuple));
    if (result.index() == 1) co_return std::nullopt;
    const auto [ec, n] = std::get<0>(result);
    if (ec || n == 0) co_return std::nullopt;
    buffer.append(chunk.data(), n);
    if (buffer.size() >= 4) {
      const std::size_t blank = buffer.find("\r\n\r\n");
      if (blank != std::string::npos) {
        buffer.resize(blank);
        co_return buffer;
      }
    }
    if (buffer.size() > kMaxHeadBytes) co_return std::nullopt;
  }
}

// Ends when the client resets the connection while the router works on its request. Whatever the
// client sends meanwhile is never looked at, only drained (for TLS, records are dropped as they come:
// the reply is written on the other direction, which they do not touch). The end of the client's data
// ends it only with `end_on_fin`: a client may shut its sending side once its request is out and still
// read the reply, and that looks the same here as one that closed for good; for a quick route the
// route's own time limits end that wait, but a wait for the owner would hold the pairing slot for
// minutes on behalf of a client that is most likely gone.
asio::awaitable<void> watch_peer_close(tcp::socket& socket, bool end_on_fin) {
  std::array<char, 512> sink{};
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
    if (ec) co_return;
    boost::system::error_code read_ec;
    const std::size_t available = socket.available(read_ec);
    if (read_ec) co_return;
    if (available == 0) {
      // Readable with nothing to read: either the end of the client's data or an error.
      const std::size_t n = socket.receive(asio::buffer(sink.data(), sink.size()), 0, read_ec);
      if (read_ec == asio::error::eof) {
        if (end_on_fin) co_return;
        break;
      }
      if (read_ec || n == 0) co_return;
      continue;
    }
    std::size_t left = available;
    while (left > 0) {
      const std::size_t n = socket.receive(asio::buffer(sink.data(), std::min(left, sink.size())), 0, read_ec);
      if (read_ec || n == 0) co_return;
      left -= n;
    }
  }
  // Only the route's end (which cancels this) ends the wait now.
  asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
  co_await forever.async_wait(kTuple);
}

struct Routed {
  std::optional<NvReply> reply;  // none: the client went away first
};

asio::awaitable<Routed> route_while_connected(ControlServiceHost& host, tcp::socket& socket,
                                              std::optional<std::vector<std::uint8_t>> certificate,
                                              const HttpRequest& request) {
  const bool end_on_fin = host.waits_for_owner(request);
  auto outcome = co_await (host.route(std::move(certificate), request) || watch_peer_close(socket, end_on_fin));
  if (outcome.index() == 0) co_return Routed{std::move(std::get<0>(outcome))};
  co_return Routed{};
}

template <class Stream>
asio::awaitable<bool> write_reply(Stream& stream, asio::steady_timer& timer, std::chrono::milliseconds limit,
                                  const std::vector<std::uint8_t>& bytes) {
  timer.expires_after(limit);
  auto result = co_await (asio::async_write(stream, asio::buffer(bytes), kTuple) || timer.async_wait(kTuple));
  if (result.index() == 1) co_return false;
  const auto [ec, n] = std::get<0>(result);
  co_return !ec && n == bytes.size();
}

void shutdown_send(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);  // "not connected" and the rest: nothing to do
  socket.close(ignored);
}

// The request's part of the connection, the same for both kinds once the stream is ready.
template <class Stream>
asio::awaitable<void> serve_request(Stream& stream, tcp::socket& socket, ControlService& service,
                                    const std::optional<PeerAddress>& remote, const std::optional<PeerAddress>& peer,
                                    bool https,
                                    std::optional<std::vector<std::uint8_t>> presented, bool cert_paired,
                                    asio::steady_timer& timer, ConnectionLimiter::Permit& permit) {
  auto head = co_await read_head(stream, timer, service.limits().head_timeout);
  if (!head) co_return;
  permit.head_received();
  auto request = parse_http_request(utf8_lossy(*head));
  if (!request) co_return;
  if (peer) request->client_ip = peer->address();
  request->relayed = peer && remote && *peer != *remote;
  // A relayed channel is known by its table entry, not by its address: the meeting point may name any
  // address, the host's own included.
  if (remote) {
    if (auto call = service.host().relayed_call(*remote)) {
      request->relayed = true;
      request->relay_call = std::move(*call);
    }
  }

  const bool cert_presented = presented.has_value();
  request->tls_certificate = presented;
  std::optional<std::vector<std::uint8_t>> for_router;
  if (cert_presented && cert_paired) for_router = std::move(presented);

  Routed routed = co_await route_while_connected(service.host(), socket, std::move(for_router), *request);
  if (!routed.reply) co_return;

  RequestServed event;
  event.path = request->path;
  if (const std::string* uid = request->query_value("uniqueid")) event.uniqueid = *uid;
  event.peer = peer;
  if (const NvReply::Xml* xml = routed.reply->xml()) {
    event.status = xml->status_code;
  } else {
    event.status = std::holds_alternative<NvReply::NotFound>(routed.reply->value) ? 404 : 200;
  }
  RenderedReply rendered = render_reply(std::move(*routed.reply));
  event.body_len = rendered.body.size();
  event.https = https;
  event.cert_presented = https && cert_presented;
  event.cert_paired = https && cert_presented && cert_paired;
  event.relayed = request->relayed;

  const std::uint16_t status = event.status;
  service.host().request_served(std::move(event));

  const std::vector<std::uint8_t> bytes = write_http_response(rendered.http_status, rendered.content_type, rendered.body);
  if (!co_await write_reply(stream, timer, service.limits().write_timeout, bytes)) {
    service.host().reply_not_delivered(*request, status);
  }
}

std::string handshake_error_text(const boost::system::error_code& ec, bool timed_out) {
  if (timed_out) return "tls handshake timeout";
  // A client that closes during the handshake: the TLS layer sees the stream end.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "tls handshake eof";
  return ec.message();
}

}  // namespace

ConnectionLimiter::Permit::~Permit() {
  if (owner_ != nullptr) owner_->release(id_);
}

void ConnectionLimiter::Permit::head_received() {
  if (owner_ != nullptr) owner_->mark_head(id_);
}

ConnectionLimiter::Permit ConnectionLimiter::try_acquire(const std::optional<boost::asio::ip::address>& address,
                                                         std::function<void()> close) {
  std::function<void()> evicted_close;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (address) {
      auto it = per_peer_.find(*address);
      if (it != per_peer_.end() && it->second >= max_per_peer_) return {};
    }
    if (entries_.size() >= max_total_) {
      const auto now = std::chrono::steady_clock::now();
      const auto held_by = [&](const std::optional<boost::asio::ip::address>& a) -> std::size_t {
        if (!a) return 0;
        const auto it = per_peer_.find(*a);
        return it == per_peer_.end() ? 0 : it->second;
      };
      const std::size_t own = held_by(address);
      // The address holding the most slots gives its oldest waiting one up to an address holding
      // fewer: connections reopened faster than the idle age from a few addresses cannot keep a new
      // one out. Failing that, any connection idle for that age goes.
      auto idle = entries_.end();
      std::size_t most = own;
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->has_head || !it->close || !it->address) continue;
        const std::size_t held = held_by(it->address);
        if (held > most) {
          most = held;
          idle = it;
        }
      }
      if (idle == entries_.end()) {
        idle = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
          return !e.has_head && e.close && now - e.opened >= idle_give_up_;
        });
      }
      if (idle == entries_.end()) return {};
      evicted_close = std::move(idle->close);
      forget(idle);
    }
    id = next_id_++;
    entries_.push_back(Entry{id, address, std::chrono::steady_clock::now(), false, std::move(close)});
    if (address) ++per_peer_[*address];
  }
  if (evicted_close) evicted_close();
  return Permit(this, id);
}

void ConnectionLimiter::forget(std::list<Entry>::iterator it) {
  if (it->address) {
    auto peer = per_peer_.find(*it->address);
    if (peer != per_peer_.end() && --peer->second == 0) per_peer_.erase(peer);
  }
  entries_.erase(it);
}

void ConnectionLimiter::release(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // A connection that gave its slot up was already forgotten.
  auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  if (it != entries_.end()) forget(it);
}

void ConnectionLimiter::mark_head(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) {
    if (e.id == id) {
      e.has_head = true;
      e.close = nullptr;
    }
  }
}

std::size_t ConnectionLimiter::open_connections() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace {

// A new connection as the limiter takes it: where it came from and its place in the count. One over
// the limits has no permit and is closed at once, without a reply.
struct Admission {
  std::optional<PeerAddress> remote;
  std::optional<PeerAddress> peer;
  ConnectionLimiter::Permit permit;
};

// `alive` lives as long as the connection's task, on the connection's strand: a slot given up closes
// the socket there, and only while the task still runs.
Admission admit(tcp::socket& socket, ControlService& service, const std::shared_ptr<tcp::socket*>& alive) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::optional<PeerAddress> remote = remote_of(socket);
  std::optional<PeerAddress> peer = service.host().resolve_peer(remote);
  auto close = [executor = socket.get_executor(), weak = std::weak_ptr<tcp::socket*>(alive)] {
    asio::post(executor, [weak] {
      if (auto s = weak.lock()) {
        boost::system::error_code ec;
        (*s)->close(ec);
      }
    });
  };
  auto permit = service.limiter().try_acquire(peer ? std::optional(peer->address()) : std::nullopt, close);
  if (!permit) socket.close(ignored);
  return Admission{std::move(remote), std::move(peer), std::move(permit)};
}

}  // namespace

asio::awaitable<void> serve_http_connection(tcp::socket socket, std::shared_ptr<ControlService> service) {
  const auto alive = std::make_shared<tcp::socket*>(&socket);
  Admission admitted = admit(socket, *service, alive);
  if (!admitted.permit) co_return;
  asio::steady_timer timer(socket.get_executor());
  co_await serve_request(socket, socket, *service, admitted.remote, admitted.peer, false, std::nullopt, false, timer,
                         admitted.permit);
  shutdown_send(socket);
}

asio::awaitable<void> serve_https_connection(tcp::socket socket, std::shared_ptr<ControlService> service,
                                             std::shared_ptr<TlsServerConfig> tls) {
  const auto alive = std::make_shared<tcp::socket*>(&socket);
  Admission admitted = admit(socket, *service, alive);
  if (!admitted.permit) co_return;
  const std::optional<PeerAddress>& remote = admitted.remote;
  const std::optional<PeerAddress>& peer = admitted.peer;
  asio::steady_timer timer(socket.get_executor());
  asio::ssl::stream<tcp::socket&> stream(socket, tls->context());

  timer.expires_after(service->limits().handshake_timeout);
  auto handshake = co_await (stream.async_handshake(asio::ssl::stream_base::server, kTuple) || timer.async_wait(kTuple));
  const bool timed_out = handshake.index() == 1;
  const boost::system::error_code handshake_ec = timed_out ? boost::system::error_code{} : std::get<0>(std::get<0>(handshake));
  if (timed_out || handshake_ec) {
    service->host().tls_handshake_failed(handshake_error_text(handshake_ec, timed_out), peer);
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return;
  }

  std::optional<std::vector<std::uint8_t>> presented;
  bool cert_paired = false;
  if (X509* cert = SSL_get0_peer_certificate(stream.native_handle())) {
    const int len = i2d_X509(cert, nullptr);
    if (len > 0) {
      std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
      unsigned char* p = der.data();
      i2d_X509(cert, &p);
      // The store may have changed since the verifier admitted the certificate.
      cert_paired = service->host().is_paired_certificate(der);
      presented = std::move(der);
    }
  }

  co_await serve_request(stream, socket, *service, remote, peer, true, std::move(presented), cert_paired, timer,
                         admitted.permit);

  // close-notify goes out first; a short wait for the client's own close-notify, then the TCP end.
  if (socket.is_open()) {
    timer.expires_after(std::chrono::seconds(1));
    co_await (stream.async_shutdown(kTuple) || timer.async_wait(kTuple));
  }
  shutdown_send(socket);
}

namespace {

constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Accepts until the listener closes; each connection runs on a strand of its own as `serve(socket)`.
// A failed accept (the process out of file handles, a reset before accept) pauses the loop briefly
// instead of retrying at once, which would spin while the cause lasts; the first failure of a run is
// logged.
template <class Serve>
asio::awaitable<void> accept_each(tcp::acceptor listener, std::string_view label, Serve serve) {
  asio::steady_timer pause(listener.get_executor());
  bool failing = false;
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(asio::make_strand(listener.get_executor()), kTuple);
    if (ec == asio::error::operation_aborted || !listener.is_open()) co_return;
    if (ec) {
      if (!failing) {
        platform::log_message(std::string(label) + ": no se pudo aceptar una conexión (" + ec.message() +
                              "); se sigue escuchando");
      }
      failing = true;
      pause.expires_after(kAcceptRetryPause);
      co_await pause.async_wait(kTuple);
      continue;
    }
    failing = false;
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket)), ignore_task_end);
  }
}

}  // namespace

asio::awaitable<void> accept_http(tcp::acceptor listener, std::shared_ptr<ControlService> service) {
  return accept_each(std::move(listener), "HTTP",
                     [service](tcp::socket socket) { return serve_http_connection(std::move(socket), service); });
}

asio::awaitable<void> accept_https(tcp::acceptor listener, std::shared_ptr<ControlService> service,
                                   std::shared_ptr<TlsServerConfig> tls) {
  return accept_each(std::move(listener), "HTTPS", [service, tls](tcp::socket socket) {
    return serve_https_connection(std::move(socket), service, tls);
  });
}

std::expected<tcp::acceptor, ListenerError> bind_control_listener(const asio::any_io_executor& executor,
                                                                  const asio::ip::address& address, std::uint16_t port) {
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(address, port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) allow_rebind_over_time_wait(acceptor, ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // The detail reaches the page: it names the port another program holds.
  if (ec) {
    return std::unexpected(ListenerError{kBindErrorKey, "puerto TCP " + std::to_string(port) + ": " + ec.message()});
  }
  return acceptor;
}

std::expected<Ipv6Listeners, std::string> bind_ipv6_control_listeners(const asio::any_io_executor& executor,
                                                                       std::uint16_t http_port,
                                                                       std::uint16_t https_port) {
  const auto any6 = asio::ip::address_v6::any();
  auto http = bind_control_listener(executor, any6, http_port);
  auto https = bind_control_listener(executor, any6, https_port);
  if (http && https) return Ipv6Listeners{std::move(*http), std::move(*https)};
  const std::string text = !http ? http.error().detail : https.error().detail;
  platform::log_message("IPv6: no se pudo escuchar (" + text + "); el host va solo por IPv4");
  return std::unexpected(text);
}

}  // namespace quorblend::host
