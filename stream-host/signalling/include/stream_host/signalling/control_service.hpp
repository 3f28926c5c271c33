#pragma once
// The control service between a bound listening socket and the router: accept loops, one task per
// connection, the TLS handshake, the single request head, the one reply, close. Every connection
// carries exactly one request; there is no keep-alive.
//
// Time and connection limits keep a silent or flooding peer from holding the service: the TLS
// handshake and the head each get 10 s, writing the reply 10 s; at most 32 connections at once and
// at most 8 from one peer address. The router's own waits (pairing: 120 s for the PIN or the owner's
// answer) are not cut short; a client that goes away during such a wait (a reset, or the end of its
// data) cancels it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stream_host/signalling/http_request.hpp"
#include "stream_host/signalling/nv_reply.hpp"
#include "stream_host/signalling/tls_server.hpp"

namespace quorblend::host {

using PeerAddress = boost::asio::ip::tcp::endpoint;

// What the connection reports for every answered request.
struct RequestServed {
  std::string path;                     // raw, without the query
  std::optional<std::string> uniqueid;  // the decoded "uniqueid" query value
  std::optional<PeerAddress> peer;      // after relay mapping
  std::uint64_t body_len = 0;
  std::uint16_t status = 0;  // the XML status code; 200 for raw bytes; 404 for not found
  bool https = false;
  bool cert_presented = false;
  bool cert_paired = false;
  bool relayed = false;  // came through the meeting point's relay
};

// What a connection needs of the running host. Called on the connection's task; implementations
// take their own locks and release them before returning.
class ControlServiceHost {
 public:
  virtual ~ControlServiceHost() = default;
  // Maps a connection the meeting point relays from loopback back to the outside client.
  virtual std::optional<PeerAddress> resolve_peer(std::optional<PeerAddress> remote) = 0;
  // The meeting point's call a relayed connection belongs to; none for a direct one.
  virtual std::optional<std::string> relayed_call(const PeerAddress& /*remote*/) { return std::nullopt; }
  // The certificate belongs to a paired client now.
  virtual bool is_paired_certificate(std::span<const std::uint8_t> der) = 0;
  // Routes one request; the certificate is present only for a paired HTTPS client. May suspend
  // (pairing); must end promptly when cancelled.
  virtual boost::asio::awaitable<NvReply> route(std::optional<std::vector<std::uint8_t>> certificate,
                                                const HttpRequest& request) = 0;
  virtual void request_served(RequestServed event) = 0;
  virtual void tls_handshake_failed(std::string error, std::optional<PeerAddress> peer) = 0;
  // The route waits for the owner (minutes, not moments): a client that ends its data meanwhile is
  // taken as gone and the wait cancelled, while on other routes it may be a half-closed client still
  // reading its reply.
  virtual bool waits_for_owner(const HttpRequest&) { return false; }
  // The reply (with its XML status) could not be written: the client is gone.
  virtual void reply_not_delivered(const HttpRequest&, std::uint16_t /*status*/) {}
};

struct ControlServiceLimits {
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds head_timeout{10'000};
  std::chrono::milliseconds write_timeout{10'000};
  std::size_t max_connections = 32;
  std::size_t max_connections_per_peer = 8;
  // When every slot is taken, a connection that has sent no complete head for this long gives its slot
  // to a newcomer, so a few addresses holding idle connections cannot lock every other peer out.
  std::chrono::milliseconds idle_give_up{3'000};
};

// Counts open connections over every listener of one running host.
class ConnectionLimiter {
 public:
  explicit ConnectionLimiter(std::size_t max_total, std::size_t max_per_peer,
                             std::chrono::milliseconds idle_give_up = std::chrono::milliseconds(3'000))
      : max_total_(max_total), max_per_peer_(max_per_peer), idle_give_up_(idle_give_up) {}

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit();
    explicit operator bool() const { return owner_ != nullptr; }
    // The connection's head is complete: it no longer gives its slot up.
    void head_received();

   private:
    friend class ConnectionLimiter;
    Permit(ConnectionLimiter* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    ConnectionLimiter* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // A permit, or an empty one when this peer is at its limit, or the service is and no connection
  // can give its slot up. At the total, the oldest connection without a head of the address holding
  // the most slots (more than the newcomer's address) gives its slot up; else the oldest connection
  // without a head that has waited `idle_give_up`. It is closed through its `close` (called from
  // this thread, outside the limiter's lock) and its slot given to the newcomer. A connection
  // without a readable address counts towards the total only.
  Permit try_acquire(const std::optional<boost::asio::ip::address>& address, std::function<void()> close = {});
  std::size_t open_connections();

 private:
  struct Entry {
    std::uint64_t id = 0;
    std::optional<boost::asio::ip::address> address;
    std::chrono::steady_clock::time_point opened;
    bool has_head = false;
    std::function<void()> close;
  };

  void release(std::uint64_t id);
  void mark_head(std::uint64_t id);
  void forget(std::list<Entry>::iterator it);

  std::mutex mutex_;
  std::size_t max_total_;
  std::size_t max_per_peer_;
  std::chrono::milliseconds idle_give_up_;
  std::uint64_t next_id_ = 1;
  std::list<Entry> entries_;  // oldest first
  std::map<boost::asio::ip::address, std::size_t> per_peer_;
};

// One per running host, shared by its accept loops and their connections.
class ControlService {
 public:
  ControlService(std::shared_ptr<ControlServiceHost> host, ControlServiceLimits limits = {})
      : host_(std::move(host)), limits_(limits), limiter_(limits.max_connections, limits.max_connections_per_peer, limits.idle_give_up) {}

  ControlServiceHost& host() { return *host_; }
  const ControlServiceLimits& limits() const { return limits_; }
  ConnectionLimiter& limiter() { return limiter_; }

 private:
  std::shared_ptr<ControlServiceHost> host_;
  ControlServiceLimits limits_;
  ConnectionLimiter limiter_;
};

// Accept loops: run until their listener is closed or they are cancelled; accept errors are dropped.
boost::asio::awaitable<void> accept_http(boost::asio::ip::tcp::acceptor listener,
                                         std::shared_ptr<ControlService> service);
boost::asio::awaitable<void> accept_https(boost::asio::ip::tcp::acceptor listener,
                                          std::shared_ptr<ControlService> service,
                                          std::shared_ptr<TlsServerConfig> tls);

// One connection from accept to close. The socket's executor must be a strand of its own.
boost::asio::awaitable<void> serve_http_connection(boost::asio::ip::tcp::socket socket,
                                                   std::shared_ptr<ControlService> service);
boost::asio::awaitable<void> serve_https_connection(boost::asio::ip::tcp::socket socket,
                                                    std::shared_ptr<ControlService> service,
                                                    std::shared_ptr<TlsServerConfig> tls);

// The head of a request: the bytes before the first CR LF CR LF, read in 1024-byte chunks; more than
// 32768 bytes without a blank line is no head.
inline constexpr std::size_t kMaxHeadBytes = 32768;

// Binding the listeners (the host start's steps). The IPv4 listener on 0.0.0.0; the IPv6 pair on
// "::" with the IPv6-only option, both or neither.
struct ListenerError {
  std::string_view key;  // "host.error.bind" or "host.error.tls"
  std::string detail;    // the system's or the TLS library's text
};

std::expected<boost::asio::ip::tcp::acceptor, ListenerError> bind_control_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::address& address, std::uint16_t port);

struct Ipv6Listeners {
  boost::asio::ip::tcp::acceptor http;
  boost::asio::ip::tcp::acceptor https;
};

// Both IPv6 listeners, or none with the text of the first failure (the plain one when both fail);
// the failure is logged as the host then serves over IPv4 alone.
std::expected<Ipv6Listeners, std::string> bind_ipv6_control_listeners(const boost::asio::any_io_executor& executor,
                                                                       std::uint16_t http_port,
                                                                       std::uint16_t https_port);

inline constexpr std::string_view kBindErrorKey = "host.error.bind";

}  // namespace quorblend::host
