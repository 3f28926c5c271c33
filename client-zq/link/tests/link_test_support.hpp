#pragma once
// Helpers of the link's tests: running a coroutine to its end on a private io_context within a time
// bound, in-memory byte streams, and a link key store in a folder of its own.

#include <chrono>
#include <deque>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#ifdef QB_PHONE_SERVER_SCRIPT
#include <cstdio>

#include <nlohmann/json.hpp>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "qbtest/temp_dir.hpp"
#include "zq/link/key_store.hpp"
#include "zq/link/noise_stream.hpp"
#ifndef _WIN32
#include "platform/sim/control.hpp"
#endif

namespace linktest {

namespace asio = boost::asio;
using quorblend::zq::link::Bytes;
using quorblend::zq::link::IoResult;

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

inline void run_until_done(asio::io_context& io, asio::awaitable<void> task, std::chrono::milliseconds bound) {
  bool done = false;
  std::exception_ptr failure;
  io.restart();
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    io.stop();  // other work left on the context (a waiting peer) does not keep the test here
  });
  io.run_for(bound);
  if (failure) std::rethrow_exception(failure);
  if (!done) ADD_FAILURE() << "the coroutine did not end in time";
}

// Runs the coroutine on `io` until it ends; a coroutine still running after `bound` fails the test.
template <class T>
std::optional<T> run_bounded(asio::io_context& io, asio::awaitable<T> task,
                             std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  std::optional<T> result;
  run_until_done(io, store_result(std::move(task), result), bound);
  return result;
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// A reader that hands out scripted chunks, each after an optional pause; the end of the script is the
// end of the stream.
class ScriptedReader final : public quorblend::zq::link::AsyncLinkReader {
 public:
  struct Chunk {
    Bytes bytes;
    std::chrono::milliseconds pause{0};
  };
  void add(Bytes bytes, std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    chunks_.push_back(Chunk{std::move(bytes), pause});
  }
  void fail_after_chunks(quorblend::zq::link::IoError error) { error_ = std::move(error); }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    if (chunks_.empty()) {
      if (error_) co_return std::unexpected(*error_);
      co_return 0;
    }
    Chunk& chunk = chunks_.front();
    if (chunk.pause.count() > 0) {
      co_await sleep_for(chunk.pause);
      chunk.pause = std::chrono::milliseconds(0);
    }
    const std::size_t n = std::min(into.size(), chunk.bytes.size());
    std::copy_n(chunk.bytes.begin(), n, into.begin());
    chunk.bytes.erase(chunk.bytes.begin(), chunk.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.bytes.empty()) chunks_.pop_front();
    co_return n;
  }

 private:
  std::deque<Chunk> chunks_;
  std::optional<quorblend::zq::link::IoError> error_;
};

// A writer that keeps what it was given; it can take at most `max_per_write` bytes per call, and fail.
class RecordingWriter final : public quorblend::zq::link::AsyncLinkWriter {
 public:
  explicit RecordingWriter(Bytes* sink, std::size_t max_per_write = 1 << 30) : sink_(sink), max_(max_per_write) {}
  std::optional<quorblend::zq::link::IoError> fail_with;
  int flushes = 0;

  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> bytes) override {
    if (fail_with) co_return std::unexpected(*fail_with);
    const std::size_t n = std::min(bytes.size(), max_);
    sink_->insert(sink_->end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  asio::awaitable<IoResult<void>> flush() override {
    ++flushes;
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }

 private:
  Bytes* sink_;
  std::size_t max_;
};

// LOCALAPPDATA (and on the simulated PC the sealing user) pointed at a fresh folder for one test.
class StoreFolder {
 public:
  StoreFolder() {
    previous_ = quorblend::platform::env_var_exact("LOCALAPPDATA");
    EXPECT_TRUE(quorblend::platform::set_env_var("LOCALAPPDATA", quorblend::platform::path_to_utf8(dir_.path())));
#ifndef _WIN32
    quorblend::platform::sim::set_user_key_file(dir_.path() / "user.key");
#endif
  }
  ~StoreFolder() {
    (void)quorblend::platform::set_env_var("LOCALAPPDATA", previous_);
#ifndef _WIN32
    quorblend::platform::sim::set_user_key_file(std::nullopt);
#endif
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path link_bin() const { return dir_.path() / "Quorblend" / "link.bin"; }
  std::filesystem::path link_tmp() const { return dir_.path() / "Quorblend" / "link.tmp"; }

 private:
  qbtest::TempDir dir_;
  std::optional<std::string> previous_;
};

inline Bytes bytes_of(std::string_view hex_or_text, bool hex = false) {
  Bytes out;
  if (!hex) return Bytes(hex_or_text.begin(), hex_or_text.end());
  for (std::size_t i = 0; i + 1 < hex_or_text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex_or_text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

#ifdef QB_PHONE_SERVER_SCRIPT
}  // namespace linktest
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
extern char** environ;
namespace linktest {

// The phone's static private key the test phone server answers with.
inline const std::string kPhoneServerStaticHex(64, '1');

// One run of the test phone server (phone_server.py, an independent Noise responder): it prints the
// port it listens on, serves what its arguments ask, then prints a JSON report of what it saw.
class PhoneServer {
 public:
  explicit PhoneServer(const std::vector<std::string>& args) {
    std::vector<std::string> words{"/usr/bin/python3", QB_PHONE_SERVER_SCRIPT, "--static", kPhoneServerStaticHex};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]), ::close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]), ::close(out[1]);
    if (spawned != 0) {
      ::close(in[1]), ::close(out[0]);
      pid_ = -1;
      ADD_FAILURE() << "the phone server did not start: " << spawned;
      return;
    }
    control_ = in[1];
    pipe_ = ::fdopen(out[0], "r");
    char line[256] = {};
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr && std::sscanf(line, "PORT %hu", &port_) == 1) return;
    ADD_FAILURE() << "the phone server did not start: " << line;
  }
  ~PhoneServer() { finish(); }
  PhoneServer(const PhoneServer&) = delete;
  PhoneServer& operator=(const PhoneServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The address the owner stores for the phone: the link goes to the port after it.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_ - 1); }

  // A server started with "--told" hangs up when told (and when the test is over).
  void hang_up() {
    if (control_ < 0) return;
    // The server may be gone already: no SIGPIPE for this thread, and none left pending.
    sigset_t pipe_only, before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    const bool broken = ::write(control_, "hangup\n", 7) < 0 && errno == EPIPE;
    if (broken) {
      const timespec none{};
      (void)sigtimedwait(&pipe_only, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  // Waits for the server to end and gives its report; `clean` when the PC is not expected to hang up
  // on it (the report then carries no error).
  nlohmann::json report(bool clean = true) {
    std::string last;
    std::vector<char> line(1 << 20);
    while (pipe_ != nullptr && std::fgets(line.data(), static_cast<int>(line.size()), pipe_) != nullptr) last = line.data();
    finish();
    auto parsed = nlohmann::json::parse(last, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << last;
    if (clean) {
      EXPECT_FALSE(parsed.contains("error")) << last;
    }
    return parsed;
  }

 private:
  void finish() {
    if (control_ >= 0) ::close(control_);  // a "--told" server hangs up on this too
    control_ = -1;
    if (pipe_ != nullptr) std::fclose(pipe_);
    pipe_ = nullptr;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

  FILE* pipe_ = nullptr;
  int control_ = -1;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};
#endif

}  // namespace linktest
