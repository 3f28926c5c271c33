#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "platform/log.hpp"
#include "qbtest/app_data_sandbox.hpp"
#include "qbtest/temp_dir.hpp"
#include "qbtest/wait.hpp"
#include "zq/bus/async.hpp"
#include "zq/pads/usbip_attach.hpp"
#include "zq/bus/ui_bus.hpp"

namespace quorblend::zq {
namespace {

using namespace std::chrono_literals;

bool logged(std::string_view part) {
  for (const auto& line : platform::log_tail().lines()) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

class UsbipAttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before anything is launched, because the child process learns from this variable which
    // folder holds its scripts and its call record.
    ASSERT_TRUE(platform::set_env_var("QB_FAKE_USBIP_DIR", platform::path_to_utf8(dir.path())));
    // Copied before the edits below, since usbip_environment() hands out the live object; TearDown
    // also undoes later changes such as a shortened time limit.
    saved = usbip_environment();
    usbip_environment().fixed_paths = {QB_FAKE_USBIP};
    // With both path sources switched off, the fixed path is the only candidate, so a usbip.exe
    // installed on the machine can't be picked up.
    usbip_environment().read_process_path = false;
    usbip_environment().path_variable.reset();
  }
  void TearDown() override { usbip_environment() = saved; }
  // Sets the output, error text and exit code for one subcommand, replacing what an earlier call
  // set. Binary mode keeps the line endings exactly as the test wrote them.
  void script(const std::string& command, const std::string& out, const std::string& err = "", int code = 0) {
    std::ofstream(dir.path() / (command + ".out"), std::ios::binary) << out;
    std::ofstream(dir.path() / (command + ".err"), std::ios::binary) << err;
    std::ofstream(dir.path() / (command + ".code")) << code;
  }
  // One entry per run of the program, its arguments joined by "|". If nothing ran there is no
  // file, and the result is empty.
  std::vector<std::string> calls() {
    std::ifstream in(dir.path() / "calls.txt");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  qbtest::TempDir dir;
  UsbipEnvironment saved;
};

TEST(UsbipFind, FirstExistingFileWins) {
  qbtest::TempDir d;
  const auto first = d.path() / "a" / "usbip.exe";
  const auto second = d.path() / "b" / "usbip.exe";
  std::filesystem::create_directories(first);  // a folder named usbip.exe is skipped
  std::filesystem::create_directories(second.parent_path());
  std::ofstream(second) << "x";
  UsbipEnvironment env;
  env.fixed_paths = {first, second};
  env.read_process_path = false;
  EXPECT_EQ(find_usbip_exe(env), second);
  env.fixed_paths = {first};
  // The fixed path is now only the folder, so the search falls through to this list, split at ";",
  // and passes over the entry that doesn't exist.
  env.path_variable = platform::path_to_utf8(d.path() / "none") + ";" + platform::path_to_utf8(d.path() / "b");
  EXPECT_EQ(find_usbip_exe(env), second);
  env.path_variable.reset();
  EXPECT_EQ(find_usbip_exe(env), std::nullopt);
}

TEST(UsbipPorts, StalePortsOfThisServer) {
  // Entries 02 and 09 name another server port, and xx isn't a number, while "+4" is read as 4.
  // 1-10 merely begins with 1-1, and 1-1.x has no digits after the dot. Entry 10 differs from the
  // accepted 08 only in its last number, 32 instead of 12.
  const std::string listing =
      "Imported USB devices\r\n====================\r\nPort 01: <Port in Use> at Full Speed(12Mbps)\r\n"
      "       Microsoft : Xbox One Controller (045e:02ea)\r\n"
      "       1-1 -> usbip://127.0.0.1:3240/1-1\r\n"
      "Port 02: <Port in Use>\n       -> usbip://127.0.0.1:3241/1-1\n"
      "Port 03: x\n       -> usbip://127.0.0.1:3240/1-2\n"
      "Port xx: bad\n       -> usbip://127.0.0.1:3240/1-1\n"
      "Port +4:\n  usbip://127.0.0.1:3240/1-1\n"
      "Port 05:\n  -> usbip://127.0.0.1:3240/1-1.1234567890123\n"
      "Port 06:\n  -> usbip://127.0.0.1:3240/1-10\n"
      "Port 07:\n  -> usbip://127.0.0.1:3240/1-1.x\n"
      "Port 08:\n  -> usbip://127.0.0.1:3240/17-3.29.8.1.30.12\n"
      "Port 09:\n  -> usbip://127.0.0.1:3241/17-3.29.8.1.30.12\n"
      "Port 10:\n  -> usbip://127.0.0.1:3240/17-3.29.8.1.30.32\n";
  // Bus id 1-1, the per-attach ids (six ports in the path) and the older "1-1.{digits}", of this
  // server only.
  EXPECT_EQ(stale_usbip_ports(listing, 3240), (std::vector<std::uint32_t>{1, 4, 5, 8}));
}

TEST_F(UsbipAttachTest, StalePortDetachedThenAttached) {
  script("port", "Port 01: <Port in Use>\n  -> usbip://127.0.0.1:3240/1-1\n");
  script("detach", "port 1 is successfully detached\n");
  // The port comes from the 3; the text line before it must not disturb the reading.
  script("attach", "pasos\n3\n");
  AttachedPort port = std::make_shared<std::atomic<std::uint32_t>>(0);
  usbip_attach_task(UsbipAttachRequest{3240, "1-1", {}}, nullptr, port, 0ms);
  EXPECT_EQ(calls(), (std::vector<std::string>{"port", "detach|-p|1",
                                               "--tcp-port|3240|attach|-r|127.0.0.1|-b|1-1|--terse"}));
  EXPECT_EQ(port->load(), 3u);
  EXPECT_TRUE(usbip_attached().load());
  EXPECT_TRUE(logged("driver: puerto 1 apuntaba a este puente; se suelta"));
  EXPECT_TRUE(logged("driver: detach del puerto 1: port 1 is successfully detached"));
  EXPECT_TRUE(logged("driver: adjuntado (puerto 3 del hub virtual)"));

  // The guard's release detaches the attached port before it is gone (without a pool, on its own
  // thread); a second release finds nothing.
  { AttachGuard guard(port, nullptr); }
  EXPECT_EQ(port->load(), 0u);
  EXPECT_EQ(calls().size(), 4u);
  EXPECT_EQ(calls().back(), "detach|-p|3");
  EXPECT_FALSE(usbip_attached().load());
  // The port is already 0, so the call count stays at 4.
  release_usbip_port(port, nullptr);
  EXPECT_EQ(calls().size(), 4u);

  // With a pool, the detach runs there and the pool's stop waits for it; one that the stop finds still
  // queued (the pool's one thread held in its start until the stop began) is run then, never dropped;
  // after the stop it runs on the caller.
  enum class Pool { Running, QueuedAtStop, Stopped };
  for (const Pool when : {Pool::Running, Pool::QueuedAtStop, Pool::Stopped}) {
    usbip_attach_task(UsbipAttachRequest{3240, "1-1", {}}, nullptr, port, 0ms);
    ASSERT_EQ(port->load(), 3u);
    // Taken after the attach, which itself adds calls, so the release must account for exactly one
    // more.
    const std::size_t before = calls().size();
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    // The single worker waits in its start callback until go is set, which lets the test decide
    // whether the detach is still queued when the stop begins.
    auto pool = std::make_shared<BlockingPool>([started] { started.wait(); }, 1);
    if (when == Pool::Stopped) pool->stop();
    { AttachGuard guard(port, nullptr, pool); }
    if (when == Pool::QueuedAtStop) {
      // The stop waits for the held worker, so calling it on this thread would never reach
      // go.set_value().
      std::thread stopper([&] { pool->stop(); });
      // The stop has begun once it has taken the pool's threads.
      EXPECT_TRUE(qbtest::wait_until([&] { return pool->thread_count() == 0; }));
      go.set_value();
      stopper.join();
    } else {
      go.set_value();
      pool->stop();
    }
    const int n = static_cast<int>(when);
    EXPECT_EQ(port->load(), 0u) << n;
    EXPECT_EQ(calls().size(), before + 1) << n;  // once
    EXPECT_EQ(calls().back(), "detach|-p|3") << n;
  }
}

// An attach and its guard, in either order: the port is detached exactly once, by the guard when the
// attach ended first, else by the attach's own late release; an attach that got no port detaches nothing.
TEST_F(UsbipAttachTest, ThePortOfAnAttachEndingAfterItsGuardIsDetachedOnceByTheAttach) {
  // An empty listing means no stale port is detached, so a detach seen here can only come from the
  // guard or the late release.
  script("port", "");
  script("detach", "port 6 is successfully detached\n");
  struct Case {
    bool guard_first;
    bool attached;
  };
  for (const Case c : {Case{false, true}, Case{true, true}, Case{true, false}}) {
    script("attach", c.attached ? "6\n" : "", c.attached ? "" : "no", c.attached ? 0 : 1);
    AttachedPort port = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto guard = std::make_unique<AttachGuard>(port, nullptr);
    // Taken while the guard exists, because in two of the cases it is called after the guard is
    // gone.
    const LateAttachRelease late = guard->late_release();
    if (c.guard_first) guard.reset();
    usbip_attach_task(UsbipAttachRequest{3240, "1-1", {}}, nullptr, port, 0ms);
    // With the guard still alive this leaves the port to the reset below. With the guard gone, it
    // detaches port 6 itself and the reset acts on an empty pointer.
    late();
    guard.reset();
    const auto all = calls();
    const std::string what = std::to_string(c.guard_first) + std::to_string(c.attached);
    EXPECT_EQ(std::count(all.begin(), all.end(), "detach|-p|6"), c.attached ? 1 : 0) << what;
    EXPECT_EQ(port->load(), 0u) << what;
    EXPECT_FALSE(usbip_attached().load()) << what;
    // Each case counts from an empty record; otherwise the second would also see the first one's
    // detach.
    std::filesystem::remove(dir.path() / "calls.txt");
  }
}

TEST_F(UsbipAttachTest, TheAttachIsToldItsOwnBusIdAndItsProcessIdIsReported) {
  script("port", "");
  script("attach", "5\n");
  std::atomic<std::uint32_t> started{0};
  UsbipAttachRequest request{3240, "1-1.48151623", [&](std::uint32_t pid) { started = pid; }};
  usbip_attach_task(request, nullptr, std::make_shared<std::atomic<std::uint32_t>>(0), 0ms);
  EXPECT_EQ(calls().back(), "--tcp-port|3240|attach|-r|127.0.0.1|-b|1-1.48151623|--terse");
  std::ifstream pid_file(dir.path() / "attach.pid");
  std::uint32_t own = 0;
  pid_file >> own;
  // Without this check, an unreadable pid file and a callback that never ran would compare equal
  // as 0.
  EXPECT_NE(own, 0u);
  EXPECT_EQ(started.load(), own);  // the id the program itself reported
}

TEST_F(UsbipAttachTest, FailedAttachShowsTheStatus) {
  script("port", "");
  // The error text is empty, so the reason shown is the last output line, "no se pudo", without
  // "algo".
  script("attach", "algo\nno se pudo\n", "", 1);
  boost::asio::io_context io;
  auto ui = std::make_shared<UiBus>(io.get_executor(), false);
  // A nonzero start value shows that a failed attach doesn't write the port, not even to clear it.
  AttachedPort port = std::make_shared<std::atomic<std::uint32_t>>(7);
  usbip_attach_task(UsbipAttachRequest{3240, "1-1", {}}, ui, port, 0ms);
  EXPECT_EQ(port->load(), 7u);  // left as it was
  EXPECT_TRUE(logged("driver: usbip attach falló (exit code: 1): no se pudo"));
  const auto kept = ui->last_status.copy();
  ASSERT_TRUE(kept && *kept);
  const auto& status = *kept;
  EXPECT_NE(status->find("\"key\":\"main.bst.attachFailed\""), std::string::npos) << *status;
  EXPECT_NE(status->find("\"v\":\"0.9.7.5\""), std::string::npos) << *status;
  EXPECT_NE(status->find("Windows no ha adjuntado el mando: usbip attach falló (exit code: 1): no se pudo. Comprueba el "
                         "driver usbip-win2 (0.9.7.5)."),
            std::string::npos)
      << *status;
}

TEST_F(UsbipAttachTest, HungChildIsKilledAtTheTimeLimit) {
  script("port", "");
  std::ofstream(dir.path() / "attach.sleep") << 20000;
  usbip_environment().time_limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  usbip_attach_task(UsbipAttachRequest{3240, "1-1", {}}, nullptr, std::make_shared<std::atomic<std::uint32_t>>(0), 0ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // The 300 ms limit is logged in whole seconds, hence 0.
  EXPECT_TRUE(logged("driver: usbip attach no terminó en 0 s; se ha cerrado"));
}

TEST_F(UsbipAttachTest, MissingProgramAndPortZero) {
  usbip_environment().fixed_paths = {dir.path() / "nada.exe"};
  usbip_attach_task(UsbipAttachRequest{3240, "1-1", {}}, nullptr, std::make_shared<std::atomic<std::uint32_t>>(0), 0ms);
  EXPECT_TRUE(logged("driver: no se encuentra usbip.exe: el driver usbip-win2 no está instalado"));
  // Raised by hand to show that detaching port 0 clears the flag without running the program.
  usbip_attached().store(true);
  usbip_detach(0);
  EXPECT_FALSE(usbip_attached().load());
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace quorblend::zq
