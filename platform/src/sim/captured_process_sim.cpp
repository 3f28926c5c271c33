// The simulated PC runs helper programs as real processes (a test's stand-in for the Windows tool).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/captured_process.hpp"

extern char** environ;

namespace quorblend::platform {
namespace {

// Both ends start at -1 and the destructor skips that value, so the early returns release whatever
// was opened. Code that closes an end itself must put -1 back, or the number would be closed
// twice.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
};

}  // namespace

Result<CapturedOutput> run_captured(const CapturedRun& run) {
  Pipe out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) {
    return fail(ErrorKind::System, std::strerror(errno), static_cast<std::uint32_t>(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 copies do not inherit O_CLOEXEC, so the child keeps the pipes as its streams 1 and 2
  // while the original descriptors close at exec.
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string program = run.program.string();
  std::vector<std::string> args = run.args;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int started = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return fail(ErrorKind::NotFound, std::strerror(started), static_cast<std::uint32_t>(started));
  if (run.on_started) run.on_started(static_cast<std::uint32_t>(pid));
  ::close(out.fd[1]);
  // The parent's write ends have to go: while one is open, read never reports end of file and the
  // loop below would run until the deadline.
  out.fd[1] = -1;
  ::close(err.fd[1]);
  err.fd[1] = -1;

  CapturedOutput result;
  const auto deadline = std::chrono::steady_clock::now() + run.time_limit;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Truncated to milliseconds, so less than one whole millisecond left already counts as timed
    // out.
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips a negative descriptor and reports no events for it, so a finished stream
        // stays out of later rounds.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  // The child is killed and then reaped, so no zombie stays behind; the output read so far is
  // still returned.
  if (result.timed_out) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return result;
  }
  // The streams closed; the child may still be on its way out.
  for (;;) {
    // Asked without blocking, so the deadline also holds for a child that closed its streams but
    // runs on.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.timed_out = true;
      return result;
    }
    ::usleep(5000);
  }
  // Death by a signal becomes 128 plus its number, as shells report it: SIGKILL, 9, gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace quorblend::platform
