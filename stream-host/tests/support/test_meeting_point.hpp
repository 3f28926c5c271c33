#pragma once
// A small meeting point of our own for the tests, never part of the app: TCP JSON lines with one host
// connection at a time, knocks, relayed channels (a device connects to a "door" on loopback and its
// bytes travel as open, data and close lines), and the UDP echo on the same port number.
//
// It reads the host's lines with nlohmann/json and writes base64 with OpenSSL, so it checks the host's
// codec rather than sharing it. All on one strand of the given io_context; the test thread talks to it
// through the mutex-guarded accessors below.

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qbtest/free_ports.hpp"
#include "core/channel.hpp"

namespace qbtest {

class TestMeetingPoint : public std::enable_shared_from_this<TestMeetingPoint> {
 public:
  using json = nlohmann::json;

  struct Options {
    // What "registered" says as "public"; empty: the address the host came from.
    std::string public_address = "81.2.3.4";
    // When set, "error" with this reason instead of "registered".
    std::optional<std::string> refuse_with;
    // What the echo reply carries; nothing: the request's sender.
    std::optional<boost::asio::ip::address> echo_address;
    bool echo = true;
  };

  static std::shared_ptr<TestMeetingPoint> start(boost::asio::io_context& io, Options options) {
    auto mp = std::shared_ptr<TestMeetingPoint>(new TestMeetingPoint(io, std::move(options)));
    mp->begin();
    return mp;
  }

  std::uint16_t port() const { return port_; }
  std::string endpoint_text() const { return "127.0.0.1:" + std::to_string(port_); }

  // Every line the host sent, parsed (or {"unparsed": text} when nlohmann refuses it).
  std::vector<json> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<std::string> raw_lines() {
    std::lock_guard lock(mutex_);
    return raw_;
  }
  std::vector<json> received_of(std::string_view tag) {
    std::vector<json> out;
    for (auto& j : received()) {
      if (j.is_object() && j.value("t", "") == tag) out.push_back(j);
    }
    return out;
  }
  int registrations() {
    std::lock_guard lock(mutex_);
    return registrations_;
  }
  int echo_requests() {
    std::lock_guard lock(mutex_);
    return echo_requests_;
  }
  bool host_connected() {
    std::lock_guard lock(mutex_);
    return host_ != nullptr;
  }

  // Raw bytes to the current host connection (a line feed is not added).
  void send_raw(std::string bytes) {
    boost::asio::post(strand_, [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
      if (self->host_) self->host_->out.send(std::move(bytes));
    });
  }
  void send(const json& message) { send_raw(message.dump() + "\n"); }

  void knock(const std::string& token, const std::string& name, const json& candidates = json::array()) {
    send({{"t", "knock"}, {"token", token}, {"name", name}, {"ident", "device-ident"}, {"candidates", candidates}});
  }

  // Closes the host's connection from this side.
  void drop_host() {
    boost::asio::post(strand_, [self = shared_from_this()] {
      if (!self->host_) return;
      boost::system::error_code ec;
      self->host_->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      self->host_->socket.close(ec);
    });
  }

  // Stops reading from the host (its writes pile up in the host's socket buffers and queues).
  void stall_reading(bool stalled) {
    std::lock_guard lock(mutex_);
    stall_reading_ = stalled;
  }

  // A door for one device: a listener on loopback; the first connection to it becomes relayed channel
  // (token, ch) towards the host's `host_port`, announced as coming from `from`.
  std::uint16_t open_door(const std::string& token, std::uint16_t host_port, const std::string& from) {
    auto acceptor = std::make_shared<boost::asio::ip::tcp::acceptor>(
        strand_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const std::uint16_t door = acceptor->local_endpoint().port();
    boost::asio::co_spawn(strand_, serve_door(acceptor, token, host_port, from), boost::asio::detached);
    return door;
  }

  // Channels the host closed, as "token/ch".
  std::vector<std::string> host_closes() {
    std::vector<std::string> out;
    for (auto& j : received_of("close")) out.push_back(j.value("token", "") + "/" + std::to_string(j.value("ch", 0u)));
    return out;
  }

  // Waits (bounded) until the meeting point has let go: the test's io threads usually stop right after,
  // and a stop still in the queue then would leave each writer waiting on its queue, holding the
  // connection that holds the queue (a cycle nothing frees).
  void stop() {
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    boost::asio::post(strand_, [self = shared_from_this(), stopped] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
      self->udp_.close(ec);
      // The writers wait on their queues; ending the queues lets them go (a waiting receive counts as
      // work, and on Windows the io_context waits for all work when it is destroyed).
      if (self->host_) {
        self->host_->out = {};
        self->host_->socket.close(ec);
      }
      for (auto& [k, d] : self->devices_) {
        d->out = {};
        d->socket.close(ec);
      }
      self->devices_.clear();
      stopped->set_value();
    });
    done.wait_for(std::chrono::seconds(10));
  }

  static std::string b64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  static std::string unb64(const std::string& text) {
    if (text.empty()) return {};
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    std::size_t len = static_cast<std::size_t>(n);
    if (text.size() >= 1 && text.back() == '=') --len;
    if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
    out.resize(len);
    return out;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  using udp = boost::asio::ip::udp;

  struct HostConn {
    explicit HostConn(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    quorblend::host::Sender<std::string> out;
    std::string host_id;
  };
  struct Device {
    explicit Device(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    quorblend::host::Sender<std::string> out;
  };

  TestMeetingPoint(boost::asio::io_context& io, Options options)
      : strand_(boost::asio::make_strand(io)), acceptor_(strand_), udp_(strand_), options_(std::move(options)) {}

  void begin() {
    // One number free for TCP and UDP alike, as the host looks for the echo at the meeting point's port.
    for (int attempt = 0;; ++attempt) {
      const std::uint16_t p = free_peer_port();
      boost::system::error_code ec;
      acceptor_.open(tcp::v4(), ec);
      if (!ec) acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), p), ec);
      if (!ec) acceptor_.listen(64, ec);
      if (!ec) udp_.open(udp::v4(), ec);
      if (!ec) udp_.bind(udp::endpoint(boost::asio::ip::address_v4::loopback(), p), ec);
      if (!ec) {
        port_ = p;
        break;
      }
      acceptor_.close(ec);
      udp_.close(ec);
      if (attempt > 50) throw std::runtime_error("no port for the test meeting point");
    }
    boost::asio::co_spawn(strand_, accept_hosts(shared_from_this()), boost::asio::detached);
    if (options_.echo) boost::asio::co_spawn(strand_, serve_echo(shared_from_this()), boost::asio::detached);
  }

  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  static boost::asio::awaitable<void> writer(tcp::socket& socket, quorblend::host::Receiver<std::string> queue) {
    for (;;) {
      auto [ec, item] = co_await queue.async_receive(kTuple);
      if (ec || !item) co_return;
      auto [wec, n] = co_await boost::asio::async_write(socket, boost::asio::buffer(*item), kTuple);
      if (wec) co_return;
    }
  }

  static boost::asio::awaitable<void> accept_hosts(std::shared_ptr<TestMeetingPoint> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(kTuple);
      if (ec) co_return;
      boost::system::error_code nodelay_ec;
      socket.set_option(tcp::no_delay(true), nodelay_ec);
      auto conn = std::make_shared<HostConn>(std::move(socket));
      auto [tx, rx] = quorblend::host::make_channel<std::string>();
      conn->out = std::move(tx);
      boost::asio::co_spawn(self->strand_, [conn, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
        co_await writer(conn->socket, std::move(rx));
      }, boost::asio::detached);
      boost::asio::co_spawn(self->strand_, read_host(self, conn), boost::asio::detached);
    }
  }

  static boost::asio::awaitable<void> read_host(std::shared_ptr<TestMeetingPoint> self, std::shared_ptr<HostConn> conn) {
    std::string pending;
    std::array<char, 16384> buf{};
    boost::asio::steady_timer pause(self->strand_);
    for (;;) {
      for (;;) {
        {
          std::lock_guard lock(self->mutex_);
          if (!self->stall_reading_) break;
        }
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(kTuple);
      }
      auto [ec, n] = co_await conn->socket.async_read_some(boost::asio::buffer(buf), kTuple);
      if (ec || n == 0) break;
      pending.append(buf.data(), n);
      for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        self->on_host_line(conn, line);
      }
    }
    if (self->host_ == conn) {
      std::lock_guard lock(self->mutex_);
      self->host_.reset();
    }
    conn->out = {};
    boost::system::error_code ignored;
    conn->socket.close(ignored);
  }

  void on_host_line(const std::shared_ptr<HostConn>& conn, const std::string& line) {
    json j = json::parse(line, nullptr, false);
    {
      std::lock_guard lock(mutex_);
      raw_.push_back(line);
      received_.push_back(j.is_discarded() ? json{{"unparsed", line}} : j);
    }
    if (!j.is_object()) return;
    const std::string t = j.value("t", "");
    if (t == "register") {
      std::shared_ptr<HostConn> older;
      {
        std::lock_guard lock(mutex_);
        ++registrations_;
        older = host_;
        host_ = conn;
      }
      conn->host_id = j.value("host", "");
      if (older && older != conn) {
        older->out.send(json{{"t", "replaced"}}.dump() + "\n");
        boost::system::error_code ec;
        older->socket.shutdown(tcp::socket::shutdown_receive, ec);
      }
      if (options_.refuse_with) {
        conn->out.send(json{{"t", "error"}, {"why", *options_.refuse_with}}.dump() + "\n");
      } else {
        boost::system::error_code ec;
        const auto peer = conn->socket.remote_endpoint(ec);
        const std::string pub = options_.public_address.empty() && !ec ? peer.address().to_string() : options_.public_address;
        conn->out.send(json{{"t", "registered"}, {"public", pub}}.dump() + "\n");
      }
    } else if (t == "data") {
      auto it = devices_.find(key_of(j));
      if (it != devices_.end()) it->second->out.send(unb64(j.value("b64", "")));
    } else if (t == "close") {
      auto it = devices_.find(key_of(j));
      if (it != devices_.end()) {
        it->second->out = {};  // the writer ends after what is queued, then the device sees the end
        devices_.erase(it);
      }
    }
  }

  static std::string key_of(const json& j) { return j.value("token", "") + "/" + std::to_string(j.value("ch", 0u)); }

  boost::asio::awaitable<void> serve_door(std::shared_ptr<tcp::acceptor> acceptor, std::string token,
                                          std::uint16_t host_port, std::string from) {
    auto self = shared_from_this();
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    acceptor->close(ec);
    if (ec) co_return;
    const std::uint32_t ch = next_ch_++;
    const std::string key = token + "/" + std::to_string(ch);
    socket.set_option(tcp::no_delay(true), ec);
    auto device = std::make_shared<Device>(std::move(socket));
    auto [tx, rx] = quorblend::host::make_channel<std::string>();
    device->out = std::move(tx);
    devices_[key] = device;
    boost::asio::co_spawn(strand_, [device, rx = std::move(rx)]() mutable -> boost::asio::awaitable<void> {
      co_await writer(device->socket, std::move(rx));
      boost::system::error_code ignored;
      device->socket.shutdown(tcp::socket::shutdown_send, ignored);
    }, boost::asio::detached);
    send({{"t", "open"}, {"token", token}, {"ch", ch}, {"port", host_port}, {"from", from}});
    std::array<char, 12000> buf{};
    for (;;) {
      auto [rec, n] = co_await device->socket.async_read_some(boost::asio::buffer(buf), kTuple);
      if (rec || n == 0) break;
      send({{"t", "data"}, {"token", token}, {"ch", ch}, {"b64", b64(std::string_view(buf.data(), n))}});
    }
    send({{"t", "close"}, {"token", token}, {"ch", ch}});
  }

  static boost::asio::awaitable<void> serve_echo(std::shared_ptr<TestMeetingPoint> self) {
    std::array<std::uint8_t, 64> buf{};
    for (;;) {
      udp::endpoint sender;
      auto [ec, n] = co_await self->udp_.async_receive_from(boost::asio::buffer(buf), sender, kTuple);
      if (ec == boost::asio::error::operation_aborted || !self->udp_.is_open()) co_return;
      if (ec || n != 16 || std::string_view(reinterpret_cast<const char*>(buf.data()), 8) != "QBECHO01") continue;
      {
        std::lock_guard lock(self->mutex_);
        ++self->echo_requests_;
      }
      const auto seen = self->options_.echo_address.value_or(sender.address());
      std::vector<std::uint8_t> reply(buf.begin(), buf.begin() + 16);
      if (seen.is_v4()) {
        reply.push_back(4);
        for (auto b : seen.to_v4().to_bytes()) reply.push_back(b);
      } else {
        reply.push_back(6);
        for (auto b : seen.to_v6().to_bytes()) reply.push_back(b);
      }
      reply.push_back(static_cast<std::uint8_t>(sender.port() >> 8));
      reply.push_back(static_cast<std::uint8_t>(sender.port() & 0xFF));
      co_await self->udp_.async_send_to(boost::asio::buffer(reply), sender, kTuple);
    }
  }

  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  udp::socket udp_;
  Options options_;
  std::uint16_t port_ = 0;
  std::uint32_t next_ch_ = 1;
  std::shared_ptr<HostConn> host_;
  std::map<std::string, std::shared_ptr<Device>> devices_;

  std::mutex mutex_;
  std::vector<json> received_;
  std::vector<std::string> raw_;
  int registrations_ = 0;
  int echo_requests_ = 0;
  bool stall_reading_ = false;
};

}  // namespace qbtest
