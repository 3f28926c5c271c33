#include <gtest/gtest.h>

#include <map>
#include <algorithm>

#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include "platform/log.hpp"

#include "core/hex.hpp"
#include "qbtest/wait.hpp"
#include "support/control_test_support.hpp"

namespace quorblend::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The host side of the tests: replies chosen by path, events and certificate checks recorded.
class FakeHost final : public ControlServiceHost {
 public:
  std::optional<PeerAddress> resolve_peer(std::optional<PeerAddress> remote) override {
    std::lock_guard lock(mutex_);
    if (remote && relay_to && remote->address().is_loopback()) return PeerAddress(*relay_to, remote->port());
    return remote;
  }
  bool is_paired_certificate(std::span<const std::uint8_t> der) override {
    std::lock_guard lock(mutex_);
    return paired.contains(encode_hex_upper(der));
  }
  asio::awaitable<NvReply> route(std::optional<std::vector<std::uint8_t>> certificate,
                                 const HttpRequest& request) override {
    if (request.path == "/xml401") co_return error_reply(401, kNotAuthorizedMessage);
    if (request.path == "/nf") co_return NvReply::NotFound{};
    if (request.path == "/huge") co_return element_text(ok_reply(), "path", std::string(8 << 20, 'h'));
    if (request.path == "/slow") {
      asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return element_text(ok_reply(), "path", request.path);
    }
    if (request.path == "/wait") {
      ++waits_started;
      asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) wait_cancelled = true;
      co_return ok_reply();
    }
    NvReply::Xml x = element_text(ok_reply(), "path", request.path);
    x = element_digit(std::move(x), "cert", certificate ? 1 : 0);
    x = element_text(std::move(x), "ip", request.client_ip ? request.client_ip->to_string() : "");
    co_return x;
  }
  void request_served(RequestServed event) override {
    std::lock_guard lock(mutex_);
    served.push_back(std::move(event));
  }
  void tls_handshake_failed(std::string error, std::optional<PeerAddress> peer) override {
    std::lock_guard lock(mutex_);
    tls_failures.emplace_back(std::move(error), peer);
  }
  bool waits_for_owner(const HttpRequest& request) override { return request.path == "/wait"; }
  void reply_not_delivered(const HttpRequest& request, std::uint16_t status) override {
    std::lock_guard lock(mutex_);
    undelivered.emplace_back(request.path, status);
  }
  std::vector<std::pair<std::string, std::uint16_t>> undelivered_replies() {
    std::lock_guard lock(mutex_);
    return undelivered;
  }

  bool check(std::span<const std::uint8_t> der) {
    ++checks;
    return is_paired_certificate(der);
  }
  std::vector<RequestServed> served_events() {
    std::lock_guard lock(mutex_);
    return served;
  }
  std::vector<std::pair<std::string, std::optional<PeerAddress>>> tls_events() {
    std::lock_guard lock(mutex_);
    return tls_failures;
  }
  void pair(const HostIdentity& id) {
    std::lock_guard lock(mutex_);
    paired.insert(encode_hex_upper(id.cert_der));
  }
  void unpair_all() {
    std::lock_guard lock(mutex_);
    paired.clear();
  }

  std::optional<asio::ip::address> relay_to;
  std::atomic<bool> wait_cancelled{false};
  std::atomic<int> waits_started{0};
  std::atomic<int> checks{0};

 private:
  std::mutex mutex_;
  std::set<std::string> paired;
  std::vector<RequestServed> served;
  std::vector<std::pair<std::string, std::optional<PeerAddress>>> tls_failures;
  std::vector<std::pair<std::string, std::uint16_t>> undelivered;
};

class ControlServiceTest : public ::testing::Test {
 protected:
  void start(ControlServiceLimits limits = {}, asio::ip::address at = asio::ip::address_v4::loopback()) {
    service_ = std::make_shared<ControlService>(host_, limits);
    auto plain = bind_control_listener(io_.io().get_executor(), at, 0);
    auto secure = bind_control_listener(io_.io().get_executor(), at, 0);
    ASSERT_TRUE(plain && secure);
    http_ = plain->local_endpoint();
    https_ = secure->local_endpoint();
    auto tls = build_tls_config(qbtest::test_identity(0), [h = host_.get()](auto der) { return h->check(der); });
    ASSERT_TRUE(tls) << tls.error();
    asio::co_spawn(io_.io(), accept_http(std::move(*plain), service_), asio::detached);
    asio::co_spawn(io_.io(), accept_https(std::move(*secure), service_, *tls), asio::detached);
  }

  // Events are posted before the reply is written, but the test reads them after the client saw
  // the close; a short wait covers a connection that posts nothing.
  void settle() { std::this_thread::sleep_for(50ms); }

  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::shared_ptr<ControlService> service_;
  qbtest::IoThreads io_;
  tcp::endpoint http_, https_;
};

std::string request(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

#ifndef _WIN32
int log_count(std::string_view line) {
  int n = 0;
  for (const auto& l : platform::log_tail().lines()) n += l.ends_with(line) ? 1 : 0;
  return n;
}

// The process out of file handles: accept fails while it lasts, is logged once, and the connection
// that waited in the backlog is served once handles are free again.
TEST_F(ControlServiceTest, accepting_pauses_while_the_process_has_no_handles_and_goes_on_after) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs file handles of its own (UBSan's vtable check tests memory through a
  // pipe): with the whole table taken it reports every virtual call as a bad object.
  GTEST_SKIP() << "needs a process whose runtime takes no file handles: not under the sanitizers";
#endif
  start();
  // Each listener's loop tries an accept as soon as it starts, and the system fails an accept for want
  // of a handle even with no connection waiting: a loop that starts while the table fills logs a
  // failure, and the log file it opens and closes then leaves one handle free for the connection below.
  // One connection served on each listener first: both loops then wait for the next one.
  qbtest::ClientOptions warm;
  warm.pieces = {request("/serverinfo")};
  ASSERT_TRUE(qbtest::exchange(http_, warm, false).bytes.starts_with("HTTP/1.1 200 OK"));
  qbtest::ClientOptions quitter;
  quitter.abort_handshake = true;
  qbtest::exchange(https_, quitter, true);
  (void)qbtest::wait_until([&] { return !host_->tls_events().empty() && service_->limiter().open_connections() == 0; });
  ASSERT_EQ(host_->tls_events().size(), 1u);
  asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());  // its handle is taken before the table fills
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  const int full_errno = errno;
  boost::system::error_code ec;
  client.connect(http_, ec);  // completes in the backlog; the server's accept then finds no handle
  const std::string line = "HTTP: no se pudo aceptar una conexión (Too many open files); se sigue escuchando";
  // Waits for the server's first failed accept (a loaded machine may take long to run it), then gives
  // its retries (one each 100 ms) a few rounds to log a second line if they would.
  (void)qbtest::wait_until([&] { return log_count(line) > 0; });
  std::this_thread::sleep_for(350ms);
  const int logged = log_count(line);
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(full_errno, EMFILE);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(logged, 1) << "one line for the whole run of failures";

  const std::string head = request("/serverinfo");
  asio::write(client, asio::buffer(head), ec);
  ASSERT_FALSE(ec);
  std::string reply;
  client.non_blocking(false);
  ::timeval limit{5, 0};
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::array<char, 4096> buf;
  for (;;) {
    const std::size_t n = client.read_some(asio::buffer(buf), ec);
    if (ec) break;
    reply.append(buf.data(), n);
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
}
#endif

TEST_F(ControlServiceTest, a_head_sent_byte_by_byte_is_answered) {
  start();
  qbtest::ClientOptions opt;
  for (char c : request("/serverinfo?uniqueid=abc")) opt.pieces.emplace_back(1, c);
  opt.pause = 1ms;
  const auto r = qbtest::exchange(http_, opt, false);
  ASSERT_FALSE(r.timed_out);
  EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n")) << r.bytes;
  EXPECT_NE(r.bytes.find("<path>/serverinfo</path><cert>0</cert><ip>127.0.0.1</ip>"), std::string::npos);
  settle();
  const auto events = host_->served_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].path, "/serverinfo");
  EXPECT_EQ(events[0].uniqueid, "abc");
  EXPECT_EQ(events[0].status, 200);
  EXPECT_FALSE(events[0].https || events[0].cert_presented || events[0].cert_paired);
  ASSERT_TRUE(events[0].peer);
  EXPECT_EQ(events[0].peer->address().to_string(), "127.0.0.1");
  const std::size_t body_start = r.bytes.find("\r\n\r\n") + 4;
  EXPECT_EQ(events[0].body_len, r.bytes.size() - body_start);
}

TEST_F(ControlServiceTest, head_size_limit) {
  start();
  // 32768 bytes before the blank line still make a head.
  std::string big = "GET /big HTTP/1.1\r\nX: ";
  big += std::string(kMaxHeadBytes - big.size(), 'a');
  ASSERT_EQ(big.size(), kMaxHeadBytes);
  qbtest::ClientOptions fits;
  fits.pieces = {big + "\r\n\r\n"};
  EXPECT_TRUE(qbtest::exchange(http_, fits, false).bytes.starts_with("HTTP/1.1 200 OK"));

  // 33 KiB without a blank line: closed without a reply.
  qbtest::ClientOptions over;
  over.pieces = {"GET /over HTTP/1.1\r\nX: " + std::string(33 * 1024, 'b')};
  const auto r = qbtest::exchange(http_, over, false);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.bytes.empty());
  settle();
  EXPECT_EQ(host_->served_events().size(), 1u);
}

TEST_F(ControlServiceTest, heads_that_give_no_request_get_no_reply_and_no_event) {
  start();
  const std::vector<qbtest::ClientOptions> cases = [] {
    std::vector<qbtest::ClientOptions> v(4);
    v[0].close_after_write = true;                                   // connects and closes
    v[1].pieces = {"GET /serverinfo HTTP/1.1\r\nHost"};             // incomplete head, then closes
    v[1].close_after_write = true;
    v[2].pieces = {"GET\r\n\r\n"};                                   // a single word
    v[3].pieces = {"\r\n\r\n"};
    return v;
  }();
  for (const auto& opt : cases) {
    const auto r = qbtest::exchange(http_, opt, false);
    EXPECT_TRUE(r.connected);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.bytes.empty()) << r.bytes;
  }
  settle();
  EXPECT_TRUE(host_->served_events().empty());
}

TEST_F(ControlServiceTest, one_request_per_connection) {
  start();
  qbtest::ClientOptions opt;
  opt.pieces = {"POST /first HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + request("/second")};
  const auto r = qbtest::exchange(http_, opt, false);
  EXPECT_NE(r.bytes.find("<path>/first</path>"), std::string::npos);
  EXPECT_EQ(r.bytes.find("/second"), std::string::npos);
  EXPECT_EQ(r.bytes.find("HTTP/1.1", 1), std::string::npos);
}

TEST_F(ControlServiceTest, reply_kinds_on_the_wire) {
  start();
  qbtest::ClientOptions xml401;
  xml401.pieces = {request("/xml401")};
  EXPECT_TRUE(qbtest::exchange(http_, xml401, false).bytes.starts_with("HTTP/1.1 200 OK\r\n"));
  qbtest::ClientOptions nf;
  nf.pieces = {request("/nf")};
  EXPECT_EQ(qbtest::exchange(http_, nf, false).bytes,
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
            "Not Found");
  settle();
  const auto events = host_->served_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].status, 401);
  EXPECT_EQ(events[1].status, 404);
  EXPECT_EQ(events[1].body_len, 9u);
}

TEST_F(ControlServiceTest, a_silent_client_is_closed_after_the_head_time_limit) {
  ControlServiceLimits limits;
  limits.head_timeout = 300ms;
  limits.handshake_timeout = 300ms;
  start(limits);
  qbtest::ClientOptions slow;
  slow.pieces = {"GET /slow HTTP/1.1\r\n"};
  const auto start_time = std::chrono::steady_clock::now();
  const auto r = qbtest::exchange(http_, slow, false);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.bytes.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, 3s);

  // A TLS client that never says hello.
  qbtest::ClientOptions mute;
  const auto t = qbtest::exchange(https_, mute, false);
  EXPECT_FALSE(t.timed_out);
  settle();
  const auto tls = host_->tls_events();
  ASSERT_EQ(tls.size(), 1u);
  EXPECT_EQ(tls[0].first, "tls handshake timeout");
  EXPECT_TRUE(host_->served_events().empty());
}

TEST_F(ControlServiceTest, connection_limits_per_peer_and_in_total) {
  ControlServiceLimits limits;
  limits.max_connections_per_peer = 2;
  limits.max_connections = 3;
  limits.head_timeout = 2s;
  start(limits);
  // Two silent connections from 127.0.0.1 hold its share; a third is closed at once.
  std::vector<tcp::socket> held;
  for (int i = 0; i < 2; ++i) {
    held.emplace_back(io_.io());
    held.back().connect(http_);
  }
  (void)qbtest::wait_until([&] { return service_->limiter().open_connections() >= 2; });
  ASSERT_EQ(service_->limiter().open_connections(), 2u);
  qbtest::ClientOptions opt;
  opt.pieces = {request("/x")};
  opt.limit = 1500ms;
  auto refused = qbtest::exchange(http_, opt, false);
  EXPECT_FALSE(refused.timed_out) << "closed at once, not after the head time limit";
  EXPECT_TRUE(refused.bytes.empty());
  // The same address seen through the relay as another peer is counted apart.
  host_->relay_to = asio::ip::make_address("203.0.113.9");
  auto relayed = qbtest::exchange(http_, opt, false);
  EXPECT_NE(relayed.bytes.find("<ip>203.0.113.9</ip>"), std::string::npos) << relayed.bytes;
  held.clear();
  host_->relay_to.reset();
  (void)qbtest::wait_until([&] { return service_->limiter().open_connections() == 0; });
  EXPECT_EQ(service_->limiter().open_connections(), 0u);
  EXPECT_TRUE(qbtest::exchange(http_, opt, false).bytes.starts_with("HTTP/1.1 200 OK"));
}

// A connection from the given loopback address (127.0.0.0/8 are all this machine's).
tcp::socket connect_from(asio::io_context& io, const std::string& from, const tcp::endpoint& to) {
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind({asio::ip::make_address(from), 0});
  boost::system::error_code ec;
  s.connect(to, ec);
  return s;
}

// One request from `from`, the reply read until the server closes, all within `limit`.
std::string ask_from(const std::string& from, const tcp::endpoint& to, const std::string& bytes,
                     std::chrono::milliseconds limit = 3s) {
  asio::io_context io;
  tcp::socket s = connect_from(io, from, to);
  std::string reply;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    std::array<char, 2048> buf{};
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      reply.append(buf.data(), n);
      if (ec) break;
    }
  }, asio::detached);
  io.run_for(limit);
  return reply;
}

// Hostile addresses that keep idle connections open fill every slot; once those have sent no head for
// a while, a new peer still gets its answer, over either listener.
TEST_F(ControlServiceTest, idle_connections_give_their_slot_to_a_new_peer) {
  struct Case {
    int addresses;
    bool on_https;
  };
  for (const Case c : {Case{4, false}, Case{25, true}}) {
    SCOPED_TRACE(c.addresses);
    ControlServiceLimits limits;
    limits.idle_give_up = 300ms;
    limits.head_timeout = 20s;
    limits.handshake_timeout = 20s;
    start(limits);
    asio::io_context client_io;
    std::vector<tcp::socket> held;
    // Round robin over the addresses until the total is reached (8 each at most).
    for (std::size_t i = 0; held.size() < limits.max_connections; ++i) {
      const std::string from = "127.0.0." + std::to_string(10 + i % static_cast<std::size_t>(c.addresses));
      held.push_back(connect_from(client_io, from, c.on_https ? https_ : http_));
    }
    (void)qbtest::wait_until([&] { return service_->limiter().open_connections() >= limits.max_connections; });
    ASSERT_EQ(service_->limiter().open_connections(), limits.max_connections);
    std::this_thread::sleep_for(400ms);
    const std::string reply = ask_from("127.0.0.99", http_, request("/x"));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    EXPECT_NE(reply.find("<ip>127.0.0.99</ip>"), std::string::npos);
    EXPECT_LE(service_->limiter().open_connections(), limits.max_connections);
  }
}

// Four addresses reopening their connections faster than the idle age hold every slot; a fifth address
// is served at once all the same: the address holding the most slots gives its oldest one up. The
// newcomer's own address, once it holds as many as any other, takes nobody's.
TEST_F(ControlServiceTest, the_address_holding_the_most_slots_gives_one_up_to_a_new_address) {
  ControlServiceLimits limits;
  limits.idle_give_up = 60s;  // never reached in this test
  limits.head_timeout = 60s;
  start(limits);
  asio::io_context client_io;
  std::vector<tcp::socket> held;
  std::map<std::string, std::vector<std::size_t>> by_address;
  for (std::size_t i = 0; held.size() < limits.max_connections; ++i) {
    const std::string from = "127.0.0." + std::to_string(10 + i % 4);
    by_address[from].push_back(held.size());
    held.push_back(connect_from(client_io, from, http_));
    // One at a time, so the service sees them in this order.
    (void)qbtest::wait_until([&] { return service_->limiter().open_connections() >= held.size(); });
  }
  ASSERT_EQ(service_->limiter().open_connections(), limits.max_connections);
  // Rotation: one address closes and reopens a connection; it is still at the total afterwards.
  held[by_address["127.0.0.13"].back()].close();
  (void)qbtest::wait_until([&] { return service_->limiter().open_connections() != limits.max_connections; });
  held[by_address["127.0.0.13"].back()] = connect_from(client_io, "127.0.0.13", http_);
  (void)qbtest::wait_until([&] { return service_->limiter().open_connections() >= limits.max_connections; });
  ASSERT_EQ(service_->limiter().open_connections(), limits.max_connections);

  // Three new addresses each open a connection and keep it; a fourth asks and is answered.
  std::vector<tcp::socket> newcomers;
  for (const char* fresh : {"127.0.0.97", "127.0.0.98", "127.0.0.99"}) {
    newcomers.push_back(connect_from(client_io, fresh, http_));
  }
  const std::string reply = ask_from("127.0.0.96", http_, request("/x"));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  EXPECT_NE(reply.find("<ip>127.0.0.96</ip>"), std::string::npos);
  // The slots given up were the oldest of each of the four addresses in turn (each at eight when its
  // turn came); every other connection is still open.
  // Each slot was given up before the newcomer was let in, so a connection not closed by now stays.
  const auto closed = [&](tcp::socket& socket, int polls) {
    socket.non_blocking(true);
    char byte = 0;
    boost::system::error_code ec;
    for (int w = 0; w < polls; ++w) {
      socket.read_some(asio::buffer(&byte, 1), ec);
      if (ec != asio::error::would_block) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(closed(held[i], 24000)) << i;  // 2 minutes: a hang guard
  for (std::size_t i = 4; i < held.size(); ++i) EXPECT_FALSE(closed(held[i], 1)) << i;
  for (tcp::socket& s : newcomers) EXPECT_FALSE(closed(s, 1)) << "a newcomer keeps its slot";
  (void)qbtest::wait_until([&] { return service_->limiter().open_connections() < limits.max_connections; });
  EXPECT_EQ(service_->limiter().open_connections(), limits.max_connections - 1) << "the last asker left";
}

// A connection whose request is being worked on (a pairing waiting for the owner) keeps its slot.
TEST_F(ControlServiceTest, a_connection_with_a_complete_head_keeps_its_slot) {
  ControlServiceLimits limits;
  limits.idle_give_up = 100ms;
  limits.max_connections = 2;
  start(limits);
  asio::io_context client_io;
  std::vector<tcp::socket> waiting;
  for (const char* from : {"127.0.0.20", "127.0.0.21"}) {
    waiting.push_back(connect_from(client_io, from, http_));
    asio::write(waiting.back(), asio::buffer(request("/wait")));
  }
  // Both heads are read and their routes run: from now on neither may give its slot up.
  (void)qbtest::wait_until([&] { return host_->waits_started.load() >= 2; });
  ASSERT_EQ(host_->waits_started.load(), 2);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ask_from("127.0.0.22", http_, request("/x"), 1s), "") << "refused: nobody is idle";
  EXPECT_FALSE(host_->wait_cancelled);
}

TEST_F(ControlServiceTest, a_client_that_resets_during_a_wait_cancels_it) {
  start();
  {
    asio::io_context client_io;
    tcp::socket s = connect_from(client_io, "127.0.0.1", http_);
    asio::write(s, asio::buffer(request("/wait")));
    std::this_thread::sleep_for(100ms);
    // The client gives up long before the route would answer, with a reset.
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  }
  (void)qbtest::wait_until([&] { return host_->wait_cancelled.load(); });
  EXPECT_TRUE(host_->wait_cancelled);
  settle();
  EXPECT_TRUE(host_->served_events().empty());
  (void)qbtest::wait_until([&] { return service_->limiter().open_connections() == 0; });
  EXPECT_EQ(service_->limiter().open_connections(), 0u);
}

// A wait for the owner ends as soon as its client ends its data: a stranger who asked and went away
// with a normal close must not hold the pairing slot for minutes.
TEST_F(ControlServiceTest, a_client_that_closes_during_a_wait_for_the_owner_cancels_it) {
  start();
  asio::io_context client_io;
  tcp::socket s = connect_from(client_io, "127.0.0.1", http_);
  asio::write(s, asio::buffer(request("/wait")));
  (void)qbtest::wait_until([&] { return host_->waits_started.load() >= 1; });
  ASSERT_EQ(host_->waits_started.load(), 1);
  s.shutdown(tcp::socket::shutdown_send);  // the FIN, no reset
  (void)qbtest::wait_until([&] { return host_->wait_cancelled.load(); });
  EXPECT_TRUE(host_->wait_cancelled);
  settle();
  EXPECT_TRUE(host_->served_events().empty());
  (void)qbtest::wait_until([&] { return service_->limiter().open_connections() == 0; });
  EXPECT_EQ(service_->limiter().open_connections(), 0u);
}

// A reply that cannot be written (the client reset while it went out) is reported, so the host can
// end what the request set up for a client that is gone.
TEST_F(ControlServiceTest, a_reply_the_client_never_takes_is_reported_as_not_delivered) {
  start();
  {
    asio::io_context client_io;
    tcp::socket s = connect_from(client_io, "127.0.0.1", http_);
    s.set_option(asio::socket_base::receive_buffer_size(4096));
    asio::write(s, asio::buffer(request("/huge")));
    // The reply is far larger than the socket buffers: it is still being written when the reset comes.
    (void)qbtest::wait_until([&] { return !host_->served_events().empty(); });
    ASSERT_EQ(host_->served_events().size(), 1u);
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  }
  (void)qbtest::wait_until([&] { return !host_->undelivered_replies().empty(); });
  EXPECT_EQ(host_->undelivered_replies(), (std::vector<std::pair<std::string, std::uint16_t>>{{"/huge", 200}}));
  // A reply that went out is not reported.
  qbtest::ClientOptions opt;
  opt.pieces = {request("/x")};
  EXPECT_TRUE(qbtest::exchange(http_, opt, false).bytes.starts_with("HTTP/1.1 200 OK"));
  settle();
  EXPECT_EQ(host_->undelivered_replies().size(), 1u);
}

// A client may shut its sending side once the request is out: it still reads the reply.
TEST_F(ControlServiceTest, a_client_that_half_closes_still_gets_its_reply) {
  start();
  qbtest::ClientOptions opt;
  opt.pieces = {request("/slow")};
  opt.close_after_write = true;
  const auto r = qbtest::exchange(http_, opt, false);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 200 OK")) << r.bytes;
  EXPECT_NE(r.bytes.find("<path>/slow</path>"), std::string::npos);
}

TEST_F(ControlServiceTest, tls_admits_only_paired_certificates) {
  start();
  const HostIdentity& paired = qbtest::test_identity(1);
  const HostIdentity& stranger = qbtest::test_identity(2);
  host_->pair(paired);
  // The server may fail the handshake (and send its alert) before its connection's task records the
  // failure, and the listener serves connections on several threads: the next client comes only once
  // the failures so far are recorded, so that the record keeps the clients' order.
  const auto wait_tls_events = [&](std::size_t n) {
    (void)qbtest::wait_until([&] { return host_->tls_events().size() >= n; });
    return host_->tls_events().size();
  };

  qbtest::ClientOptions good;
  good.certificate = &paired;
  good.pieces = {request("/applist")};
  const auto ok = qbtest::exchange(https_, good, true);
  ASSERT_TRUE(ok.handshake_ok);
  EXPECT_FALSE(ok.timed_out);
  EXPECT_NE(ok.bytes.find("<path>/applist</path><cert>1</cert>"), std::string::npos) << ok.bytes;
  EXPECT_EQ(host_->checks, 1);

  qbtest::ClientOptions bad = good;
  bad.certificate = &stranger;
  const auto refused = qbtest::exchange(https_, bad, true);
  EXPECT_FALSE(refused.handshake_ok);
  EXPECT_TRUE(refused.bytes.empty());
  EXPECT_EQ(host_->checks, 2) << "one check per handshake";
  ASSERT_EQ(wait_tls_events(1), 1u);

  qbtest::ClientOptions none = good;
  none.certificate = nullptr;
  const auto anonymous = qbtest::exchange(https_, none, true);
  EXPECT_FALSE(anonymous.handshake_ok);
  EXPECT_EQ(host_->checks, 2) << "no certificate: the check is not asked";

  ASSERT_EQ(wait_tls_events(2), 2u);
  qbtest::ClientOptions quitter;
  quitter.abort_handshake = true;
  qbtest::exchange(https_, quitter, true);

  ASSERT_EQ(wait_tls_events(3), 3u);
  settle();
  // The three refused handshakes end on their own connections, so their events can arrive in any order.
  const auto tls = host_->tls_events();
  ASSERT_EQ(tls.size(), 3u);
  const auto eof = std::find_if(tls.begin(), tls.end(), [](const auto& e) { return e.first == "tls handshake eof"; });
  ASSERT_NE(eof, tls.end());
  EXPECT_EQ(std::count_if(tls.begin(), tls.end(), [](const auto& e) { return e.first == "tls handshake eof"; }), 1);
  ASSERT_TRUE(eof->second);
  EXPECT_EQ(eof->second->address().to_string(), "127.0.0.1");
  const auto served = host_->served_events();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_TRUE(served[0].https && served[0].cert_presented && served[0].cert_paired);
}

TEST_F(ControlServiceTest, a_certificate_unpaired_after_the_handshake_reaches_the_router_as_none) {
  start();
  const HostIdentity& paired = qbtest::test_identity(1);
  host_->pair(paired);
  // The check admits the handshake, then the store forgets the client before the request is read.
  auto tls = build_tls_config(qbtest::test_identity(0), [h = host_.get()](auto der) {
    const bool ok = h->check(der);
    h->unpair_all();
    return ok;
  });
  ASSERT_TRUE(tls);
  auto listener = bind_control_listener(io_.io().get_executor(), asio::ip::address_v4::loopback(), 0);
  ASSERT_TRUE(listener);
  const auto at = listener->local_endpoint();
  asio::co_spawn(io_.io(), accept_https(std::move(*listener), service_, *tls), asio::detached);
  qbtest::ClientOptions opt;
  opt.certificate = &paired;
  opt.pieces = {request("/launch")};
  const auto r = qbtest::exchange(at, opt, true);
  EXPECT_NE(r.bytes.find("<cert>0</cert>"), std::string::npos) << r.bytes;
  settle();
  const auto served = host_->served_events();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_TRUE(served[0].https && served[0].cert_presented);
  EXPECT_FALSE(served[0].cert_paired);
}

TEST_F(ControlServiceTest, ipv6_listeners_serve_loopback) {
  auto v6 = bind_ipv6_control_listeners(io_.io().get_executor(), 0, 0);
  if (!v6) GTEST_SKIP() << "no IPv6 on this machine: " << v6.error();
  start({}, asio::ip::address_v6::loopback());
  qbtest::ClientOptions opt;
  opt.pieces = {request("/serverinfo")};
  const auto r = qbtest::exchange(http_, opt, false);
  EXPECT_NE(r.bytes.find("<ip>::1</ip>"), std::string::npos) << r.bytes;
  const HostIdentity& paired = qbtest::test_identity(1);
  host_->pair(paired);
  opt.certificate = &paired;
  EXPECT_NE(qbtest::exchange(https_, opt, true).bytes.find("<cert>1</cert>"), std::string::npos);
}

TEST_F(ControlServiceTest, a_port_in_use_is_a_bind_error) {
  auto first = bind_control_listener(io_.io().get_executor(), asio::ip::address_v4::loopback(), 0);
  ASSERT_TRUE(first);
  auto second = bind_control_listener(io_.io().get_executor(), asio::ip::address_v4::loopback(),
                                      first->local_endpoint().port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().key, "host.error.bind");
  EXPECT_FALSE(second.error().detail.empty());
}

}  // namespace
}  // namespace quorblend::host
