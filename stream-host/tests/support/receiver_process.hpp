#pragma once
// A receiver program (the Python video client) run beside a test or bench: its standard output is read
// on a thread of its own and handed over line by line as it comes, so the caller can keep serving the
// session in the meantime.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorblend::host::test {

class ReceiverProcess {
 public:
  explicit ReceiverProcess(const std::string& command) {
    pipe_ = popen(command.c_str(), "r");
    if (pipe_) reader_ = std::thread([this] { read_lines(); });
  }
  ~ReceiverProcess() {
    if (reader_.joinable()) reader_.join();
    if (pipe_) pclose(pipe_);
  }
  ReceiverProcess(const ReceiverProcess&) = delete;
  ReceiverProcess& operator=(const ReceiverProcess&) = delete;

  std::vector<std::string> take_lines() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  bool done() const { return done_; }
  bool started() const { return pipe_ != nullptr; }

 private:
  void read_lines() {
    char buf[512];
    while (fgets(buf, sizeof buf, pipe_)) {
      std::string line(buf);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    }
    done_ = true;
  }
  FILE* pipe_ = nullptr;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::atomic<bool> done_{false};
};

}  // namespace quorblend::host::test
