/*
 * Tests the bridge from its runtime threads and panic log up to the whole loop, in large part by
 * counting lines in the log tail. That log is shared by the tests of the process, so the exact
 * counts need texts that no other test writes. The BridgeLoopConfig fixture points LOCALAPPDATA at
 * a temporary folder, starts the loop on free ports and hands back its bus. A test using it puts
 * its files in place before the start, and calls stop_loop before its BridgeRuntime goes out of
 * scope.
 */
#include <gtest/gtest.h>

#include "qbtest/free_ports.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "client_host/bridge.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/threads.hpp"
#include "qbtest/temp_dir.hpp"
#include "qbtest/wait.hpp"
#ifndef _WIN32
#include "stream_host/pc/sim/display_pc.hpp"
#endif
#include "zq/core/log.hpp"

namespace quorblend::shell {
namespace {

using namespace std::chrono_literals;

using qbtest::free_port;

// Compares line ends, so whatever the log puts before the message does not matter; a longer line
// with the same ending counts too. Lines that have already left the tail are not seen.
int log_count(const std::string& line) {
  int n = 0;
  for (const auto& l : zq::log_tail().lines()) n += l.ends_with(line) ? 1 : 0;
  return n;
}

// Checks both ways onto a runtime thread, a coroutine on the executor and a job in the blocking
// pool, which must show the same name and priority. A thread without a name yields an empty text
// and fails the comparison.
TEST(BridgeRuntime, every_runtime_thread_is_named_and_raised) {
  BridgeRuntime runtime;
  auto on_worker = asio::co_spawn(
      runtime.executor(),
      []() -> asio::awaitable<std::pair<std::string, platform::ThreadPriority>> {
        co_return std::pair{platform::current_thread_name().value_or(""), platform::current_thread_priority()};
      },
      asio::use_future);
  // Waiting with a bound before get() turns a runtime that hangs into a failed test instead of a
  // blocked one.
  ASSERT_EQ(on_worker.wait_for(qbtest::kHangGuard), std::future_status::ready);
  const auto worker = on_worker.get();
  EXPECT_EQ(worker.first, "puente-io");
  EXPECT_EQ(worker.second, platform::ThreadPriority::Highest);

  auto pool = runtime.blocking();
  auto on_pool = asio::co_spawn(
      runtime.executor(),
      pool->run([] { return std::pair{platform::current_thread_name().value_or(""), platform::current_thread_priority()}; }),
      asio::use_future);
  ASSERT_EQ(on_pool.wait_for(qbtest::kHangGuard), std::future_status::ready);
  const auto blocking = on_pool.get();
  EXPECT_EQ(blocking.first, "puente-io");
  EXPECT_EQ(blocking.second, platform::ThreadPriority::Highest);
}

TEST(PanicLog, names_the_thread_or_a_question_mark) {
  // The join ensures the line is written before it is counted. Using separate threads also keeps
  // the name set below off the test's own thread.
  std::thread([] { log_panic("x.cpp:1:1: roto"); }).join();
  EXPECT_EQ(log_count("PÁNICO en el hilo ?: x.cpp:1:1: roto"), 1);
  std::thread([] {
    platform::set_current_thread_name("puente-io");
    log_panic("bloqueo");
  }).join();
  EXPECT_EQ(log_count("PÁNICO en el hilo puente-io: bloqueo"), 1);
}

TEST(RuntimeOutcome, debug_text_of_success_and_of_an_error_with_its_causes) {
  EXPECT_EQ(debug_text(RuntimeOutcome{}), "Ok(())");
  EXPECT_EQ(debug_text(RuntimeOutcome{std::unexpected(RuntimeError{"sin enlace", {"conexión", "rechazada"}})}),
            "Err(sin enlace: conexión: rechazada)");
}

// Run 1 ends well, run 2 throws, run 3 returns an error and the later ones end well. Reaching run
// 5 proves that the first four were each followed by a restart, so their lines are in the log. The
// test passes 30 ms as the pause, yet the expected text still says 3 s.
TEST(BridgeLoop, the_phone_runtime_is_started_again_after_every_end_with_one_line_each) {
  BridgeRuntime runtime;
  auto bus = std::make_shared<zq::UiBus>(runtime.executor(), true);
  std::atomic<int> runs{0};
  PhoneRuntimeRun run = [&](std::shared_ptr<zq::UiBus>, std::uint16_t port) -> asio::awaitable<RuntimeOutcome> {
    EXPECT_EQ(port, 3240);
    const int n = ++runs;
    if (n == 2) throw std::runtime_error("se rompió el enlace");
    if (n == 3) co_return std::unexpected(RuntimeError{"sin respuesta", {"tiempo agotado"}});
    co_return RuntimeOutcome{};
  };
  auto task = zq::TaskHandle::spawn(runtime.executor(), supervise_phone_runtime(bus, 3240, run, 30ms));
  EXPECT_TRUE(qbtest::wait_until([&] { return runs.load() >= 5; }));
  task.cancel();
  EXPECT_GE(runs.load(), 5);
  // A lower bound, because several runs end well and the cancel may fall before or after the last
  // of them is logged.
  EXPECT_GE(log_count("puente: el bucle principal terminó: Ok(()); reintento en 3 s"), 1);
  EXPECT_EQ(log_count("puente: el bucle principal cayó (tarea bridge_runtime: se rompió el enlace); reintento en 3 s"), 1);
  EXPECT_EQ(log_count("puente: el bucle principal terminó: Err(sin respuesta: tiempo agotado); reintento en 3 s"), 1);
}

class BridgeLoopConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // old_ stays empty when the variable was not set, and TearDown hands it back just as it was
    // read.
    old_ = platform::env_var_exact("LOCALAPPDATA");
    platform::set_env_var("LOCALAPPDATA", platform::path_to_utf8(dir_.path()));
  }
  void TearDown() override { platform::set_env_var("LOCALAPPDATA", old_); }

  // Blocks until the loop delivers its bus through on_bus, so that the caller can look at it at
  // once. Null means that the hang guard ran out, which callers must assert on.
  std::shared_ptr<zq::UiBus> start_loop(BridgeRuntime& runtime, std::uint16_t ui_port) {
    std::promise<std::shared_ptr<zq::UiBus>> got;
    BridgeLoopOptions options;
    options.ui_port = ui_port;
    options.blocking = runtime.blocking();
    options.updater = false;
    options.on_bus = [&](std::shared_ptr<zq::UiBus> bus) { got.set_value(bus); };
    const auto ports = qbtest::free_ports(6);
    options.host_ports = zq::HostPorts{ports[0], ports[1], ports[2], ports[3], ports[4], ports[5]};
    loop_ = zq::TaskHandle::spawn(runtime.executor(), bridge_loop(std::move(options)));
    auto f = got.get_future();
    if (f.wait_for(qbtest::kHangGuard) != std::future_status::ready) return nullptr;
    return f.get();
  }

  // Ends the loop with its services before the runtime goes. A host start under way runs to its end
  // first (its encoder probe included, which a loaded machine makes slow); the bound is only a hang guard.
  void stop_loop() {
    // cancel() is only a request; the wait below is what shows that the loop has ended.
    loop_.cancel();
    EXPECT_TRUE(qbtest::wait_until([&] { return loop_.finished(); }));
    loop_ = {};
  }

  qbtest::TempDir dir_;
  std::optional<std::string> old_;
  zq::TaskHandle loop_;
};

// The first start finds an empty folder and must default to on; the second finds host_enabled=0.
// Each has its own runtime, so nothing carries over but the folder.
TEST_F(BridgeLoopConfig, host_enabled_comes_from_the_configuration_and_defaults_to_on) {
  {
    BridgeRuntime runtime;
    auto bus = start_loop(runtime, 1);
    ASSERT_TRUE(bus);
    EXPECT_TRUE(bus->host->enabled.load());
    stop_loop();
  }
  const auto app = dir_.path() / "Quorblend";
  ASSERT_TRUE(platform::ensure_dir(app));
  ASSERT_TRUE(platform::replace_file(app / "config.ini", std::string_view("host_enabled=0\n")));
  {
    BridgeRuntime runtime;
    auto bus = start_loop(runtime, 1);
    ASSERT_TRUE(bus);
    EXPECT_FALSE(bus->host->enabled.load());
    stop_loop();
  }
}

#ifndef _WIN32
// Sets up what an interrupted session leaves behind: a monitor with HDR on and a file naming it.
// The start must switch HDR off, log that once and remove the file, or a later start would do it
// again.
TEST_F(BridgeLoopConfig, a_start_switches_off_the_hdr_an_earlier_run_left_on) {
  auto pc = host::sim::pc_with_monitors({{"Dell U2720Q", host::sim::sim_mode(2560, 1440, 60), {}, true}}, false);
  pc.monitors[0].hdr_enabled = true;
  host::sim::set_display_pc(pc);
  const auto host_dir = dir_.path() / "Quorblend" / "host";
  ASSERT_TRUE(platform::ensure_dir(host_dir));
  ASSERT_TRUE(platform::replace_file(host_dir / "hdr-switched.txt", std::string_view("hdr=\\\\.\\DISPLAY1\n")));
  {
    BridgeRuntime runtime;
    ASSERT_TRUE(start_loop(runtime, 1));
    const std::string line =
        "pantalla: se ha apagado «Usar HDR» en \\\\.\\DISPLAY1 (lo encendió una sesión anterior que no llegó a apagarlo)";
    // The bus can arrive before the switch-off is done, hence the wait for the line.
    EXPECT_TRUE(qbtest::wait_until([&] { return log_count(line) != 0; }));
    EXPECT_EQ(log_count(line), 1);
    stop_loop();
  }
  EXPECT_FALSE(host::sim::display_pc().monitors[0].hdr_enabled);
  EXPECT_FALSE(std::filesystem::exists(host_dir / "hdr-switched.txt"));
  // The simulated PC is shared state, so it is emptied for the tests that follow.
  host::sim::set_display_pc({});
}
#endif

}  // namespace
}  // namespace quorblend::shell

namespace quorblend::shell {
namespace {

// Destroys the runtime while a job sleeps for 300 ms in its pool. The 5 s limit leaves room for
// waiting the job out and still catches a hang.
TEST(BridgeRuntime, goes_down_while_a_blocking_job_is_still_running) {
  auto runtime = std::make_unique<BridgeRuntime>();
  std::atomic<bool> started{false};
  auto pool = runtime->blocking();
  // The pool and the flag are passed as parameters because these are copied into the coroutine's
  // frame; captures would die with the temporary lambda while the coroutine is still running.
  zq::TaskHandle::spawn(runtime->executor(), [](std::shared_ptr<zq::BlockingPool> p, std::atomic<bool>* s) -> asio::awaitable<void> {
    auto job = [s] {
      *s = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return 1;
    };
    (void)co_await p->run(std::move(job));
  }(pool, &started));
  ASSERT_TRUE(qbtest::wait_until([&] { return started.load(); }));
  // Drops the test's own reference, so that it does not keep the pool alive past the runtime.
  pool.reset();
  const auto t0 = std::chrono::steady_clock::now();
  runtime.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
}  // namespace quorblend::shell
