#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include "loopback_client.hpp"
#include "loopback_ui_server.hpp"
#include "zq/core/log.hpp"
#include "zq/bus/ui_bus.hpp"
#include "zq/ui/ui_query.hpp"
#include "zq/ui/ui_server.hpp"
#include "zq/bus/slots.hpp"
#include "qbtest/wait.hpp"

namespace quorblend::zq {
namespace {

using namespace std::chrono_literals;
using qbtest::body_of;
using qbtest::http_exchange;
using qbtest::get_request;
using qbtest::status_line;

constexpr std::string_view kToken = "00112233445566778899aabbccddeeff";

class UiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = std::make_shared<UiBus>(ctx_.io().get_executor(), true);
    auto served = qbtest::serve_ui_on_loopback(ctx_.io(), bus_, kToken);
    port_ = served.port;
    server_ = std::move(served.task);
  }
  void TearDown() override {
    server_.cancel();
    window_hook_slot().set(nullptr);
  }

  std::string with_token(std::string target) const {
    target += target.find('?') == std::string::npos ? "?" : "&";
    return target + "token=" + std::string(kToken);
  }

  qbtest::IoThreads ctx_{2};
  std::shared_ptr<UiBus> bus_;
  std::uint16_t port_ = 0;
  TaskHandle server_;
};

// Every route that changes or reveals something, each asked in every way a caller other than the page
// can ask: all of them are refused before their handler runs.
TEST_F(UiServerTest, refuses_callers_without_the_token_or_from_another_site) {
  const std::vector<std::string> routes = {
      "/__host/pin?code=1234",  "/__host/perms?id=a&watch=1", "/__host/forget?id=a", "/__host/trust?id=a&on=1",
      "/__host/decide?id=a&accept=1", "/__host/cancel", "/__host", "/__host/clients", "/__host/pending", "/stream",
  };
  const std::string port = std::to_string(port_);
  struct Case {
    const char* name;
    bool token;
    std::string token_text;
    std::string host_lines;
    std::string extra;
  };
  const std::vector<Case> cases = {
      {"no token", false, "", "Host: 127.0.0.1:" + port + "\r\n", ""},
      {"wrong token", true, "ffffffffffffffffffffffffffffffff", "Host: 127.0.0.1:" + port + "\r\n", ""},
      {"token cut short", true, std::string(kToken.substr(0, 31)), "Host: 127.0.0.1:" + port + "\r\n", ""},
      {"empty token", true, "", "Host: 127.0.0.1:" + port + "\r\n", ""},
      {"foreign origin", true, std::string(kToken), "Host: 127.0.0.1:" + port + "\r\n",
       "Origin: http://evil.example\r\n"},
      {"origin of another local port", true, std::string(kToken), "Host: 127.0.0.1:" + port + "\r\n",
       "Origin: http://127.0.0.1:1\r\n"},
      {"null origin", true, std::string(kToken), "Host: 127.0.0.1:" + port + "\r\n", "Origin: null\r\n"},
      {"foreign host (rebinding)", true, std::string(kToken), "Host: evil.example:" + port + "\r\n", ""},
      {"host without port", true, std::string(kToken), "Host: localhost\r\n", ""},
      {"host with another port", true, std::string(kToken), "Host: 127.0.0.1:80\r\n", ""},
      {"no host", true, std::string(kToken), "", ""},
      {"two hosts", true, std::string(kToken), "Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", ""},
  };
  for (const auto& route : routes) {
    for (const auto& c : cases) {
      std::string target = route;
      if (c.token) target += (route.find('?') == std::string::npos ? "?token=" : "&token=") + c.token_text;
      const std::string request = "GET " + target + " HTTP/1.1\r\n" + c.host_lines + c.extra + "Connection: close\r\n\r\n";
      const std::string reply = http_exchange(port_, request);
      EXPECT_EQ(status_line(reply), "HTTP/1.1 403 Forbidden") << route << " / " << c.name;
      EXPECT_EQ(reply.find("Access-Control-Allow-Origin"), std::string::npos) << route << " / " << c.name;
    }
  }
}

TEST_F(UiServerTest, answers_the_page_and_its_own_origins_and_names_the_origin_it_allows) {
  struct Case {
    std::string origin_line;
    std::string expected_acao;
  };
  const std::string port = std::to_string(port_);
  const std::vector<Case> cases = {
      {"", ""},
      {"Origin: http://127.0.0.1:" + port + "\r\n", "http://127.0.0.1:" + port},
      {"Origin: http://localhost:" + port + "\r\n", "http://localhost:" + port},
      {"Origin: http://kj.localhost\r\n", "http://kj.localhost"},
  };
  for (const auto& c : cases) {
    const std::string reply = http_exchange(port_, get_request(port_, with_token("/__host/clients"), c.origin_line));
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << c.origin_line;
    EXPECT_EQ(body_of(reply), "{\"clients\":[]}");
    EXPECT_EQ(reply.find("Access-Control-Allow-Origin: *"), std::string::npos);
    if (c.expected_acao.empty()) {
      EXPECT_EQ(reply.find("Access-Control-Allow-Origin"), std::string::npos);
    } else {
      EXPECT_NE(reply.find("Access-Control-Allow-Origin: " + c.expected_acao + "\r\nVary: Origin\r\n"),
                std::string::npos);
    }
  }
  // Host names are case-insensitive; the loopback name works as well as the address.
  const std::string upper = http_exchange(port_, "GET " + with_token("/__host") + " HTTP/1.1\r\nHost: LOCALHOST:" + port +
                                                "\r\n\r\n");
  EXPECT_EQ(status_line(upper), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(upper), "{\"on\":false}");
}

TEST_F(UiServerTest, the_page_needs_no_token_but_still_its_own_host) {
  const std::string page = http_exchange(port_, get_request(port_, "/"));
  EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  const std::string rebound = http_exchange(port_, "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(status_line(rebound), "HTTP/1.1 403 Forbidden");
}

TEST_F(UiServerTest, activation_shows_the_window_without_the_token_but_only_for_this_server) {
  std::atomic<int> calls{0};
  window_hook_slot().set(std::make_shared<const WindowHookSlot::Hook>([&] { calls++; }));
  const std::string reply = http_exchange(port_, activation_request(port_));
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(reply), "{\"ok\":true}");
  EXPECT_EQ(calls.load(), 1);

  EXPECT_EQ(status_line(http_exchange(port_, "GET /__activate HTTP/1.1\r\nHost: evil.example\r\n\r\n")),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_line(http_exchange(port_, get_request(port_, "/__activate", "Origin: http://evil.example\r\n"))),
            "HTTP/1.1 403 Forbidden");
  // With a query it is not the activation route: the page.
  EXPECT_NE(http_exchange(port_, get_request(port_, "/__activate?x=1")).find("text/html"), std::string::npos);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(UiServerTest, reads_the_whole_head_even_in_pieces_and_past_1024_bytes) {
  qbtest::LoopbackConnection c(port_);
  ASSERT_TRUE(c.connected());
  const std::string request =
      get_request(port_, with_token("/__host"), "X-Padding: " + std::string(3000, 'p') + "\r\n");
  ASSERT_TRUE(c.send(request.substr(0, 20)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.send(request.substr(20, 1500)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.send(request.substr(1520)));
  const std::string reply = c.read_to_end();
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(reply), "{\"on\":false}");
}

TEST_F(UiServerTest, refuses_a_head_over_64_kib_and_a_head_that_is_no_http) {
  const std::string huge = get_request(port_, with_token("/__host"), "X-Padding: " + std::string(70 * 1024, 'p') + "\r\n");
  EXPECT_EQ(status_line(http_exchange(port_, huge)), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(status_line(http_exchange(port_, "hola\r\n\r\n")), "HTTP/1.1 400 Bad Request");
}

TEST_F(UiServerTest, any_method_is_answered_like_get) {
  const std::string reply =
      http_exchange(port_, "POST " + with_token("/__host") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(reply), "{\"on\":false}");
}

// A browser asks OPTIONS before a cross-origin call; answering it must not be the call itself.
TEST_F(UiServerTest, a_preflight_is_answered_without_running_the_route) {
  std::atomic<int> calls{0};
  window_hook_slot().set(std::make_shared<const WindowHookSlot::Hook>([&] { calls++; }));
  const auto options = [&](std::string_view target, std::string_view origin) {
    return "OPTIONS " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nOrigin: " + std::string(origin) + "\r\nAccess-Control-Request-Method: GET\r\n\r\n";
  };
  const std::string reply = http_exchange(port_, options("/__activate", "http://kj.localhost"));
  EXPECT_EQ(status_line(reply), "HTTP/1.1 204 No Content");
  EXPECT_NE(reply.find("Access-Control-Allow-Origin: http://kj.localhost\r\n"), std::string::npos);
  EXPECT_EQ(body_of(reply), "");
  EXPECT_EQ(status_line(http_exchange(port_, options(with_token("/__host/cancel"), "http://kj.localhost"))),
            "HTTP/1.1 204 No Content");
  EXPECT_EQ(status_line(http_exchange(port_, options("/__activate", "http://evil.example"))),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(calls.load(), 0);
  // The real call still runs.
  EXPECT_EQ(status_line(http_exchange(port_, activation_request(port_))), "HTTP/1.1 200 OK");
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(UiServerTest, host_state_is_the_newest_host_body) {
  publish_host_event(*bus_, "{\"on\":true,\"x\":1}");
  EXPECT_EQ(body_of(http_exchange(port_, get_request(port_, with_token("/__host")))), "{\"on\":true,\"x\":1}");
}

std::size_t count_events(const std::string& s) {
  const auto head_end = s.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  std::size_t n = 0;
  for (std::size_t p = s.find("\n\n", head_end + 4); p != std::string::npos; p = s.find("\n\n", p + 2)) ++n;
  return n;
}

TEST_F(UiServerTest, event_stream_gives_kept_bodies_then_live_events_to_every_page) {
  publish_status_event(*bus_, "{\"text\":\"s\"}");
  publish_info_event(*bus_, "{\"addr\":\"1\"}");
  publish_host_event(*bus_, "{\"on\":false}");
  publish_host_event(*bus_, "{\"on\":true}");
  publish_pad_event(*bus_, "{\"lost\":1}");  // sent before any page: never seen

  const std::string request = get_request(port_, with_token("/stream"), "Origin: http://kj.localhost\r\n");
  qbtest::LoopbackConnection a(port_), b(port_);
  ASSERT_TRUE(a.send(request));
  ASSERT_TRUE(b.send(request));
  const std::string kept =
      "event: info\ndata: {\"addr\":\"1\"}\n\nevent: status\ndata: {\"text\":\"s\"}\n\n"
      "event: host\ndata: {\"on\":true}\n\n";
  for (auto* c : {&a, &b}) {
    const std::string got = c->read_until([](const std::string& s) { return count_events(s) >= 3; });
    EXPECT_EQ(status_line(got), "HTTP/1.1 200 OK");
    EXPECT_NE(got.find("Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                       "Access-Control-Allow-Origin: http://kj.localhost\r\nVary: Origin\r\n"
                       "Connection: keep-alive\r\n\r\n"),
              std::string::npos);
    EXPECT_EQ(body_of(got), kept);
  }
  // Both subscriptions exist once both pages got their kept bodies.
  ASSERT_TRUE(qbtest::wait_until([&] { return bus_->events.subscriber_count() >= 2; }));
  publish_pad_event(*bus_, "{\"mode\":\"x\"}");
  publish_host_event(*bus_, "{\"on\":true,\"n\":2}");
  for (auto* c : {&a, &b}) {
    const std::string got = c->read_until([](const std::string& s) { return count_events(s) >= 5; });
    EXPECT_EQ(body_of(got), kept + "event: pad\ndata: {\"mode\":\"x\"}\n\nevent: host\ndata: {\"on\":true,\"n\":2}\n\n");
  }
  // A page that connects now starts from the newest host body.
  qbtest::LoopbackConnection late(port_);
  ASSERT_TRUE(late.send(request));
  const std::string got = late.read_until([](const std::string& s) { return count_events(s) >= 3; });
  EXPECT_NE(body_of(got).find("event: host\ndata: {\"on\":true,\"n\":2}\n\n"), std::string::npos);
  EXPECT_EQ(body_of(got).find("pad"), std::string::npos);
}

// Idle callers cannot fill the file table: past the cap the oldest connection without a head goes, and
// a caller that asks something is still answered.
TEST(UiServerLimits, closes_the_oldest_idle_connections_past_the_cap) {
  qbtest::IoThreads ctx(2);
  auto bus = std::make_shared<UiBus>(ctx.io().get_executor(), true);
  boost::asio::ip::tcp::acceptor acceptor(ctx.io(), {boost::asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  UiServerOptions options;
  options.port = port;
  options.token = std::string(kToken);
  options.max_connections = 4;
  auto server = TaskHandle::spawn(ctx.io().get_executor(), serve_ui(bus, std::move(acceptor), std::move(options)));

  std::vector<std::unique_ptr<qbtest::LoopbackConnection>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<qbtest::LoopbackConnection>(port));
    ASSERT_TRUE(idle.back()->connected());
    // Each is accepted before the next, so "oldest" is well defined.
    ASSERT_TRUE(idle.back()->send("G"));
    std::this_thread::sleep_for(20ms);
  }
  const std::string reply = http_exchange(port, get_request(port, "/__host?token=" + std::string(kToken)));
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  // The six oldest were closed to keep four open; the newest are still waiting for their heads.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(idle[static_cast<std::size_t>(i)]->closed_by_server()) << i;
  server.cancel();
}

#ifndef _WIN32
// A full file table makes accept fail; the server logs it, waits and serves again once files free up.
// Runs in a child process of its own, whose file table it fills: the exit code says what went wrong.
[[noreturn]] void serve_after_a_full_file_table() {
  // A small table, so filling it is quick whatever limit the machine gives.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(10);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(11);
  qbtest::IoThreads ctx(2);
  auto bus = std::make_shared<UiBus>(ctx.io().get_executor(), true);
  boost::asio::ip::tcp::acceptor acceptor(ctx.io(), {boost::asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  UiServerOptions options;
  options.port = port;
  options.token = std::string(kToken);

  // The client's socket exists before the table is filled; its connection then waits in the backlog and
  // every accept fails for want of a descriptor. The server starts only once the table is full: a file
  // it opened for a moment while the table filled (its log file) would be free again afterwards and take
  // the connection, and the failures would then come with nothing waiting.
  boost::asio::io_context client_io;
  boost::asio::ip::tcp::socket client(client_io);
  client.open(boost::asio::ip::tcp::v4());
  // Every read is bounded: a server that stopped accepting never answers.
  const timeval read_limit{10, 0};
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  auto server = TaskHandle::spawn(ctx.io().get_executor(), serve_ui(bus, std::move(acceptor), std::move(options)));
  boost::system::error_code ec;
  client.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  if (ec) std::_Exit(2);
  std::this_thread::sleep_for(300ms);
  for (int fd : fillers) ::close(fd);
  const std::string request = get_request(port, "/__host?token=" + std::string(kToken));
  boost::asio::write(client, boost::asio::buffer(request), ec);
  if (ec) std::_Exit(3);
  std::string reply;
  std::array<char, 1024> buf;
  for (;;) {
    const std::size_t n = client.read_some(boost::asio::buffer(buf), ec);
    reply.append(buf.data(), n);
    if (ec) break;
  }
  if (status_line(reply) != "HTTP/1.1 200 OK") std::_Exit(4);
  bool failure_logged = false;
  bool recovery_logged = false;
  for (const auto& line : log_tail().lines()) {
    failure_logged |= line.find("interfaz: no se pudo aceptar una conexión") != std::string::npos;
    recovery_logged |= line.find("interfaz: se vuelve a aceptar conexiones tras ") != std::string::npos;
  }
  if (!failure_logged || !recovery_logged) {
    // The parent shows what the child wrote to stderr: the log as the child saw it.
    for (const auto& line : log_tail().lines()) std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::_Exit(failure_logged ? 6 : 5);
  }
  // Ends here, without tearing the server down: the child has nothing else to do.
  std::_Exit(0);
}

// The cap stays below the process's file limit by the reserve, so a flood cannot fill the file table
// (a limit of 200 gave 256 connections against 200 files).
TEST(UiServerLimits, the_connection_cap_leaves_the_reserve_of_the_file_limit) {
  struct Case {
    std::optional<std::size_t> file_limit;
    std::size_t cap;
  };
  const Case cases[] = {
      {std::nullopt, kUiMaxConnections},  // no limit (Windows sockets)
      {1u << 20, kUiMaxConnections},
      {kUiMaxConnections + kUiFileReserve, kUiMaxConnections},
      {200, 200 - kUiFileReserve},
      {kUiFileReserve + kUiMinConnections, kUiMinConnections},
      {kUiFileReserve, kUiMinConnections},  // a limit below the reserve: the floor
      {0, kUiMinConnections},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ui_connection_cap(c.file_limit), c.cap) << c.file_limit.value_or(0);
  }
}

TEST(UiServerLimitsDeathTest, goes_on_accepting_after_the_file_table_was_full) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks need descriptors of their own and fail in a full file table.
  GTEST_SKIP() << "needs a full file table, which the sanitizer runtime cannot work in";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(serve_after_a_full_file_table(), ::testing::ExitedWithCode(0), "");
}
#endif

TEST(UiRoutes, targets_reach_their_routes) {
  struct Case {
    std::string_view target;
    UiRoute route;
  };
  const Case cases[] = {
      {"/", UiRoute::Page},
      {"/stream", UiRoute::Stream},
      {"/stream?token=1", UiRoute::Stream},
      {"/streamx", UiRoute::Page},
      {"/__activate", UiRoute::Activate},
      {"/__activate?x", UiRoute::Page},
      {"/__host", UiRoute::HostState},
      {"/__host?token=1", UiRoute::HostState},
      {"/__hostx", UiRoute::Page},
      {"/__host/pin?code=1", UiRoute::HostPin},
      {"/__host/pinx", UiRoute::Page},
      {"/__host/clientsxyz", UiRoute::HostClients},
      {"/__host/perms?id=1", UiRoute::HostPerms},
      {"/__host/forget", UiRoute::HostForget},
      {"/__host/trust", UiRoute::HostTrust},
      {"/__host/pending", UiRoute::HostPending},
      {"/__host/decide", UiRoute::HostDecide},
      {"/__host/cancel", UiRoute::HostCancel},
  };
  for (const auto& c : cases) EXPECT_EQ(route_ui_target(c.target), c.route) << c.target;
}

TEST(UiQuery, readers_and_percent_decoding) {
  EXPECT_EQ(percent_decode("a+b%20c"), "a b c");
  EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(percent_decode("%e9"), "\xEF\xBF\xBD");  // a lone E9 is no UTF-8
  EXPECT_EQ(percent_decode("x%4"), "x%4");
  EXPECT_EQ(percent_decode("%zz%"), "%zz%");
  EXPECT_EQ(percent_decode("%+F"), std::string("\x0F"));
  EXPECT_EQ(query_of("/x?a=1&b=2"), "a=1&b=2");
  EXPECT_EQ(query_of("/x"), "");
  EXPECT_EQ(query_token("code=12-34&x", "code"), "1234");
  EXPECT_EQ(query_token("v=1.5", "v"), "15");
  EXPECT_EQ(query_token("vid=0x1", "vid"), "0x1");
  EXPECT_EQ(query_token("a=1", "code"), "");
  EXPECT_EQ(query_text("msg=a%0Ab%C2%85c", "msg"), "abc");
  EXPECT_EQ(query_piece_value("id=a&id=b", "id="), std::optional<std::string_view>("a"));
  EXPECT_TRUE(query_has_piece("x&on=1", "on=1"));
  EXPECT_FALSE(query_has_piece("on=true", "on=1"));
  EXPECT_EQ(parse_u32_decimal("+42"), 42u);
  EXPECT_EQ(parse_u32_decimal("4294967296"), std::nullopt);
  EXPECT_EQ(parse_u32_decimal("+"), std::nullopt);
}

}  // namespace
}  // namespace quorblend::zq
