// The streaming host brought up for real on loopback, with the UI server in front of it: what the
// owner's page and a GameStream client see of one host start.

#include <gtest/gtest.h>

#include "qbtest/free_ports.hpp"

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../ui_bridge/loopback_client.hpp"
#include "../ui_bridge/loopback_ui_server.hpp"
#include "platform/files.hpp"
#include "qbtest/app_data_sandbox.hpp"
#include "qbtest/temp_dir.hpp"
#include "zq/host_service.hpp"
#include "zq/log.hpp"
#include "zq/ui_server.hpp"

#ifndef _WIN32
#include "stream_host/sim/mdns_registrar.hpp"
#endif

namespace quorblend::zq {
namespace {

using namespace std::chrono_literals;
using qbtest::body_of;
using qbtest::get_request;
using qbtest::http_exchange;

constexpr std::string_view kToken = "feedfacefeedfacefeedfacefeedface";

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool logged(const std::string& text) {
  for (const auto& l : log_tail().lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

using qbtest::free_port;

class BringUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    host::sim::reset_mdns_registrar();
#endif
    bus_ = std::make_shared<UiBus>(ctx_.io().get_executor(), true);
    auto served = qbtest::serve_ui_on_loopback(ctx_.io(), bus_, kToken, pool_);
    ui_port_ = served.port;
    ui_server_ = std::move(served.task);

    const auto ports = qbtest::free_ports(6);
    ports_ = HostPorts{ports[0], ports[1], ports[2], ports[3], ports[4], ports[5]};
  }

  void TearDown() override {
    host_loop_.cancel();
    wait_until([&] { return host_loop_.finished(); });
    ui_server_.cancel();
  }

  HostStartOptions start_options() {
    HostStartOptions options;
    options.blocking = pool_;
    options.host_dir = host_dir_.path();
    options.ports = ports_;
    options.local_ip = boost::asio::ip::make_address("127.0.0.1");
    return options;
  }

  void run_host_loop() {
    HostServiceOptions options;
    options.blocking = pool_;
    auto start = start_options();
    auto bus = bus_;
    options.start = [bus, start]() { return start_host(bus, start); };
    host_loop_ = TaskHandle::spawn(ctx_.io().get_executor(), run_host(bus_, std::move(options)));
  }

  std::string ui_call(std::string target) {
    target += (target.find('?') == std::string::npos ? "?" : "&") + std::string("token=") + std::string(kToken);
    return body_of(http_exchange(ui_port_, get_request(ui_port_, target)));
  }

  std::string host_body() { return host_status_text(*bus_->host).value_or(""); }

  qbtest::IoThreads ctx_{2};
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>();
  qbtest::TempDir host_dir_;
  std::shared_ptr<UiBus> bus_;
  std::uint16_t ui_port_ = 0;
  HostPorts ports_;
  TaskHandle ui_server_;
  TaskHandle host_loop_;
};

TEST_F(BringUpTest, the_host_comes_up_listening_with_its_identity_and_goes_down_again) {
  run_host_loop();
  ASSERT_TRUE(wait_until([&] { return host_body().find("\"on\":true") != std::string::npos; }));
  const std::string address = "127.0.0.1:" + std::to_string(ports_.http);
  EXPECT_NE(host_body().find("\"address\":\"" + address + "\""), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return logged("host de streaming: escuchando en " + address); }));
  EXPECT_TRUE(logged("host de streaming: mi identidad es "));
  EXPECT_TRUE(std::filesystem::exists(host_dir_.path() / "host-key.sealed"));
  EXPECT_TRUE(std::filesystem::exists(host_dir_.path() / "host-cert.pem"));
  EXPECT_TRUE(std::filesystem::exists(host_dir_.path() / "host-id.txt"));

  // The control service answers on its plain port.
  const std::string serverinfo = http_exchange(
      ports_.http, "GET /serverinfo?uniqueid=0123456789ABCDEF HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(serverinfo.find("<root"), std::string::npos) << serverinfo;
#ifndef _WIN32
  // The simulated PC's software encoder passed the probe for H.264, HEVC and AV1, 8 and 10 bits.
  EXPECT_TRUE(logged("host de streaming: codificador Media Foundation: libx264 del PC simulado (por software) [mft-sw]"));
  EXPECT_TRUE(logged("host de streaming: el codificador produce 10 bits (HEVC Main 10)"));
  const std::size_t modes_at = serverinfo.find("<ServerCodecModeSupport>");
  ASSERT_NE(modes_at, std::string::npos) << serverinfo;
  const unsigned long modes = std::stoul(serverinfo.substr(modes_at + 24));
  EXPECT_EQ(modes & 0x10101, 0x10101u) << serverinfo;  // H.264, HEVC and AV1
#else
  // No hardware and no encoder transform under Wine: the probe says so and pairing goes on.
  EXPECT_TRUE(logged("host de streaming: NINGÚN codificador pasó la sonda"));
#endif
#ifndef _WIN32
  // The session runtime answers RTSP on its port.
  const std::string options = http_exchange(
      ports_.rtsp, "OPTIONS rtsp://127.0.0.1:" + std::to_string(ports_.rtsp) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 2s);
  EXPECT_TRUE(options.starts_with("RTSP/1.0 200")) << options;
#endif

  bus_->host->enabled = false;
  bus_->host->wake.signal();
  ASSERT_TRUE(wait_until([&] { return logged("host de streaming: parado"); }));
  // Nothing listens any more.
  qbtest::LoopbackConnection after(ports_.http, 500ms);
  EXPECT_FALSE(after.connected() && after.send("GET / HTTP/1.1\r\n\r\n") && !after.read_to_end().empty());
}

TEST_F(BringUpTest, a_taken_port_fails_the_start_and_leaves_nothing_running) {
  asio::io_context io;
  asio::ip::tcp::acceptor squatter(io, {asio::ip::address_v4::any(), ports_.https});
  run_host_loop();
  ASSERT_TRUE(wait_until([&] { return logged("host de streaming: no arranca: host.error.bind: "); }));
  ASSERT_TRUE(wait_until([&] { return !bus_->host->enabled.load(); }));
  EXPECT_FALSE(bus_->host->running_host.current());
  // The HTTP port that was bound first is free again.
  boost::system::error_code ec;
  asio::ip::tcp::acceptor again(io);
  again.open(asio::ip::tcp::v4(), ec);
  again.bind({asio::ip::address_v4::any(), ports_.http}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

#ifndef _WIN32

// Runs a command line with a time bound; gives its exit status and its output.
std::pair<int, std::string> run_command(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, {}};
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe)) output += buf;
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST_F(BringUpTest, an_independent_client_pairs_with_the_pin_given_through_the_page) {
  run_host_loop();
  ASSERT_TRUE(wait_until([&] { return host_body().find("\"on\":true") != std::string::npos; }));
  ASSERT_EQ(host::sim::mdns_announced().size(), 1u);

  // The page's event stream, open before the client knocks.
  qbtest::LoopbackConnection page(ui_port_, 60s);
  ASSERT_TRUE(page.send(get_request(ui_port_, "/stream?token=" + std::string(kToken))));

  qbtest::TempDir client_dir;
  const std::string command = "timeout 90 /usr/bin/python3 " + std::string(QB_PAIR_CLIENT) + " --host 127.0.0.1" +
                              " --http-port " + std::to_string(ports_.http) + " --https-port " +
                              std::to_string(ports_.https) + " --pin 4711 --uniqueid 0123456789ABCDEF --workdir " +
                              client_dir.path().string() + " 2>&1";
  auto client = std::async(std::launch::async, [command] { return run_command(command); });

  // The PIN request reaches the host's loop and the page.
  const std::string stream = page.read_until(
      [](const std::string& s) { return s.find("\"pairing\":{\"id\":\"0123456789ABCDEF\"") != std::string::npos; });
  ASSERT_NE(stream.find("event: host\ndata: {\"on\":true"), std::string::npos);
  ASSERT_NE(stream.find("\"pairing\":{\"id\":\"0123456789ABCDEF\",\"device\":\"roth\"}"), std::string::npos) << stream;

  // The owner types the PIN in the page.
  EXPECT_EQ(ui_call("/__host/pin?code=4711"), "{\"ok\":true}");

  ASSERT_EQ(client.wait_for(90s), std::future_status::ready);
  const auto [status, output] = client.get();
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("\"step\": \"https-pair\""), std::string::npos) << output;

  const std::string clients = ui_call("/__host/clients");
  EXPECT_NE(clients.find("{\"id\":\"0123456789ABCDEF\",\"name\":\"roth\""), std::string::npos) << clients;
  EXPECT_TRUE(wait_until([&] { return host_body().find("\"pairing\":null") != std::string::npos; }));
  EXPECT_TRUE(wait_until([&] { return host_body().find("\"clients\":1") != std::string::npos; }));
}

#endif

}  // namespace
}  // namespace quorblend::zq
