#pragma once
// A test's side of the loopback UI server: a runtime with worker threads for the server, and blocking
// client calls with a time bound, so a hung server fails the test instead of the run.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "qbtest/io_threads.hpp"

namespace qbtest {

namespace asio = boost::asio;

// One connection to 127.0.0.1:port, every step bounded by `limit`.
class LoopbackConnection {
 public:
  explicit LoopbackConnection(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5))
      : socket_(io_), limit_(limit) {
    bool done = false;
    boost::system::error_code result;
    socket_.async_connect({asio::ip::address_v4::loopback(), port}, [&](boost::system::error_code ec) {
      result = ec;
      done = true;
    });
    run_until(done);
    connected_ = done && !result;
  }

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    bool done = false;
    boost::system::error_code result;
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                      [&](boost::system::error_code ec, std::size_t) {
                        result = ec;
                        done = true;
                      });
    run_until(done);
    return done && !result;
  }

  // Ends this side's data (a FIN), leaving the connection open for the reply.
  void shut_down_sending() {
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  // Reads until the server closes (or the limit passes): everything received.
  std::string read_to_end() {
    std::string out;
    bool done = false;
    read_more(out, [&] { return false; }, done);
    return out;
  }

  // Reads until `enough(received)` holds, the server closes or the limit passes.
  std::string read_until(const std::function<bool(const std::string&)>& enough) {
    bool done = false;
    read_more(received_, [&] { return enough(received_); }, done);
    return received_;
  }

  // Whether the server closed the connection within the limit.
  bool closed_by_server() {
    std::string sink;
    bool done = false;
    read_more(sink, [] { return false; }, done);
    return done && eof_;
  }

 private:
  void run_until(bool& done) {
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    while (!done && std::chrono::steady_clock::now() < deadline) io_.run_for(std::chrono::milliseconds(5));
    if (!done) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      io_.restart();
      io_.run_for(std::chrono::milliseconds(50));
    }
  }

  void read_more(std::string& out, const std::function<bool()>& enough, bool& done) {
    if (enough()) return;
    auto buf = std::make_shared<std::array<char, 4096>>();
    std::function<void(boost::system::error_code, std::size_t)> step;
    step = [&, buf](boost::system::error_code ec, std::size_t n) {
      out.append(buf->data(), n);
      if (ec) {
        eof_ = ec == asio::error::eof || ec == asio::error::connection_reset;
        done = true;
        return;
      }
      if (enough()) {
        done = true;
        return;
      }
      socket_.async_read_some(asio::buffer(*buf), step);
    };
    socket_.async_read_some(asio::buffer(*buf), step);
    run_until(done);
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::chrono::milliseconds limit_;
  bool connected_ = false;
  bool eof_ = false;
  std::string received_;
};

// One whole exchange: sends the request, reads the reply to the server's close.
inline std::string http_exchange(std::uint16_t port, std::string_view request,
                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  LoopbackConnection c(port, limit);
  if (!c.connected() || !c.send(request)) return {};
  return c.read_to_end();
}

inline std::string get_request(std::uint16_t port, std::string_view target, std::string_view extra_headers = {}) {
  std::string r = "GET ";
  r += target;
  r += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  r += extra_headers;
  r += "Connection: close\r\n\r\n";
  return r;
}

inline std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

inline std::string body_of(const std::string& reply) {
  const auto p = reply.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : reply.substr(p + 4);
}

}  // namespace qbtest
