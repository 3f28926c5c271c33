// The repair (FEC parity) share of a video run, following the losses the client reports.
//
// The client asks for a share (5..60 %, 20 by default) when the stream starts and may change it later;
// that request is the floor. Each unrecoverable frame the client reports (a key-frame request or a
// reference invalidation) tells the host that a block lost more datagrams than its parity covers: the
// share rises at once by `kRaiseStep` points, at most once per `kRaiseHold` (one loss is often reported
// more than once). After `kQuietSpan` without a report it falls by `kLowerStep` points, and again after
// each further quiet span, down to the floor. Near the share a lossy link needs, reports then come only
// now and then: on random loss of 10 % the share settles at 30–40 % for frames of 40 data datagrams,
// where a frame is lost a few times a minute instead of every second.
//
// A frame's parity comes out of the bit rate the client asked for (the encoder gets the rest), so a
// higher share costs picture detail, not bytes on the wire.
//
// Key frames get a share of their own, `kKeyExtra` points above the frame share while it is raised: a
// lost key frame costs another round trip and every frame until the next key frame arrives, and key
// frames are the frames that answer a loss. At the floor (no loss seen) they keep the floor.
//
// Runs on the video thread only; the caller hands in what the control stream received.

#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace quorblend::host {

class RepairShare {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::uint32_t kMinPercent = 5;
  static constexpr std::uint32_t kMaxPercent = 60;
  static constexpr std::uint32_t kRaiseStep = 10;
  static constexpr std::uint32_t kLowerStep = 5;
  static constexpr std::uint32_t kKeyExtra = 15;
  static constexpr auto kRaiseHold = std::chrono::milliseconds(500);
  static constexpr auto kQuietSpan = std::chrono::seconds(10);

  // A change of the share in force, with the text of its reason for the log.
  struct Change {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    std::string losses;  // "2 en 10 s", "ninguna en 10 s"
  };

  explicit RepairShare(Clock::time_point run_start) : last_change_(run_start) {}

  // The client's request, limited to 5..60: the floor. A request above the share in force is the share
  // at once; one below lowers the floor and leaves what losses added on top of it.
  void set_request(std::uint32_t percent);
  std::uint32_t request() const { return request_; }

  // `reports` loss reports came since the last call. Returns the change of the share, if any.
  std::optional<Change> update(Clock::time_point now, std::uint64_t reports);

  std::uint32_t percent() const;
  std::uint32_t key_percent() const;

 private:
  std::uint32_t request_ = 20;
  std::uint32_t raised_ = 0;  // points above the request that losses added
  Clock::time_point last_change_;
  std::optional<Clock::time_point> last_raise_;
  std::optional<Clock::time_point> last_report_;
  std::deque<Clock::time_point> recent_;  // reports of the last quiet span
};

}  // namespace quorblend::host
