// The streaming host brought up for real on loopback, with the UI server in front of it: what the
// owner's page and a GameStream client see of one host start.

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#endif

#include "qbtest/free_ports.hpp"
#include "qbtest/wait.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../ui/tests/loopback_client.hpp"
#include "../../ui/tests/loopback_ui_server.hpp"
#include "platform/files.hpp"
#include "qbtest/app_data_sandbox.hpp"
#include "qbtest/temp_dir.hpp"
#include "platform/environment.hpp"
#include "core/hex.hpp"
#include "support/control_test_support.hpp"
#include "support/test_meeting_point.hpp"
#include "zq/core/config.hpp"
#include "zq/host_service/host_service.hpp"
#include "zq/core/log.hpp"
#include "zq/ui/ui_server.hpp"

#ifndef _WIN32
#include "stream_host/signalling/sim/mdns_registrar.hpp"
#include "stream_host/pc/sim/nvidia_drs.hpp"
#endif

namespace quorblend::zq {
namespace {

using namespace std::chrono_literals;
using qbtest::body_of;
using qbtest::get_request;
using qbtest::http_exchange;

constexpr std::string_view kToken = "feedfacefeedfacefeedfacefeedface";

// Waits for what a step needs (the host starts after its encoder probe, which on a loaded machine takes
// many seconds).
using qbtest::wait_until;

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
    options.routes = routes_;
    return options;
  }

  void run_host_loop() {
    HostServiceOptions options;
    options.blocking = pool_;
    auto start = start_options();
    auto bus = bus_;
    options.start = [bus, start]() { return start_host(bus, start); };
    options.bind_retry_wait = 200ms;
    host_loop_ = TaskHandle::spawn(ctx_.io().get_executor(), run_host(bus_, std::move(options)));
  }

  std::string ui_call(std::string target) {
    // Appended piece by piece: GCC 12 at -O3 sees a bogus overlap in a literal put in front of a string.
    target += target.find('?') == std::string::npos ? '?' : '&';
    target += "token=";
    target += kToken;
    return body_of(http_exchange(ui_port_, get_request(ui_port_, target)));
  }

  std::string host_body() { return host_status_text(*bus_->host).value_or(""); }

  qbtest::IoThreads ctx_{2};
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>();
  qbtest::TempDir host_dir_;
  std::shared_ptr<UiBus> bus_;
  std::uint16_t ui_port_ = 0;
  HostPorts ports_;
  host::NvhttpOptions routes_;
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
  // The session runtime answers RTSP on its port. It binds its listener on its own task after the host
  // shows itself on, so a loaded machine may take a moment before it listens.
  std::string options;
  EXPECT_TRUE(wait_until([&] {
    options = http_exchange(
        ports_.rtsp, "OPTIONS rtsp://127.0.0.1:" + std::to_string(ports_.rtsp) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 2s);
    return options.starts_with("RTSP/1.0 200");
  })) << options;

  bus_->host->enabled = false;
  bus_->host->wake.signal();
  ASSERT_TRUE(wait_until([&] { return logged("host de streaming: parado"); }));
  // Nothing listens any more.
  qbtest::LoopbackConnection after(ports_.http, 500ms);
  EXPECT_FALSE(after.connected() && after.send("GET / HTTP/1.1\r\n\r\n") && !after.read_to_end().empty());
}

#ifndef _WIN32
// The simulated PC with an NVIDIA driver: the bring-up applies the driver profile on its own thread.
TEST_F(BringUpTest, the_bring_up_applies_the_nvidia_profile) {
  host::sim::reset_fake_drs(true);
  run_host_loop();
  EXPECT_TRUE(wait_until([&] {
    return logged("NVIDIA, máximo rendimiento: perfil «Quorblend» creado (zq_host_bring_up_tests, preferir el máximo "
                  "rendimiento)");
  }));
  ASSERT_EQ(host::sim::fake_drs().profiles.size(), 1u);
  EXPECT_EQ(host::sim::fake_drs().profiles[0].programs, std::vector<std::string>{"zq_host_bring_up_tests"});
  host::sim::reset_fake_drs(false);
}
#endif

// A control port another program holds: the start fails and leaves nothing running, the page shows the
// error with the port, the host stays on and binds once the port is free.
TEST_F(BringUpTest, a_taken_port_fails_the_start_and_leaves_nothing_running) {
  asio::io_context io;
  auto squatter = std::make_unique<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint{asio::ip::address_v4::any(), ports_.https});
  run_host_loop();
  ASSERT_TRUE(wait_until([&] { return logged("host de streaming: no arranca: host.error.bind: "); }));
  EXPECT_FALSE(bus_->host->running_host.current());
  const std::string port_text = "puerto TCP " + std::to_string(ports_.https);
  EXPECT_TRUE(wait_until([&] {
    return host_body().find("\"error\":{\"key\":\"host.error.bind\",\"detail\":\"" + port_text) != std::string::npos;
  })) << host_body();
  EXPECT_TRUE(bus_->host->enabled.load());
#ifndef _WIN32
  EXPECT_TRUE(host::sim::mdns_announced().empty()) << "nothing is announced while the host cannot serve";
#endif
  // The HTTP port that was bound first is free again (the failed start may log before it has closed it).
  boost::system::error_code ec;
  EXPECT_TRUE(wait_until([&] {
    asio::ip::tcp::acceptor again(io);
    again.open(asio::ip::tcp::v4(), ec);
    if (!ec) again.bind({asio::ip::address_v4::any(), ports_.http}, ec);
    return !ec;
  })) << ec.message();
  // The other program lets the port go: the host comes up on its own.
  squatter.reset();
  ASSERT_TRUE(wait_until([&] { return host_body().find("\"on\":true") != std::string::npos; })) << host_body();
  EXPECT_NE(host_body().find("\"error\":null"), std::string::npos);
}

// The real start, held after it has brought the host up until the test lets it return. The hold is
// a wait that a cancellation ends with an exception, as any of the start's own waits would; the start
// hands out the executor it runs on, so the test can tell when a cancellation has been delivered there.
using GoChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
struct HeldStart {
  std::mutex mutex;
  std::optional<asio::any_io_executor> executor;
  GoChannel go;
  explicit HeldStart(asio::any_io_executor ex) : go(std::move(ex), 1) {}
};

asio::awaitable<HostStartResult> held_start(std::shared_ptr<UiBus> bus, HostStartOptions start,
                                            std::shared_ptr<HeldStart> held) {
  HostStartResult result = co_await start_host(std::move(bus), std::move(start));
  const auto executor = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(held->mutex);
    held->executor = executor;
  }
  co_await held->go.async_receive(asio::use_awaitable);
  co_return result;
}

// The loop dropped (the program quitting) while a start is under way: the start runs to its end and
// the loop stops what it made, so no listener is left behind with nothing to stop it.
TEST_F(BringUpTest, a_loop_dropped_during_a_start_stops_what_the_start_made) {
  auto held = std::make_shared<HeldStart>(ctx_.io().get_executor());
  HostServiceOptions options;
  options.blocking = pool_;
  options.start = [bus = bus_, start = start_options(), held]() { return held_start(bus, start, held); };
  host_loop_ = TaskHandle::spawn(ctx_.io().get_executor(), run_host(bus_, std::move(options)));
  std::optional<asio::any_io_executor> start_executor;
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(held->mutex);
    start_executor = held->executor;
    return start_executor.has_value();
  }));
  host_loop_.cancel();
  // The cancellation is emitted on the loop's strand, where the start runs too: a marker posted there
  // after it runs once the cancellation has been delivered.
  auto delivered = std::make_shared<std::atomic<bool>>(false);
  asio::post(*start_executor, [delivered] { delivered->store(true); });
  ASSERT_TRUE(wait_until([&] { return delivered->load(); }));
  held->go.try_send(boost::system::error_code{});
  ASSERT_TRUE(wait_until([&] { return host_loop_.finished(); }));
  EXPECT_TRUE(logged("host de streaming: parado"));
  asio::io_context io;
  boost::system::error_code ec;
  EXPECT_TRUE(wait_until([&] {
    asio::ip::tcp::acceptor again(io);
    again.open(asio::ip::tcp::v4(), ec);
    if (!ec) again.bind({asio::ip::address_v4::any(), ports_.http}, ec);
    return !ec;
  })) << "the start's HTTP listener still holds its port: " << ec.message();
}

// A stream port another program holds: the host that cannot serve sessions stops and withdraws its
// announcement, the page names the port, and the host comes back once the port is free.
TEST_F(BringUpTest, a_taken_stream_port_shows_on_the_page_withdraws_the_announcement_and_comes_back) {
  asio::io_context io;
  auto squatter = std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::endpoint{asio::ip::address_v4::any(), ports_.video});
  run_host_loop();
  const std::string port_text = "puerto UDP " + std::to_string(ports_.video);
  ASSERT_TRUE(wait_until([&] {
    const std::string body = host_body();
    return body.find(port_text) != std::string::npos && body.find("\"on\":false") != std::string::npos;
  })) << host_body();
  EXPECT_NE(host_body().find("\"key\":\"host.error.bind\""), std::string::npos) << host_body();
  EXPECT_TRUE(bus_->host->enabled.load());
#ifndef _WIN32
  EXPECT_TRUE(host::sim::mdns_announced().empty()) << "nothing is announced while the host cannot serve";
  EXPECT_EQ(host::sim::mdns_calls_started(), 0u) << "not even while the runtime waited for the port";
#endif
  squatter.reset();
  ASSERT_TRUE(wait_until([&] { return host_body().find("\"on\":true") != std::string::npos; })) << host_body();
  // This time the session runtime holds its ports: RTSP answers.
  std::string options;
  EXPECT_TRUE(wait_until([&] {
    options = http_exchange(
        ports_.rtsp, "OPTIONS rtsp://127.0.0.1:" + std::to_string(ports_.rtsp) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 2s);
    return options.starts_with("RTSP/1.0 200");
  })) << options;
#ifndef _WIN32
  EXPECT_FALSE(host::sim::mdns_announced().empty());
#endif
}

#ifndef _WIN32
// While the session runtime waits for a stream port another program holds (about 3 s before it gives
// up), the host is not announced: a client that found it then could not stream.
TEST_F(BringUpTest, a_host_with_a_taken_stream_port_is_never_announced) {
  struct Case {
    const char* name;
    bool tcp;
    std::uint16_t HostPorts::*port;
  };
  for (const Case c : {Case{"RTSP", true, &HostPorts::rtsp}, Case{"audio", false, &HostPorts::audio}}) {
    SCOPED_TRACE(c.name);
    host::sim::reset_mdns_registrar();
    asio::io_context io;
    const std::uint16_t taken = ports_.*c.port;
    std::optional<asio::ip::tcp::acceptor> tcp;
    std::optional<asio::ip::udp::socket> udp;
    if (c.tcp) {
      tcp.emplace(io, asio::ip::tcp::endpoint{asio::ip::address_v4::any(), taken});
    } else {
      udp.emplace(io, asio::ip::udp::endpoint{asio::ip::address_v4::any(), taken});
    }
    run_host_loop();
    const std::string port_text = std::string(c.tcp ? "puerto TCP " : "puerto UDP ") + std::to_string(taken);
    ASSERT_TRUE(wait_until([&] {
      const std::string body = host_body();
      return body.find(port_text) != std::string::npos && body.find("\"on\":false") != std::string::npos;
    })) << host_body();
    EXPECT_EQ(host::sim::mdns_calls_started(), 0u);
    EXPECT_TRUE(host::sim::mdns_announced().empty());
    host_loop_.cancel();
    ASSERT_TRUE(wait_until([&] { return host_loop_.finished(); }));
  }
}
#endif

// Points the host at a meeting point for one test and puts the old value back after.
class RendezvousEnv {
 public:
  explicit RendezvousEnv(const std::string& value) : old_(platform::env_var_exact("QUORBLEND_RENDEZVOUS")) {
    platform::set_env_var("QUORBLEND_RENDEZVOUS", value);
  }
  ~RendezvousEnv() {
    platform::set_env_var("QUORBLEND_RENDEZVOUS",
                          old_ ? std::optional<std::string_view>(*old_) : std::optional<std::string_view>());
  }

 private:
  std::optional<std::string> old_;
};

void write_rendezvous_setting(const std::string& value) {
  UserConfig user = load_user_config();
  user.host_rendezvous = value;
  ASSERT_TRUE(write_user_config(user).has_value());
}

TEST_F(BringUpTest, the_meeting_point_task_registers_and_relays_to_the_control_service) {
  qbtest::IoThreads mp_io{1};
  auto mp = qbtest::TestMeetingPoint::start(mp_io.io(), {});
  RendezvousEnv env(mp->endpoint_text());
  write_rendezvous_setting("quorblend");
  run_host_loop();
  EXPECT_TRUE(wait_until([&] {
    return logged("fuera de casa: encendido; el PC se asoma a " + mp->endpoint_text() +
                  " para que el móvil pueda entrar sin abrir puertos");
  }));
  ASSERT_TRUE(wait_until([&] { return mp->registrations() == 1; }));
  EXPECT_TRUE(wait_until([&] { return logged("fuera de casa: listo; desde la calle este PC se ve como 81.2.3.4"); }));
  const auto registers = mp->received_of("register");
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers[0]["local"], "127.0.0.1");
  EXPECT_EQ(registers[0]["ports"]["https"], ports_.https);

  // A device outside reaches serverinfo through the relay, and sees the public address learned there.
  const std::uint16_t door = mp->open_door("call", ports_.http, "81.2.3.9");
  const std::string reply = http_exchange(door, "GET /serverinfo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
  EXPECT_NE(reply.find("<root"), std::string::npos) << reply;
  EXPECT_TRUE(wait_until([&] { return logged("81.2.3.9") && logged("de fuera"); }));

  // Stopping the host ends the task and its connection.
  bus_->host->enabled = false;
  bus_->host->wake.signal();
  ASSERT_TRUE(wait_until([&] { return logged("host de streaming: parado"); }));
  EXPECT_TRUE(wait_until([&] { return !mp->host_connected(); }));
  mp->stop();
}

// The name in a knock is whatever the meeting point sends; a line break or an escape in it must not
// give it a log line of its own.
TEST_F(BringUpTest, a_knock_name_cannot_forge_a_log_line) {
  qbtest::IoThreads mp_io{1};
  auto mp = qbtest::TestMeetingPoint::start(mp_io.io(), {});
  RendezvousEnv env(mp->endpoint_text());
  write_rendezvous_setting("quorblend");
  run_host_loop();
  ASSERT_TRUE(wait_until([&] { return mp->registrations() == 1; }));
  mp->knock("forja-1", "Ana\n00:00:00.000Z host de streaming: emparejado «Intruso»\x1b[31m\r");
  ASSERT_TRUE(wait_until([&] { return logged("fuera de casa: llama «Ana"); }));
  for (const std::string& line : log_tail().lines()) {
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
    // The forged text stays inside the knock's own line.
    if (line.find("emparejado «Intruso»") != std::string::npos) {
      EXPECT_NE(line.find("llama «Ana00:00:00.000Z"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(logged("fuera de casa: llama «Ana00:00:00.000Z host de streaming: emparejado «Intruso»[31m» con 0"));
  // The line and paragraph separators break a line in a log viewer as LF does.
  mp->knock("forja-2", "Eva\xE2\x80\xA8" "00:00:00.000Z host de streaming: emparejado «Otro»\xE2\x80\xA9");
  ASSERT_TRUE(wait_until([&] { return logged("fuera de casa: llama «Eva"); }));
  for (const std::string& line : log_tail().lines()) {
    EXPECT_EQ(line.find("\xE2\x80\xA8"), std::string::npos) << line;
    EXPECT_EQ(line.find("\xE2\x80\xA9"), std::string::npos) << line;
  }
  EXPECT_TRUE(logged("fuera de casa: llama «Eva00:00:00.000Z host de streaming: emparejado «Otro»» con 0"));
  // The host goes first, so the meeting point's side of its connection ends before the meeting point.
  bus_->host->enabled = false;
  bus_->host->wake.signal();
  EXPECT_TRUE(wait_until([&] { return !mp->host_connected(); }));
  mp->stop();
}

TEST_F(BringUpTest, with_the_meeting_point_off_the_public_address_thread_asks_the_echo) {
  qbtest::IoThreads mp_io{1};
  qbtest::TestMeetingPoint::Options options;
  options.echo_address = boost::asio::ip::make_address("81.2.3.6");
  auto mp = qbtest::TestMeetingPoint::start(mp_io.io(), options);
  RendezvousEnv env(mp->endpoint_text());
  write_rendezvous_setting("off");
  log_tail().slot().lock()->clear();
  run_host_loop();
  EXPECT_TRUE(wait_until([&] {
    return logged("red: la dirección pública de esta casa es 81.2.3.6 (los móviles emparejados la reciben solos para "
                  "poder entrar desde fuera)");
  }));
  EXPECT_FALSE(logged("fuera de casa: encendido"));
  EXPECT_EQ(mp->registrations(), 0);
  EXPECT_GE(mp->echo_requests(), 1);
  write_rendezvous_setting("quorblend");
  mp->stop();
}

// What the process holds: its threads, its handles (Windows: GetProcessHandleCount; elsewhere its open
// descriptors) and its resident memory in KiB (Linux only; 0 on Windows).
struct ProcessHoldings {
  std::uint64_t threads = 0, handles = 0, rss_kib = 0;
};

#if defined(_WIN32)
ProcessHoldings process_holdings() {
  ProcessHoldings held;
  // The threads of this process in a snapshot of the system's.
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++held.threads;
    }
    ::CloseHandle(snapshot);
  }
  DWORD handles = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &handles)) held.handles = handles;
  return held;
}

// Wine answers GetProcessHandleCount with 0 handles (it keeps no count); there the threads are the bound.
bool handle_count_known() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr;
}
#else
// One figure of /proc/self/status ("Threads", "VmRSS" in KiB).
std::uint64_t process_status(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

ProcessHoldings process_holdings() {
  ProcessHoldings held{process_status("Threads"), 0, process_status("VmRSS")};
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++held.handles;
  }
  return held;
}

bool handle_count_known() { return true; }
#endif

// Every accepted host_ setting restarts the host through the page's settings route; each restart ends
// what the old host started, so after 50 of them the process holds the threads, the handles and about
// the memory it held after the first few.
TEST_F(BringUpTest, fifty_restarts_through_the_settings_leave_threads_and_memory_where_they_were) {
  run_host_loop();
  std::shared_ptr<RunningHost> previous;
  auto restart = [&](int n) {
    std::string route = "/config/set?key=host_max_mbps&value=";
    route += std::to_string(10 + n);
    const std::string reply = ui_call(route);
    EXPECT_TRUE(reply.starts_with("{\"ok\":true")) << reply;
    const bool restarted = wait_until(
        [&] {
          auto now = bus_->host->running_host.current();
          return now && now != previous;
        });
    previous = bus_->host->running_host.current();
    return restarted;
  };
  ASSERT_TRUE(wait_until([&] { return (previous = bus_->host->running_host.current()) != nullptr; }));
  // A few restarts first: thread pools and allocator arenas reach their working size.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(restart(i));
  const ProcessHoldings before = process_holdings();
  ASSERT_GT(before.threads, 0u);
  const bool count_handles = handle_count_known();
  if (count_handles) {
    ASSERT_GT(before.handles, 0u);
  }
  for (int i = 5; i < 55; ++i) ASSERT_TRUE(restart(i)) << "restart " << i;
  // A thread of the old host may still be on its way out when the new one is up.
  ProcessHoldings after;
  wait_until(
      [&] {
        after = process_holdings();
        return after.threads <= before.threads + 2 && (!count_handles || after.handles <= before.handles + 20);
      });
  EXPECT_LE(after.threads, before.threads + 2) << before.threads << " threads before, " << after.threads << " after";
  // One handle left behind per restart would be 50.
  if (count_handles) {
    EXPECT_LE(after.handles, before.handles + 20) << before.handles << " handles before, " << after.handles << " after";
  }
#if !defined(_WIN32)
  EXPECT_LT(after.rss_kib, before.rss_kib + 48 * 1024)
      << before.rss_kib / 1024 << " MiB before, " << after.rss_kib / 1024 << " MiB after";
#endif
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
  ASSERT_NE(stream.find("\"pairing\":{\"id\":\"0123456789ABCDEF\",\"device\":\"roth\",\"from\":\"127.0.0.1\"}"),
            std::string::npos)
      << stream;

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

// A stranger on the LAN raises the owner's PIN prompt with a throwaway certificate and a chosen name.
// Whether it goes away with a normal close or the owner dismisses its prompt, the slot frees at once
// and the owner's own device pairs right after.
TEST_F(BringUpTest, a_stranger_who_opened_a_pairing_does_not_block_the_owners_device) {
  run_host_loop();
  ASSERT_TRUE(wait_until([&] { return host_body().find("\"on\":true") != std::string::npos; }));
  const host::HostIdentity& throwaway = qbtest::test_identity(2);
  const std::string cert_hex = host::encode_hex_upper(
      std::span(reinterpret_cast<const std::uint8_t*>(throwaway.cert_pem.data()), throwaway.cert_pem.size()));
  const std::string head = "GET /pair?uniqueid=0123456789ABCDEF&devicename=M%C3%B3vil%20del%20due%C3%B1o"
                           "&updateState=1&phrase=getservercert&salt=00112233445566778899AABBCCDDEEFF&clientcert=" +
                           cert_hex + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string prompt = "\"pairing\":{\"id\":\"0123456789ABCDEF\",\"device\":\"Móvil del dueño\",\"from\":\"127.0.0.1\"}";
  for (const bool dismissed : {false, true}) {
    SCOPED_TRACE(dismissed ? "dismissed on the page" : "closed by the stranger");
    qbtest::LoopbackConnection stranger(ports_.http, 30s);
    ASSERT_TRUE(stranger.send(head));
    ASSERT_TRUE(wait_until([&] { return host_body().find(prompt) != std::string::npos; })) << host_body();
    const auto asked = std::chrono::steady_clock::now();
    if (dismissed) {
      EXPECT_EQ(ui_call("/__host/pin?no=1"), "{\"ok\":true}");
      const std::string reply = stranger.read_until(
          [](const std::string& s) { return s.find("</root>") != std::string::npos; });
      EXPECT_NE(reply.find("status_code=\"403\" status_message=\"The owner turned this pairing down\""), std::string::npos)
          << reply;
    } else {
      stranger.shut_down_sending();
    }
    EXPECT_TRUE(wait_until([&] { return host_body().find("\"pairing\":null") != std::string::npos; })) << host_body();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);

    // The owner's real device is not turned away.
    qbtest::TempDir client_dir;
    auto client = std::async(std::launch::async, [&] {
      return run_command("timeout 60 /usr/bin/python3 " + std::string(QB_PAIR_CLIENT) + " --host 127.0.0.1 --http-port " +
                         std::to_string(ports_.http) + " --https-port " + std::to_string(ports_.https) +
                         " --pin 4711 --uniqueid 0123456789ABCDEF --workdir " + client_dir.path().string() + " 2>&1");
    });
    ASSERT_TRUE(wait_until([&] { return host_body().find("\"device\":\"roth\"") != std::string::npos; })) << host_body();
    EXPECT_EQ(ui_call("/__host/pin?code=4711"), "{\"ok\":true}");
    ASSERT_EQ(client.wait_for(60s), std::future_status::ready);
    const auto [status, output] = client.get();
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("409"), std::string::npos) << output;
  }
}

// Clients of one make all send one uniqueid and are told apart by their certificates alone: a second
// device pairs as its own, both list and launch, and unpairing one leaves the other.
TEST_F(BringUpTest, two_clients_with_one_uniqueid_and_two_certificates_pair_as_two_devices) {
  run_host_loop();
  ASSERT_TRUE(wait_until([&] { return host_body().find("\"on\":true") != std::string::npos; }));
  const std::string tool = "timeout 90 /usr/bin/python3 " + std::string(QB_PAIR_CLIENT) + " --host 127.0.0.1" +
                           " --http-port " + std::to_string(ports_.http) + " --https-port " +
                           std::to_string(ports_.https) + " --uniqueid 0123456789ABCDEF --pin 4711";
  qbtest::TempDir first_dir, second_dir;
  const auto pair = [&](const qbtest::TempDir& dir) {
    auto client = std::async(std::launch::async, [command = tool + " --workdir " + dir.path().string() + " 2>&1"] {
      return run_command(command);
    });
    EXPECT_TRUE(wait_until([&] { return host_body().find("\"pairing\":{\"id\":\"0123456789ABCDEF\"") != std::string::npos; }))
        << host_body();
    EXPECT_EQ(ui_call("/__host/pin?code=4711"), "{\"ok\":true}");
    EXPECT_EQ(client.wait_for(90s), std::future_status::ready);
    return client.get();
  };
  const auto ask = [&](const qbtest::TempDir& dir, const std::vector<std::string>& targets) {
    std::string command = tool + " --workdir " + dir.path().string() + " --use-existing";
    for (const std::string& t : targets) command += " --get '" + t + "'";
    return run_command(command + " 2>&1");
  };
  // The number of apps the tool saw in its answer for `target`, or -1.
  const auto apps_for = [](const std::string& output, const std::string& target) {
    const std::string key = "\"target\": \"" + target + "\", \"apps\": ";
    const auto at = output.find(key);
    return at == std::string::npos ? -1 : std::atoi(output.c_str() + at + key.size());
  };

  const auto [first_status, first_output] = pair(first_dir);
  ASSERT_EQ(first_status, 0) << first_output;
  // Over plain HTTP the uniqueid alone is no proof: the second device is told it is not paired.
  const std::string plain = http_exchange(ports_.http, "GET /serverinfo?uniqueid=0123456789ABCDEF HTTP/1.1\r\nHost: x\r\n"
                                                       "Connection: close\r\n\r\n", 10s);
  EXPECT_NE(plain.find("<PairStatus>0</PairStatus>"), std::string::npos) << plain;
  const auto [second_status, second_output] = pair(second_dir);
  ASSERT_EQ(second_status, 0) << second_output;
  ASSERT_TRUE(wait_until([&] { return host_body().find("\"clients\":2") != std::string::npos; })) << host_body();

  // Both list and launch, one after the other.
  auto handle = running_host_handle(bus_->host->running_host);
  ASSERT_TRUE(handle);
  const std::string rikey = "&rikey=00112233445566778899AABBCCDDEEFF&rikeyid=-1639002488";
  for (const qbtest::TempDir* dir : {&first_dir, &second_dir}) {
    const auto [status, output] =
        ask(*dir, {"/serverinfo?uniqueid=0123456789ABCDEF", "/applist?uniqueid=0123456789ABCDEF",
                   "/launch?uniqueid=0123456789ABCDEF&appid=1&mode=1280x720x60" + rikey,
                   "/cancel?uniqueid=0123456789ABCDEF"});
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("\"PairStatus\": \"1\""), std::string::npos) << output;
    EXPECT_GE(apps_for(output, "/applist?uniqueid=0123456789ABCDEF"), 1) << output;
    EXPECT_NE(output.find("\"gamesession\": \"1\""), std::string::npos) << output;
    EXPECT_EQ(output.find("\"error\""), std::string::npos) << output;
    EXPECT_TRUE(wait_until([&] { return handle->shared->running_app.lock()->state == host::RunningAppState::Empty; }));
  }

  // The first unpairs itself; the second stays paired and keeps its access.
  const auto [gone_status, gone_output] = ask(first_dir, {"/unpair?uniqueid=0123456789ABCDEF", "/applist"});
  EXPECT_EQ(gone_status, 0) << gone_output;
  EXPECT_NE(gone_output.find("\"target\": \"/applist\", \"error\""), std::string::npos) << gone_output;
  const std::string clients = ui_call("/__host/clients");
  EXPECT_EQ(clients.find("{\"id\":\"0123456789ABCDEF\","), std::string::npos) << clients;
  EXPECT_NE(clients.find("{\"id\":\"0123456789ABCDEF#"), std::string::npos) << clients;
  const auto [kept_status, kept_output] = ask(second_dir, {"/applist"});
  EXPECT_EQ(kept_status, 0) << kept_output;
  EXPECT_GE(apps_for(kept_output, "/applist"), 1) << kept_output;
}

// Pairing that a stranger on the LAN can neither jam nor take over: the independent pairing client, as
// a GameStream client with a PIN or as the phone app, against the host brought up for real.
class PairingGuardTest : public BringUpTest {
 protected:
  using Run = std::future<std::pair<int, std::string>>;

  Run start_tool(const std::string& args) {
    const std::string command = "timeout 150 /usr/bin/python3 " + std::string(QB_PAIR_CLIENT) +
                                " --host 127.0.0.1 --http-port " + std::to_string(ports_.http) + " --https-port " +
                                std::to_string(ports_.https) + " " + args + " 2>&1";
    return std::async(std::launch::async, [command] { return run_command(command); });
  }
  // The paired client's HTTPS asks, with the certificate a run left in `dir`.
  std::pair<int, std::string> ask(const qbtest::TempDir& dir, const std::vector<std::string>& targets) {
    std::string args = "--workdir " + dir.path().string() + " --use-existing";
    for (const std::string& t : targets) args += " --get '" + t + "'";
    return start_tool(args).get();
  }
  static std::pair<int, std::string> finish(Run& run) {
    if (run.wait_for(150s) != std::future_status::ready) return {-1, "the pairing client did not end"};
    return run.get();
  }
  bool wait_for_pending(const std::string& id) {
    return wait_until([&] { return ui_call("/__host/pending").find("\"id\":\"" + id + "\"") != std::string::npos; });
  }
  bool wait_for_prompt(const std::string& text) {
    return wait_until([&] { return host_body().find(text) != std::string::npos; });
  }
  void start_and_wait_until_on() {
    run_host_loop();
    ASSERT_TRUE(wait_until([&] { return host_body().find("\"on\":true") != std::string::npos; }));
  }
  std::string plain(const std::string& target) {
    return http_exchange(ports_.http, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
  }
  std::string clients() { return ui_call("/__host/clients"); }
};

std::string throwaway_cert_hex() {
  const host::HostIdentity& throwaway = qbtest::test_identity(2);
  return host::encode_hex_upper(
      std::span(reinterpret_cast<const std::uint8_t*>(throwaway.cert_pem.data()), throwaway.cert_pem.size()));
}

// One phone-app start with a throwaway certificate is answered at once and waits for the owner. It
// holds nothing a PIN pairing needs, and the owner's no ends it at once, so the next phone is let in.
TEST_F(PairingGuardTest, a_waiting_phone_pairing_blocks_no_pin_pairing_and_the_owners_no_frees_it) {
  start_and_wait_until_on();
  // The stranger is elsewhere on the LAN: the owner's no holds its address back.
  const std::string stranger =
      run_command("curl -s --max-time 30 --interface 127.0.0.2 'http://127.0.0.1:" + std::to_string(ports_.http) +
                  "/pair?uniqueid=stranger01&devicename=Intruso&phrase=getservercert&salt="
                  "00112233445566778899AABBCCDDEEFF&quorblend=1&clientcert=" + throwaway_cert_hex() + "'")
          .second;
  EXPECT_NE(stranger.find("<paired>1</paired>"), std::string::npos) << stranger;
  ASSERT_TRUE(wait_for_pending("stranger01")) << ui_call("/__host/pending");

  qbtest::TempDir pin_dir;
  auto pin_client = start_tool("--pin 4711 --uniqueid 0123456789ABCDEF --workdir " + pin_dir.path().string());
  ASSERT_TRUE(wait_for_prompt("\"device\":\"roth\"")) << host_body();
  EXPECT_EQ(ui_call("/__host/pin?code=4711"), "{\"ok\":true}");
  const auto [pin_status, pin_output] = finish(pin_client);
  EXPECT_EQ(pin_status, 0) << pin_output;
  EXPECT_EQ(pin_output.find("409"), std::string::npos) << pin_output;

  EXPECT_EQ(ui_call("/__host/decide?id=stranger01&accept=0"), "{\"ok\":true}");
  qbtest::TempDir phone_dir;
  auto phone = start_tool("--native --device-key phone-key-0001 --devicename Pixel --uniqueid phone0001 --workdir " +
                          phone_dir.path().string());
  ASSERT_TRUE(wait_for_pending("phone0001")) << ui_call("/__host/pending");
  EXPECT_EQ(ui_call("/__host/decide?id=phone0001&accept=1"), "{\"ok\":true}");
  const auto [phone_status, phone_output] = finish(phone);
  EXPECT_EQ(phone_status, 0) << phone_output;
  EXPECT_NE(clients().find("{\"id\":\"phone0001\",\"name\":\"Pixel\""), std::string::npos) << clients();
  // The stranger's exchange is gone: its next step finds nothing.
  EXPECT_NE(plain("/pair?uniqueid=stranger01&clientchallenge=00112233445566778899AABBCCDDEEFF")
                .find("status_message=\"No pairing session for this uniqueid\""),
            std::string::npos);
}

// While a device pairs, the same uniqueid's steps from another address are refused and change nothing:
// the device's own next steps go on.
TEST_F(PairingGuardTest, steps_from_another_address_cannot_break_a_pairing_in_progress) {
  start_and_wait_until_on();
  qbtest::TempDir dir, pause;
  auto client = start_tool("--pin 4711 --uniqueid 0123456789ABCDEF --pause-after-challenge " + pause.path().string() +
                           " --workdir " + dir.path().string());
  ASSERT_TRUE(wait_for_prompt("\"device\":\"roth\"")) << host_body();
  EXPECT_EQ(ui_call("/__host/pin?code=4711"), "{\"ok\":true}");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(pause.path() / "paused"); }));
  const std::string base = "http://127.0.0.1:" + std::to_string(ports_.http) + "/pair?uniqueid=0123456789ABCDEF&";
  for (const std::string& step : {"clientchallenge=" + std::string(32, 'A'), "serverchallengeresp=" + std::string(64, 'B'),
                                 "clientpairingsecret=" + std::string(544, 'C'), "phrase=getservercert&salt=" +
                                 std::string(32, '0') + "&clientcert=" + throwaway_cert_hex()}) {
    SCOPED_TRACE(step.substr(0, 24));
    const auto [status, reply] = run_command("curl -s --max-time 10 --interface 127.0.0.2 '" + base + step + "'");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(reply.find("<paired>1</paired>"), std::string::npos) << reply;
    EXPECT_NE(reply.find("status_code=\"4"), std::string::npos) << reply;
  }
  { std::ofstream go(pause.path() / "go"); }
  const auto [status, output] = finish(client);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("\"step\": \"https-pair\""), std::string::npos) << output;
}

// The phone app's device key travels in the clear, so it proves nothing: a new certificate with a paired
// device's key waits for the owner, who is told which device it would replace. Only the owner's yes
// moves that device's rights to the new certificate; the old one is no longer admitted.
TEST_F(PairingGuardTest, a_device_key_in_clear_text_takes_over_nothing_without_the_owner) {
  start_and_wait_until_on();
  qbtest::TempDir first, stranger, second;
  const std::string key_args = "--native --device-key phone-key-0001 --devicename Pixel";
  auto run = start_tool(key_args + " --uniqueid phoneA --workdir " + first.path().string());
  ASSERT_TRUE(wait_for_pending("phoneA"));
  EXPECT_NE(ui_call("/__host/pending").find("\"replaces\":\"\""), std::string::npos) << ui_call("/__host/pending");
  EXPECT_EQ(ui_call("/__host/decide?id=phoneA&accept=1"), "{\"ok\":true}");
  ASSERT_EQ(finish(run).first, 0);
  EXPECT_EQ(ui_call("/__host/perms?id=phoneA&keyboard=0"), "{\"ok\":true}");
  EXPECT_EQ(ui_call("/__host/trust?id=phoneA&on=1"), "{\"ok\":true}");

  // Plain HTTP tells nobody whether a key is known; the device itself learns it over TLS.
  EXPECT_NE(plain("/serverinfo?uniqueid=x&quorbid=phone-key-0001").find("<QbKnownDevice>0</QbKnownDevice>"),
            std::string::npos);
  const auto [known_status, known] = ask(first, {"/serverinfo?uniqueid=phoneA&quorbid=phone-key-0001"});
  EXPECT_NE(known.find("\"QbKnownDevice\": \"1\""), std::string::npos) << known;

  // Someone else with the key, elsewhere on the LAN: the owner is asked, says no, and the paired device
  // stays as it was.
  run = start_tool(key_args + " --source 127.0.0.2 --uniqueid phoneX --workdir " + stranger.path().string());
  ASSERT_TRUE(wait_for_pending("phoneX")) << clients();
  EXPECT_NE(ui_call("/__host/pending").find("\"replaces\":\"Pixel\""), std::string::npos) << ui_call("/__host/pending");
  EXPECT_EQ(ui_call("/__host/decide?id=phoneX&accept=0"), "{\"ok\":true}");
  EXPECT_NE(finish(run).first, 0);
  EXPECT_NE(clients().find("{\"id\":\"phoneA\",\"name\":\"Pixel\",\"trusted\":true"), std::string::npos) << clients();
  EXPECT_EQ(clients().find("phoneX"), std::string::npos) << clients();

  // The owner's plain yes lets a device claiming to be the reinstalled app in as a new device: the
  // paired one keeps its rights and stays admitted, the newcomer gets a new device's.
  qbtest::TempDir claimed;
  run = start_tool(key_args + " --uniqueid phoneN --workdir " + claimed.path().string());
  ASSERT_TRUE(wait_for_pending("phoneN"));
  EXPECT_NE(ui_call("/__host/pending").find("\"replaces\":\"Pixel\""), std::string::npos);
  EXPECT_EQ(ui_call("/__host/decide?id=phoneN&accept=1"), "{\"ok\":true}");
  ASSERT_EQ(finish(run).first, 0);
  EXPECT_NE(clients().find("{\"id\":\"phoneA\",\"name\":\"Pixel\",\"trusted\":true"), std::string::npos) << clients();
  EXPECT_NE(clients().find("{\"id\":\"phoneN\",\"name\":\"Pixel\",\"trusted\":false"), std::string::npos) << clients();
  EXPECT_EQ(ask(first, {"/applist"}).second.find("\"error\""), std::string::npos) << "the paired phone stays admitted";
  EXPECT_EQ(ui_call("/__host/forget?id=phoneN"), "{\"ok\":true}");

  // The reinstalled app, with the owner's second yes: the rights move and the old certificate goes.
  run = start_tool(key_args + " --uniqueid phoneB --workdir " + second.path().string());
  ASSERT_TRUE(wait_for_pending("phoneB"));
  EXPECT_NE(ui_call("/__host/pending").find("\"replaces\":\"Pixel\""), std::string::npos);
  EXPECT_EQ(ui_call("/__host/decide?id=phoneB&accept=1&replace=1"), "{\"ok\":true}");
  const auto [status, output] = finish(run);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("\"rebound\": \"0\""), std::string::npos) << output;
  const std::string listed = clients();
  EXPECT_EQ(listed.find("\"id\":\"phoneA\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("{\"id\":\"phoneB\",\"name\":\"Pixel\",\"trusted\":true"), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"keyboard\":false"), std::string::npos) << listed;
  const auto [old_status, old_output] = ask(first, {"/applist"});
  EXPECT_NE(old_output.find("\"target\": \"/applist\", \"error\""), std::string::npos) << old_output;
  const auto [new_status, new_output] = ask(second, {"/applist"});
  EXPECT_EQ(new_output.find("\"error\""), std::string::npos) << new_output;
}

// Phones of one make share a uniqueid. A stale exchange that a newer phone replaces ends with a
// clean-up of its own exchange only: the newer phone's prompt stays, and the owner lets it in.
TEST_F(PairingGuardTest, a_replaced_phone_exchange_cleans_up_only_itself) {
  routes_.pairing_state_age = 1s;
  start_and_wait_until_on();
  qbtest::TempDir stale_dir, fresh_dir;
  auto stale = start_tool("--native --devicename Viejo --source 127.0.0.2 --uniqueid phone0001 --workdir " +
                          stale_dir.path().string());
  ASSERT_TRUE(wait_until([&] { return ui_call("/__host/pending").find("\"name\":\"Viejo\"") != std::string::npos; }));
  // The stale exchange's clientchallenge waits for the owner meanwhile; past its age the next phone
  // takes the place.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() - asked > 1s; }));
  auto fresh = start_tool("--native --devicename Pixel --uniqueid phone0001 --workdir " + fresh_dir.path().string());
  const auto [stale_status, stale_output] = finish(stale);
  EXPECT_NE(stale_status, 0) << stale_output;
  EXPECT_TRUE(wait_until([&] { return ui_call("/__host/pending").find("\"name\":\"Pixel\"") != std::string::npos; }))
      << ui_call("/__host/pending");
  EXPECT_EQ(ui_call("/__host/decide?id=phone0001&accept=1"), "{\"ok\":true}");
  const auto [status, output] = finish(fresh);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(clients().find("\"name\":\"Pixel\""), std::string::npos) << clients();
}

// The same with the PIN: the stale request whose prompt gave way withdraws its own exchange, not the
// newer device's, which the owner's PIN then pairs.
TEST_F(PairingGuardTest, a_replaced_pin_request_withdraws_only_its_own_exchange) {
  routes_.pairing_state_age = 1s;
  start_and_wait_until_on();
  const std::string stale_target = "http://127.0.0.1:" + std::to_string(ports_.http) +
                                   "/pair?uniqueid=0123456789ABCDEF&devicename=Viejo&phrase=getservercert&salt=" +
                                   std::string(32, '0') + "&clientcert=" + throwaway_cert_hex();
  auto stale = std::async(std::launch::async, [&] {
    return run_command("curl -s --max-time 120 --interface 127.0.0.2 '" + stale_target + "'");
  });
  ASSERT_TRUE(wait_for_prompt("\"device\":\"Viejo\"")) << host_body();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() - asked > 1s; }));
  qbtest::TempDir dir;
  auto fresh = start_tool("--pin 4711 --uniqueid 0123456789ABCDEF --workdir " + dir.path().string());
  ASSERT_EQ(stale.wait_for(120s), std::future_status::ready);
  EXPECT_NE(stale.get().second.find("status_code=\"408\""), std::string::npos);
  // The stale request has withdrawn; the newer device's exchange still stands.
  auto handle = running_host_handle(bus_->host->running_host);
  ASSERT_TRUE(handle);
  {
    auto state = handle->shared->pairing_session.lock();
    const auto* awaiting = std::get_if<host::PairingState::AwaitingPin>(&state->value);
    ASSERT_NE(awaiting, nullptr);
    EXPECT_EQ(awaiting->opener.address, "127.0.0.1");
  }
  ASSERT_TRUE(wait_for_prompt("\"device\":\"roth\"")) << host_body();
  EXPECT_EQ(ui_call("/__host/pin?code=4711"), "{\"ok\":true}");
  const auto [status, output] = finish(fresh);
  EXPECT_EQ(status, 0) << output;
}

// A device that went quiet after its clientchallenge, once the owner typed its PIN, holds the PIN
// pairing no longer than the owner's cancel or its own new start.
TEST_F(PairingGuardTest, an_abandoned_pin_exchange_ends_with_the_owners_cancel_or_the_devices_new_start) {
  start_and_wait_until_on();
  const auto start_paused = [&](const std::string& uniqueid, const qbtest::TempDir& pause, const qbtest::TempDir& dir) {
    auto run = start_tool("--pin 4711 --uniqueid " + uniqueid + " --pause-after-challenge " + pause.path().string() +
                          " --workdir " + dir.path().string());
    EXPECT_TRUE(wait_for_prompt("\"pairing\":{\"id\":\"" + uniqueid + "\"")) << host_body();
    EXPECT_EQ(ui_call("/__host/pin?code=4711"), "{\"ok\":true}");
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(pause.path() / "paused"); }));
    return run;
  };
  const auto pair = [&](const std::string& uniqueid, const std::string& args) {
    qbtest::TempDir dir;
    auto run = start_tool("--pin 4711 --uniqueid " + uniqueid + args + " --workdir " + dir.path().string());
    EXPECT_TRUE(wait_for_prompt("\"pairing\":{\"id\":\"" + uniqueid + "\"")) << host_body();
    EXPECT_EQ(ui_call("/__host/pin?code=4711"), "{\"ok\":true}");
    return finish(run);
  };
  const auto release = [](const qbtest::TempDir& pause) { std::ofstream go(pause.path() / "go"); };

  // The owner cancels on the page; another device pairs at once.
  qbtest::TempDir pause, dir;
  auto quiet = start_paused("0123456789ABCDEF", pause, dir);
  EXPECT_EQ(ui_call("/__host/pin?no=1"), "{\"ok\":true}");
  EXPECT_TRUE(wait_until([&] { return logged("emparejamiento: el dueño canceló el emparejamiento de «roth»"); }));
  const auto [other_status, other_output] = pair("FEDCBA9876543210", " --devicename Tele");
  EXPECT_EQ(other_status, 0) << other_output;
  release(pause);
  EXPECT_NE(finish(quiet).first, 0);
  EXPECT_EQ(ui_call("/__host/pin?no=1"), "{\"ok\":false}") << "nothing left to cancel";

  // The same device starting again takes its abandoned exchange's place.
  qbtest::TempDir pause2, dir2;
  quiet = start_paused("0123456789ABCDEF", pause2, dir2);
  const auto [again_status, again_output] = pair("0123456789ABCDEF", "");
  EXPECT_EQ(again_status, 0) << again_output;
  EXPECT_EQ(again_output.find("409"), std::string::npos) << again_output;
  release(pause2);
  EXPECT_NE(finish(quiet).first, 0);
}

// A paired device learns over TLS whether the device key it sends is its own record's; another
// paired device asking with that key learns nothing.
TEST_F(PairingGuardTest, only_a_devices_own_record_counts_as_a_known_device) {
  start_and_wait_until_on();
  qbtest::TempDir phone_dir, pin_dir;
  auto phone = start_tool("--native --device-key phone-key-0001 --devicename Pixel --uniqueid phoneA --workdir " +
                          phone_dir.path().string());
  ASSERT_TRUE(wait_for_pending("phoneA"));
  EXPECT_EQ(ui_call("/__host/decide?id=phoneA&accept=1"), "{\"ok\":true}");
  ASSERT_EQ(finish(phone).first, 0);
  auto pin = start_tool("--pin 4711 --uniqueid 0123456789ABCDEF --workdir " + pin_dir.path().string());
  ASSERT_TRUE(wait_for_prompt("\"device\":\"roth\""));
  EXPECT_EQ(ui_call("/__host/pin?code=4711"), "{\"ok\":true}");
  ASSERT_EQ(finish(pin).first, 0);

  const std::string probe = "/serverinfo?uniqueid=x&quorbid=phone-key-0001";
  const auto [other_status, other] = ask(pin_dir, {probe});
  EXPECT_NE(other.find("\"QbKnownDevice\": \"0\""), std::string::npos) << other;
  const auto [own_status, own] = ask(phone_dir, {probe});
  EXPECT_NE(own.find("\"QbKnownDevice\": \"1\""), std::string::npos) << own;
}

// The meeting point writes whatever address it likes in its open line. A relayed step claiming the
// address of a device pairing at home is not that device's: it changes nothing, and the device pairs.
TEST_F(PairingGuardTest, a_relayed_step_claiming_a_home_devices_address_cannot_break_its_pairing) {
  qbtest::IoThreads mp_io{1};
  auto mp = qbtest::TestMeetingPoint::start(mp_io.io(), {});
  RendezvousEnv env(mp->endpoint_text());
  write_rendezvous_setting("quorblend");
  start_and_wait_until_on();
  ASSERT_TRUE(wait_until([&] { return mp->registrations() == 1; }));
  qbtest::TempDir dir, pause;
  auto client = start_tool("--pin 4711 --source 127.0.0.36 --uniqueid 0123456789ABCDEF --pause-after-challenge " +
                           pause.path().string() + " --workdir " + dir.path().string());
  ASSERT_TRUE(wait_for_prompt("\"device\":\"roth\",\"from\":\"127.0.0.36\"}")) << host_body();
  EXPECT_EQ(ui_call("/__host/pin?code=4711"), "{\"ok\":true}");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(pause.path() / "paused"); }));
  for (const std::string& step : {"clientchallenge=" + std::string(32, 'A'), "serverchallengeresp=" + std::string(64, 'B'),
                                 "clientpairingsecret=" + std::string(544, 'C')}) {
    SCOPED_TRACE(step.substr(0, 24));
    const std::uint16_t door = mp->open_door("call", ports_.http, "127.0.0.36");
    const std::string reply = http_exchange(
        door, "GET /pair?uniqueid=0123456789ABCDEF&" + step + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 30s);
    EXPECT_NE(reply.find("status_code=\"400\" status_message=\"No pairing session for this uniqueid\""), std::string::npos)
        << reply;
  }
  { std::ofstream go(pause.path() / "go"); }
  const auto [status, output] = finish(client);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("\"step\": \"https-pair\""), std::string::npos) << output;
  mp->stop();
}

// A phone that asks through the meeting point is shown so, its address being only the meeting point's
// word; its later steps are served only through the same call.
TEST_F(PairingGuardTest, a_relayed_phone_is_shown_as_relayed_and_served_only_through_its_call) {
  qbtest::IoThreads mp_io{1};
  auto mp = qbtest::TestMeetingPoint::start(mp_io.io(), {});
  RendezvousEnv env(mp->endpoint_text());
  write_rendezvous_setting("quorblend");
  start_and_wait_until_on();
  ASSERT_TRUE(wait_until([&] { return mp->registrations() == 1; }));
  const auto relayed = [&](const std::string& call, const std::string& query) {
    const std::uint16_t door = mp->open_door(call, ports_.http, "192.168.1.20");
    return http_exchange(door, "GET /pair?uniqueid=phone0001&" + query + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                         60s);
  };
  const std::string opened = relayed("call1", "devicename=Pixel&phrase=getservercert&quorblend=1&salt="
                                              "00112233445566778899AABBCCDDEEFF&clientcert=" + throwaway_cert_hex());
  EXPECT_NE(opened.find("<paired>1</paired>"), std::string::npos) << opened;
  ASSERT_TRUE(wait_for_pending("phone0001"));
  const std::string pending = ui_call("/__host/pending");
  EXPECT_NE(pending.find("\"from\":\"192.168.1.20\""), std::string::npos) << pending;
  EXPECT_NE(pending.find("\"relayed\":true}"), std::string::npos) << pending;

  EXPECT_NE(relayed("call2", "clientchallenge=" + std::string(32, 'A'))
                .find("status_code=\"400\" status_message=\"No pairing session for this uniqueid\""),
            std::string::npos)
      << "another call claiming the same address";
  auto waiting = std::async(std::launch::async, [&] { return relayed("call1", "clientchallenge=" + std::string(32, 'A')); });
  EXPECT_EQ(ui_call("/__host/decide?id=phone0001&accept=0"), "{\"ok\":true}");
  EXPECT_NE(waiting.get().find("status_code=\"403\" status_message=\"The person said no\""), std::string::npos);
  mp->stop();
}

// The independent client launches an app whose program is missing: it is told so, with the reason, at
// once instead of a session that never comes, and the host is free for the next launch.
TEST_F(PairingGuardTest, a_launch_whose_program_is_missing_is_refused_with_the_reason) {
  start_and_wait_until_on();
  qbtest::TempDir dir;
  auto run = start_tool("--pin 4711 --uniqueid 0123456789ABCDEF --workdir " + dir.path().string());
  ASSERT_TRUE(wait_for_prompt("\"device\":\"roth\""));
  EXPECT_EQ(ui_call("/__host/pin?code=4711"), "{\"ok\":true}");
  ASSERT_EQ(finish(run).first, 0);
  const std::string saved = ui_call("/__host/apps/save?id=0&title=Falta&target=C%3A%5CJuegos%5Cfalta.exe");
  const auto id_at = saved.find("\"id\":");
  ASSERT_NE(id_at, std::string::npos) << saved;
  const std::string app_id = std::to_string(std::stoul(saved.substr(id_at + 5)));

  const std::string rikey = "&rikey=00112233445566778899AABBCCDDEEFF&rikeyid=-1639002488";
  const auto [status, output] = ask(dir, {"/launch?uniqueid=0123456789ABCDEF&appid=" + app_id + "&mode=1280x720x60" + rikey});
  EXPECT_NE(output.find("\"status_code\": 500, \"status_message\": \"The app could not be started ("), std::string::npos)
      << output;
  EXPECT_NE(output.find("\"gamesession\": \"0\""), std::string::npos) << output;
  EXPECT_TRUE(wait_until([&] { return logged("La aplicación no pudo arrancar. no se pudo abrir «Falta»: "); }));
  auto handle = running_host_handle(bus_->host->running_host);
  ASSERT_TRUE(handle);
  EXPECT_TRUE(wait_until([&] { return handle->shared->running_app.lock()->state == host::RunningAppState::Empty; }));

  const auto [next_status, next] = ask(dir, {"/launch?uniqueid=0123456789ABCDEF&appid=1&mode=1280x720x60" + rikey,
                                             "/cancel?uniqueid=0123456789ABCDEF"});
  EXPECT_NE(next.find("\"gamesession\": \"1\""), std::string::npos) << next;
}

// A stranger who starts phone pairings keeps no phone out: a start whose device does not come for the
// owner's answer holds the waiting place a few seconds only, and an address the owner turned down
// starts no phone pairing for a while.
TEST_F(PairingGuardTest, a_stranger_cannot_keep_the_phones_out) {
  start_and_wait_until_on();
  const std::string stranger_start = "curl -s --max-time 30 --interface 127.0.0.2 'http://127.0.0.1:" +
                                     std::to_string(ports_.http) +
                                     "/pair?uniqueid=stranger01&devicename=Intruso&phrase=getservercert&salt="
                                     "00112233445566778899AABBCCDDEEFF&quorblend=1&clientcert=" + throwaway_cert_hex() + "'";
  const auto pair_phone = [&](const std::string& uniqueid) {
    qbtest::TempDir dir;
    auto run = start_tool("--native --devicename Pixel --uniqueid " + uniqueid + " --workdir " + dir.path().string());
    EXPECT_TRUE(wait_for_pending(uniqueid)) << ui_call("/__host/pending");
    EXPECT_EQ(ui_call("/__host/decide?id=" + uniqueid + "&accept=1"), "{\"ok\":true}");
    return finish(run);
  };

  EXPECT_NE(run_command(stranger_start).second.find("<paired>1</paired>"), std::string::npos);
  ASSERT_TRUE(wait_for_pending("stranger01"));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() - started > 5s; }));
  const auto [status, output] = pair_phone("phone0001");
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("409"), std::string::npos) << output;

  // Turned down, the stranger's address is refused at once, and raises no prompt.
  EXPECT_NE(run_command(stranger_start).second.find("<paired>1</paired>"), std::string::npos);
  ASSERT_TRUE(wait_for_pending("stranger01"));
  EXPECT_EQ(ui_call("/__host/decide?id=stranger01&accept=0"), "{\"ok\":true}");
  EXPECT_NE(run_command(stranger_start)
                .second.find("status_code=\"403\" status_message=\"The owner turned this device down; try again later\""),
            std::string::npos);
  EXPECT_EQ(ui_call("/__host/pending"), "{\"waiting\":false}");
  const auto [next_status, next_output] = pair_phone("phone0002");
  EXPECT_EQ(next_status, 0) << next_output;
}

// A client that pairs again with a new certificate under the same uniqueid and name is offered to the
// owner as the paired device's replacement. Taken, the old certificate goes and its rights, parental
// profile and usage stay with the device; declined, the client pairs as a device of its own.
TEST_F(PairingGuardTest, a_reinstalled_client_replaces_its_old_record_when_the_owner_says_so) {
  start_and_wait_until_on();
  const std::string args = "--pin 4711 --uniqueid 0123456789ABCDEF --workdir ";
  qbtest::TempDir first, second, third;
  auto run = start_tool(args + first.path().string());
  ASSERT_TRUE(wait_for_prompt("\"device\":\"roth\",\"from\":\"127.0.0.1\"}"));
  EXPECT_EQ(ui_call("/__host/pin?code=4711"), "{\"ok\":true}");
  ASSERT_EQ(finish(run).first, 0);
  EXPECT_EQ(ui_call("/__host/perms?id=0123456789ABCDEF&keyboard=0"), "{\"ok\":true}");
  auto handle = running_host_handle(bus_->host->running_host);
  ASSERT_TRUE(handle);
  host::Profile profile;
  profile.name = "Peque";
  host::put_parental_profile(handle->shared->parental, "0123456789ABCDEF", profile);
  handle->shared->parental.store.lock()->usage["2026-12-27"]["0123456789ABCDEF"]["1"] = 600;

  run = start_tool(args + second.path().string());
  ASSERT_TRUE(wait_for_prompt("\"device\":\"roth\",\"from\":\"127.0.0.1\",\"replaces\":\"roth\"}")) << host_body();
  EXPECT_EQ(ui_call("/__host/pin?code=4711&replace=1"), "{\"ok\":true}");
  const auto [status, output] = finish(run);
  EXPECT_EQ(status, 0) << output;
  std::string listed = clients();
  EXPECT_EQ(listed.find("0123456789ABCDEF#"), std::string::npos) << listed;
  EXPECT_NE(listed.find("{\"id\":\"0123456789ABCDEF\",\"name\":\"roth\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"keyboard\":false"), std::string::npos) << listed;
  EXPECT_TRUE(host::parental_profile_for(handle->shared->parental, "0123456789ABCDEF").has_value());
  EXPECT_EQ(handle->shared->parental.store.lock()->usage["2026-12-27"]["0123456789ABCDEF"]["1"], 600u);
  EXPECT_NE(ask(first, {"/applist"}).second.find("\"target\": \"/applist\", \"error\""), std::string::npos);
  EXPECT_EQ(ask(second, {"/applist"}).second.find("\"error\""), std::string::npos);

  // Declined: a device of its own, with a new device's rights.
  run = start_tool(args + third.path().string());
  ASSERT_TRUE(wait_for_prompt("\"replaces\":\"roth\"}")) << host_body();
  EXPECT_EQ(ui_call("/__host/pin?code=4711"), "{\"ok\":true}");
  EXPECT_EQ(finish(run).first, 0);
  listed = clients();
  EXPECT_NE(listed.find("{\"id\":\"0123456789ABCDEF#"), std::string::npos) << listed;
  EXPECT_EQ(ask(second, {"/applist"}).second.find("\"error\""), std::string::npos) << "the replacement stays paired";
}

// A client unpairs itself over plain HTTP, which proves nothing: it is refused and the device stays
// paired, and the owner's page shows one notice for it however often it asks. "Keep" ends the notice;
// "forget" forgets the device. A uniqueid nobody paired raises nothing.
TEST_F(PairingGuardTest, a_clients_own_unpair_request_asks_the_owner_on_the_page) {
  start_and_wait_until_on();
  qbtest::TempDir dir;
  auto run = start_tool("--pin 4711 --uniqueid 0123456789ABCDEF --workdir " + dir.path().string());
  ASSERT_TRUE(wait_for_prompt("\"device\":\"roth\""));
  EXPECT_EQ(ui_call("/__host/pin?code=4711"), "{\"ok\":true}");
  ASSERT_EQ(finish(run).first, 0);
  const auto unpair = [&](const std::string& uniqueid) {
    return run_command("timeout 60 /usr/bin/python3 " + std::string(QB_PAIR_CLIENT) + " --host 127.0.0.1 --http-port " +
                       std::to_string(ports_.http) + " --https-port " + std::to_string(ports_.https) +
                       " --unpair --uniqueid " + uniqueid + " --workdir " + dir.path().string() + " 2>&1");
  };
  const std::string notice = "\"unpair_asks\":[{\"id\":\"0123456789ABCDEF\",\"name\":\"roth\"}]";
  for (int round = 0; round < 2; ++round) {
    const auto [status, output] = unpair("0123456789ABCDEF");
    EXPECT_NE(status, 0) << output;
    EXPECT_NE(output.find("\"step\": \"unpair\", \"http\": 200, \"status_code\": 401"), std::string::npos) << output;
    ASSERT_TRUE(wait_for_prompt(notice)) << host_body();
  }
  EXPECT_NE(unpair("FEDCBA9876543210").second.find("\"status_code\": 401"), std::string::npos);
  EXPECT_EQ(ask(dir, {"/applist"}).second.find("\"error\""), std::string::npos) << "still paired";

  EXPECT_EQ(ui_call("/__host/unpair-ask?id=0123456789ABCDEF&forget=0"), "{\"ok\":true}");
  ASSERT_TRUE(wait_until([&] { return host_body().find("unpair_asks") == std::string::npos; })) << host_body();
  EXPECT_NE(clients().find("{\"id\":\"0123456789ABCDEF\",\"name\":\"roth\""), std::string::npos) << clients();

  unpair("0123456789ABCDEF");
  ASSERT_TRUE(wait_for_prompt(notice)) << host_body();
  EXPECT_EQ(ui_call("/__host/unpair-ask?id=0123456789ABCDEF&forget=1"), "{\"ok\":true}");
  ASSERT_TRUE(wait_until([&] { return host_body().find("unpair_asks") == std::string::npos; })) << host_body();
  EXPECT_EQ(clients().find("0123456789ABCDEF"), std::string::npos) << clients();
  EXPECT_NE(ask(dir, {"/applist"}).second.find("\"target\": \"/applist\", \"error\""), std::string::npos);
}

// Clients find an app by its title. Until a paired client has been shown the desktop entry, it follows
// the language; from then on it keeps the title the client saw, through language changes and a host
// restart, so "-app Escritorio" still finds it after a switch to English.
TEST_F(PairingGuardTest, the_desktop_keeps_the_title_a_paired_client_saw_across_languages) {
  start_and_wait_until_on();
  const auto desktop_on_page = [&] {
    const std::string apps = ui_call("/__host/apps");
    const auto at = apps.find("\"title\":\"");
    return at == std::string::npos ? std::string() : apps.substr(at + 9, apps.find('"', at + 9) - at - 9);
  };
  EXPECT_TRUE(ui_call("/config/set?key=language&value=en").starts_with("{\"ok\":true"));
  EXPECT_EQ(desktop_on_page(), "Desktop");
  EXPECT_TRUE(ui_call("/config/set?key=language&value=es").starts_with("{\"ok\":true"));
  EXPECT_EQ(desktop_on_page(), "Escritorio");

  qbtest::TempDir dir;
  auto run = start_tool("--pin 4711 --uniqueid 0123456789ABCDEF --workdir " + dir.path().string());
  ASSERT_TRUE(wait_for_prompt("\"device\":\"roth\""));
  EXPECT_EQ(ui_call("/__host/pin?code=4711"), "{\"ok\":true}");
  ASSERT_EQ(finish(run).first, 0);
  const std::string seen = "\"titles\": [\"Escritorio\"]";
  EXPECT_NE(ask(dir, {"/applist"}).second.find(seen), std::string::npos);
  EXPECT_TRUE(ui_call("/config/set?key=language&value=en").starts_with("{\"ok\":true"));
  EXPECT_NE(ask(dir, {"/applist"}).second.find(seen), std::string::npos) << "the switch renames nothing";
  EXPECT_EQ(desktop_on_page(), "Escritorio");

  // A restart (a host setting changed) builds the catalogue again, in English: the title stays.
  const auto before = bus_->host->running_host.current();
  EXPECT_TRUE(ui_call("/config/set?key=host_max_mbps&value=55").starts_with("{\"ok\":true"));
  ASSERT_TRUE(wait_until([&] {
    auto now = bus_->host->running_host.current();
    return now && now != before && host_body().find("\"on\":true") != std::string::npos;
  }));
  EXPECT_NE(ask(dir, {"/applist"}).second.find(seen), std::string::npos) << "the restart renames nothing";
  EXPECT_EQ(desktop_on_page(), "Escritorio");
  EXPECT_TRUE(ui_call("/config/set?key=language&value=es").starts_with("{\"ok\":true"));
}

// The second of two devices that share a uniqueid launches: the page names that device, not the first.
// Plain-HTTP unpair is refused; each device's last-seen time moves when it comes back over TLS.
TEST_F(PairingGuardTest, the_page_names_the_launching_device_and_shows_when_each_was_last_seen) {
  start_and_wait_until_on();
  qbtest::TempDir first, second;
  auto run = start_tool("--pin 4711 --uniqueid 0123456789ABCDEF --workdir " + first.path().string());
  ASSERT_TRUE(wait_for_prompt("\"device\":\"roth\""));
  EXPECT_EQ(ui_call("/__host/pin?code=4711"), "{\"ok\":true}");
  ASSERT_EQ(finish(run).first, 0);
  run = start_tool("--pin 4711 --uniqueid 0123456789ABCDEF --devicename Tele --workdir " + second.path().string());
  ASSERT_TRUE(wait_for_prompt("\"device\":\"Tele\""));
  EXPECT_EQ(ui_call("/__host/pin?code=4711"), "{\"ok\":true}");
  ASSERT_EQ(finish(run).first, 0);

  EXPECT_NE(plain("/unpair?uniqueid=0123456789ABCDEF").find("status_code=\"401\""), std::string::npos);
  auto handle = running_host_handle(bus_->host->running_host);
  ASSERT_TRUE(handle);
  {
    auto store = handle->shared->paired_clients.lock();
    for (auto& [key, client] : store->by_unique_id) client.last_seen_unix = 1000;
  }
  const std::string rikey = "&rikey=00112233445566778899AABBCCDDEEFF&rikeyid=-1639002488";
  const auto [status, output] = ask(second, {"/launch?uniqueid=0123456789ABCDEF&appid=1&mode=1280x720x60" + rikey});
  EXPECT_NE(output.find("\"gamesession\": \"1\""), std::string::npos) << output;
  EXPECT_TRUE(wait_until([&] { return host_body().find("\"session\":{\"client\":\"Tele\"") != std::string::npos; }))
      << host_body();
  EXPECT_EQ(host_body().find("\"client\":\"roth\""), std::string::npos) << host_body();
  ask(second, {"/cancel?uniqueid=0123456789ABCDEF"});

  // The device that came back shows a fresh time, on the page and in the file; the other one does not.
  const std::string listed = clients();
  EXPECT_NE(listed.find("\"name\":\"roth\",\"trusted\":false,\"paired\":"), std::string::npos) << listed;
  const auto seen_of = [&](const std::string& name) {
    const auto at = listed.find("\"name\":\"" + name + "\"");
    const auto seen = listed.find("\"seen\":", at);
    return at == std::string::npos || seen == std::string::npos ? 0ULL : std::stoull(listed.substr(seen + 7));
  };
  EXPECT_EQ(seen_of("roth"), 1000u);
  EXPECT_GT(seen_of("Tele"), 1000u);
  std::ifstream file(host_dir_.path() / "paired.json");
  const std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(stored.find("\"last_seen_unix\": " + std::to_string(seen_of("Tele"))), std::string::npos) << stored;
}

#endif

}  // namespace
}  // namespace quorblend::zq
