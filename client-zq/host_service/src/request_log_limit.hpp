#pragma once
// Request log lines of peers that hold no paired certificate, limited per peer address: a flood of
// unauthenticated requests must not rotate the log's history out of both files. A line equal to the
// peer's last logged line is only counted; the rest are cut to 20 a second. Paired clients are
// never limited. Used by the host's event loop only (one thread).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "stream_host/state/host_event.hpp"

namespace quorblend::zq {

inline constexpr std::uint32_t kUnpairedRequestLinesPerSecond = 20;

class RequestLogLimit {
 public:
  // The lines to write for `event` seen at `now` (steady clock): its own line unless its peer is over
  // the limit, preceded by the summary of any peer whose second has ended with lines dropped.
  std::vector<std::string> lines_for(const host::HostEvent& event, std::chrono::nanoseconds now);

 private:
  struct Window {
    std::chrono::nanoseconds start{};
    std::uint32_t logged = 0;
    std::uint64_t dropped = 0;
    std::uint64_t repeats = 0;  // of `dropped`: the same line as the last one logged
    std::string last_line;
  };
  void close_ended_windows(std::chrono::nanoseconds now, std::vector<std::string>& out);

  std::map<std::string, Window> windows_;  // by the peer's address text
};

}  // namespace quorblend::zq
