// The bridge loop's UI server in a process with few file handles: a child of this test binary with a low
// file limit starts the loop as the program does, and this process floods its UI port with idle
// connections from outside that limit. The server keeps its connections below the limit (it closes the
// oldest idle ones), so no accept fails for want of a handle and the page is answered during the flood;
// it answers after the flood too, and stops cleanly. (A full file table met anyway, through handles the
// server does not hold, is the UI server's own tests' case.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client_host/bridge.hpp"
#include "loopback_client.hpp"
#include "qbtest/free_ports.hpp"
#include "qbtest/temp_dir.hpp"
#include "qbtest/wait.hpp"
#include "zq/core/log.hpp"

extern char** environ;

namespace quorblend::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr rlim_t kChildFileLimit = 200;
constexpr const char* kChildPortVariable = "QB_TEST_FILE_LIMIT_UI_PORT";

// The child's side: the loop with few file handles, until this process closes the child's stdin.
TEST(UiServerFileLimit, DISABLED_child_runs_the_loop_with_few_file_handles) {
  const char* port_text = std::getenv(kChildPortVariable);
  ASSERT_NE(port_text, nullptr) << "started only by the test below";
  const rlimit limit{kChildFileLimit, kChildFileLimit};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  BridgeRuntime runtime;
  BridgeLoopOptions options;
  options.ui_port = static_cast<std::uint16_t>(std::atoi(port_text));
  options.blocking = runtime.blocking();
  options.updater = false;
  const auto ports = qbtest::free_ports(6);
  options.host_ports = zq::HostPorts{ports[0], ports[1], ports[2], ports[3], ports[4], ports[5]};
  auto loop = zq::TaskHandle::spawn(runtime.executor(), bridge_loop(std::move(options)));
  // The loop prints the page's address once it listens; this process reads it from our stdout.
  char byte = 0;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  // A host start under way runs to its end before the loop stops (its encoder probe included, which a
  // loaded machine makes slow); the bound is only a hang guard.
  loop.cancel();
  EXPECT_TRUE(qbtest::wait_until([&] { return loop.finished(); }));
  // The cap, taken from the limit, kept the flood from filling the file table.
  const auto logged = [](std::string_view part) {
    for (const auto& line : zq::log_tail().lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_FALSE(logged("interfaz: no se pudo aceptar una conexión ("));
}

// A child process with pipes on its stdin and stdout; killed at the end if still running.
class Child {
 public:
  bool start(std::uint16_t ui_port, const std::filesystem::path& app_data) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> env_texts;
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("LOCALAPPDATA=")) env_texts.emplace_back(*e);
    }
    env_texts.push_back("LOCALAPPDATA=" + app_data.string());
    env_texts.push_back(std::string(kChildPortVariable) + "=" + std::to_string(ui_port));
    std::vector<char*> env;
    for (auto& e : env_texts) env.push_back(e.data());
    env.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=UiServerFileLimit.DISABLED_child_runs_the_loop_with_few_file_handles";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
    const int spawned = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (spawned != 0) pid_ = -1;
    return pid_ > 0;
  }

  // Reads the child's output until it holds `wanted`, at most until `deadline` (a deadline already past
  // takes what is there to read).
  bool wait_for_line(const std::string& wanted, Clock::time_point deadline) {
    for (;;) {
      if (output_.find(wanted) != std::string::npos) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) > 0) {
        char buf[4096];
        const ssize_t n = read(stdout_, buf, sizeof buf);
        if (n <= 0) return output_.find(wanted) != std::string::npos;
        output_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (Clock::now() >= deadline) return false;
    }
  }

  // Whether the child still runs.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    status_ = status;
    pid_ = -1;
    return false;
  }

  // Closes its stdin (its sign to stop) and waits for its end until `deadline`: its wait status, or
  // nothing when it had to be killed.
  std::optional<int> finish(Clock::time_point deadline) {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    while (running() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return std::nullopt;
    }
    // Whatever it still printed, for the failure message.
    wait_for_line("\x01", Clock::now());
    return status_;
  }

  const std::string& output() const { return output_; }

  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int status_ = 0;
  std::string output_;
};

// Opens a connection to 127.0.0.1:port without waiting for the handshake; -1 when no socket was had.
int open_idle_connection(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return fd;
}

TEST(UiServerFileLimit, a_flood_past_the_file_limit_leaves_the_server_listening_and_the_program_running) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan checks a dynamic type by writing the object's memory into a pipe it opens for the purpose;
  // with no file handle left every check fails and reports an invalid vptr (a two-line program shows
  // the same), and the sanitizer builds stop at the first report. What this test drives cannot run
  // there.
  GTEST_SKIP() << "UBSan's type check needs free file handles";
#endif
  constexpr std::size_t kFlood = 6000;
  // This side needs a handle for every connection of the flood.
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < kFlood + 200) {
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, kFlood + 200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  ASSERT_GE(own.rlim_cur, kFlood + 200) << "the hard file limit is too low for the flood";

  const std::uint16_t ui_port = qbtest::free_port();
  qbtest::TempDir app_data;
  Child child;
  ASSERT_TRUE(child.start(ui_port, app_data.path()));
  const std::string listening = "interfaz en http://127.0.0.1:" + std::to_string(ui_port) + "/#t=";
  ASSERT_TRUE(child.wait_for_line(listening, Clock::now() + 60s)) << child.output();

  std::vector<int> flood;
  flood.reserve(kFlood);
  for (std::size_t i = 0; i < kFlood; ++i) {
    const int fd = open_idle_connection(ui_port);
    ASSERT_GE(fd, 0) << "connection " << i;
    flood.push_back(fd);
  }
  // Past the cap the server closes the oldest connections that sent no head.
  const auto closed_by_server = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    return poll(&p, 1, 0) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  };
  const auto deadline = Clock::now() + 60s;
  bool some_closed = false;
  while (!some_closed && child.running() && Clock::now() < deadline) {
    for (std::size_t i = 0; i < 64 && !some_closed; ++i) some_closed = closed_by_server(flood[i]);
    if (!some_closed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(some_closed);
  EXPECT_TRUE(child.running()) << child.output();

  // The page is answered while the flood still holds its connections.
  const auto page_reply = [&] {
    qbtest::LoopbackConnection page(ui_port, 5s);
    if (!page.connected() ||
        !page.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ui_port) + "\r\nConnection: close\r\n\r\n")) {
      return std::string();
    }
    return page.read_to_end();
  };
  std::string during;
  const auto during_deadline = Clock::now() + 60s;
  while (child.running() && Clock::now() < during_deadline && during.rfind("HTTP/1.1 200", 0) != 0) {
    during = page_reply();
    if (during.rfind("HTTP/1.1 200", 0) != 0) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(during.substr(0, 15), "HTTP/1.1 200 OK");
  for (const int fd : flood) close(fd);

  // Once the flood is gone the page is served again (the server frees its handles as it finds them
  // closed, so a few tries may meet the full table).
  std::string reply;
  const auto page_deadline = Clock::now() + 60s;
  while (child.running() && Clock::now() < page_deadline && reply.rfind("HTTP/1.1 200", 0) != 0) {
    qbtest::LoopbackConnection page(ui_port, 5s);
    if (page.connected() &&
        page.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ui_port) + "\r\nConnection: close\r\n\r\n")) {
      reply = page.read_to_end();
    }
    if (reply.rfind("HTTP/1.1 200", 0) != 0) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");

  // The child's own hang guard for its loop's end (qbtest::kHangGuard) is two minutes.
  const auto status = child.finish(Clock::now() + 150s);
  ASSERT_TRUE(status.has_value()) << "the child did not stop\n" << child.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << (WIFSIGNALED(*status) ? "signal " + std::to_string(WTERMSIG(*status)) : "exit " + std::to_string(WEXITSTATUS(*status)))
      << "\n" << child.output();
}

}  // namespace
}  // namespace quorblend::shell
