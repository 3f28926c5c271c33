#pragma once
// A control service on loopback for tests: an io_context on its own threads, listeners on ephemeral
// ports, and small bounded clients (plain and TLS) that read a reply to its end.

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stream_host/signalling/control_service.hpp"
#include "stream_host/state/host_identity.hpp"
#include "qbtest/io_threads.hpp"
#include "stream_host/signalling/tls_server.hpp"

namespace qbtest {

namespace asio = boost::asio;
using quorblend::host::HostIdentity;

// Making RSA keys is slow; tests share a few.
inline const HostIdentity& test_identity(int which) {
  static std::mutex m;
  static std::deque<HostIdentity> made;  // references stay valid as it grows
  std::lock_guard lock(m);
  while (static_cast<int>(made.size()) <= which) made.push_back(*quorblend::host::new_host_identity());
  return made[static_cast<std::size_t>(which)];
}

struct ClientResult {
  std::string bytes;        // everything the server sent until it closed
  bool connected = false;
  bool handshake_ok = true;  // TLS only
  bool timed_out = false;
};

struct ClientOptions {
  std::vector<std::string> pieces;  // written one after the other
  std::chrono::milliseconds pause{0};  // between pieces
  bool close_after_write = false;       // shut the sending side after the last piece
  std::chrono::milliseconds limit{5000};
  const HostIdentity* certificate = nullptr;  // TLS client certificate, or none
  bool abort_handshake = false;               // TLS: close the connection instead of handshaking
};

inline asio::awaitable<void> run_plain_client(asio::ip::tcp::endpoint to, ClientOptions opt, ClientResult& out) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  auto [ec] = co_await socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  out.connected = true;
  asio::steady_timer pause(ex);
  for (std::size_t i = 0; i < opt.pieces.size(); ++i) {
    auto [wec, n] = co_await asio::async_write(socket, asio::buffer(opt.pieces[i]), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
    if (opt.pause.count() > 0 && i + 1 < opt.pieces.size()) {
      pause.expires_after(opt.pause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  if (opt.close_after_write) {
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  std::array<char, 4096> buf{};
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec || n == 0) break;
    out.bytes.append(buf.data(), n);
  }
}

inline std::shared_ptr<asio::ssl::context> client_context(const HostIdentity* certificate) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_verify_mode(asio::ssl::verify_none);
  if (certificate != nullptr) {
    ctx->use_certificate(asio::buffer(certificate->cert_pem), asio::ssl::context::pem);
    ctx->use_private_key(asio::buffer(certificate->key_pem), asio::ssl::context::pem);
  }
  return ctx;
}

inline asio::awaitable<void> run_tls_client(asio::ip::tcp::endpoint to, ClientOptions opt, ClientResult& out) {
  auto ex = co_await asio::this_coro::executor;
  auto ctx = client_context(opt.certificate);
  asio::ssl::stream<asio::ip::tcp::socket> stream(ex, *ctx);
  auto [ec] = co_await stream.next_layer().async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  out.connected = true;
  if (opt.abort_handshake) {
    // Starts a handshake and hangs up in the middle of it.
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
    out.handshake_ok = false;
    co_return;
  }
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    out.handshake_ok = false;
    co_return;
  }
  for (const std::string& piece : opt.pieces) {
    auto [wec, n] = co_await asio::async_write(stream, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  std::array<char, 4096> buf{};
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec || n == 0) {
      // TLS 1.3 reports a missing client certificate only on the first read after the handshake.
      if (out.bytes.empty() && rec && rec != asio::error::eof && rec != asio::ssl::error::stream_truncated) {
        out.handshake_ok = false;
      }
      break;
    }
    out.bytes.append(buf.data(), n);
  }
}

// Runs one client to its end on its own io_context, bounded in time.
inline ClientResult exchange(asio::ip::tcp::endpoint to, ClientOptions opt, bool tls) {
  asio::io_context io;
  ClientResult out;
  const auto limit = opt.limit;
  if (tls) {
    asio::co_spawn(io, run_tls_client(to, std::move(opt), out), asio::detached);
  } else {
    asio::co_spawn(io, run_plain_client(to, std::move(opt), out), asio::detached);
  }
  io.run_for(limit);
  out.timed_out = !io.stopped();
  return out;
}

}  // namespace qbtest
