#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "stream_host/session/rtsp.hpp"

namespace quorblend::host {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One read of at most 4,096 bytes, within its own 5 s and the whole request's deadline; 0 means the
// connection is over (timeout, error, end of stream, or the connection is no longer welcome). Readiness
// is awaited rather than the read itself, so a wake-up to check the deadline never loses bytes.
asio::awaitable<std::size_t> read_some_with_deadline(tcp::socket& socket, std::span<std::uint8_t> into,
                                                     std::chrono::steady_clock::time_point request_deadline,
                                                     const RtspConnectionLimits& limits) {
  using namespace asio::experimental::awaitable_operators;
  const auto read_deadline = std::min(std::chrono::steady_clock::now() + limits.read_timeout, request_deadline);
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return 0;
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(into.data(), into.size()), ec);
    if (!ec) co_return n;
    if (ec != asio::error::would_block) co_return 0;
    const auto now = std::chrono::steady_clock::now();
    if (now >= read_deadline) co_return 0;
    if (limits.still_welcome && !limits.still_welcome()) co_return 0;
    asio::steady_timer tick(socket.get_executor(), std::min(read_deadline, now + kRtspWelcomeCheck));
    co_await (socket.async_wait(tcp::socket::wait_read, kTuple) || tick.async_wait(kTuple));
  }
}

}  // namespace

asio::awaitable<void> serve_rtsp_connection(tcp::socket socket, SdpSettings settings,
                                            std::shared_ptr<RtspStreamsSlot> streams_slot, Sender<RtspEvent> events,
                                            RtspConnectionLimits limits) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kRtspReadChunk);
  std::size_t request_size = 0;
  const auto request_deadline = std::chrono::steady_clock::now() + limits.request_timeout;
  for (;;) {
    const std::size_t old = buffer.size();
    buffer.resize(old + kRtspReadChunk);
    const std::size_t n =
        co_await read_some_with_deadline(socket, std::span(buffer).subspan(old), request_deadline, limits);
    if (n == 0) co_return;
    buffer.resize(old + n);
    if (const auto size = rtsp_request_size(buffer); size && buffer.size() >= *size) {
      request_size = *size;
      break;
    }
    if (buffer.size() > kRtspBufferLimit) co_return;
  }
  const auto request = parse_rtsp_request(std::span(buffer).first(request_size));
  if (!request) co_return;
  // The session's client may have been named while this request came in.
  if (limits.still_welcome && !limits.still_welcome()) co_return;
  socket.non_blocking(false, ec);

  std::optional<RtspStreams> streams;
  {
    auto guard = streams_slot->lock();
    if (!guard.poisoned()) streams = *guard;
  }
  auto [reply, event] = dispatch_rtsp_request(*request, settings, streams);
  const std::string bytes = serialize_rtsp_reply(reply);
  co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // After the reply: the client has its answer before the session runtime acts on the event.
  if (event) events.send(std::move(*event));
  socket.close(ec);
}

asio::awaitable<void> run_rtsp_accept_loop(tcp::acceptor& listener, std::shared_ptr<RtspServerContext> ctx,
                                           bool is_primary) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !listener.is_open()) co_return;
      if (!is_primary) {
        // The IPv6 listener is the optional one: it goes, RTSP over IPv4 stays.
        boost::system::error_code ignored;
        listener.close(ignored);
        co_return;
      }
      // Accept failures (a reset before accept, a full handle table) pass; one must not end RTSP for
      // the life of the host.
      if (ctx->log) ctx->log("RTSP: no se pudo aceptar una conexión (" + ec.message() + "); se sigue escuchando");
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;
    const IpAddress mapped = ctx->map_peer ? ctx->map_peer(peer) : peer.address();
    bool allowed = false;
    {
      // A slot that cannot be read lets nobody in: the expected client is unknown.
      auto guard = ctx->client_slot->lock();
      allowed = !guard.poisoned() && (!guard->has_value() || same_ip(**guard, mapped));
    }
    if (!allowed) {
      ctx->events.send(rtsp_event::ForeignPeer{});
      continue;
    }
    if (ctx->active_connections.load() >= kRtspMaxConnections) {
      if (ctx->log) ctx->log("RTSP: ya hay 16 conexiones abiertas; se cierra la nueva");
      continue;
    }
    ctx->active_connections.fetch_add(1);
    const bool relayed = mapped != peer.address();
    SdpSettings settings = settings_for_peer(ctx->sdp, ctx->encryption_mandatory_outside, mapped, relayed);
    RtspConnectionLimits limits = ctx->limits;
    // Once a session names its client, connections from any other address are closed.
    limits.still_welcome = [slot = ctx->client_slot, mapped] {
      auto guard = slot->lock();
      return !guard.poisoned() && (!guard->has_value() || same_ip(**guard, mapped));
    };
    asio::co_spawn(
        executor,
        [socket = std::move(socket), settings, ctx, limits = std::move(limits)]() mutable -> asio::awaitable<void> {
          co_await serve_rtsp_connection(std::move(socket), settings, ctx->streams_slot, ctx->events, std::move(limits));
          ctx->active_connections.fetch_sub(1);
        },
        asio::detached);
  }
}

}  // namespace quorblend::host
