// What a video run does when its screen goes away or its picture is wrong from the start.
//
// A lost screen (the duplication's access lost, a locked desktop, an exclusive full-screen game) is
// reopened in place, at most every 500 ms; when it comes back with another size or format, or stays
// away for twelve attempts, the run ends asking `run_video_thread` to rebuild capture, compositor and
// encoder. The first run of a session also ends with a rebuild when its picture is black from the
// start (tiny key frames and almost no bytes in its first three seconds). All of it is per run, on
// the video thread, and takes its instants from the caller so it can be driven on a virtual clock.

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "stream_capture/capture.hpp"
#include "stream_host/media/video_thread.hpp"

namespace quorblend::host {

class CaptureLoss {
 public:
  using Clock = std::chrono::steady_clock;
  using LogLine = std::function<void(std::string)>;

  // `output_name` is the captured output's device name (empty when it could not be read).
  CaptureLoss(Clock::time_point run_start, std::string output_name, bool first_run, LogLine log);

  struct Outcome {
    // The screen came back: the caller restarts the vblank clock and the refresh measurement and asks
    // for a keyframe.
    bool reopened = false;
    // The run ends with this (a rebuild request or the capture's own error).
    std::optional<pipeline_result::Failed> end;
    // Neither: the caller sleeps 10 ms and polls again.
  };
  // A failed poll. `earlier_reopens` counts the reopens the run made before its first frame.
  Outcome poll_failed(const capture::CaptureError& error, capture::ScreenCapture& capture, Clock::time_point now,
                      std::uint32_t earlier_reopens = 0);

  // After every frame handed to the sender; a rebuild request when the picture is black from the start.
  std::optional<pipeline_result::Failed> frame_sent(std::uint64_t encoded_bytes, bool keyframe, Clock::time_point now);

  std::uint32_t reopen_count() const { return reopen_count_; }
  // The captured output's device name: the run's, or the one the last reopen found the monitor under.
  const std::string& output_name() const { return output_name_; }

 private:
  Clock::time_point run_start_;
  Clock::time_point last_reopen_attempt_;
  std::string output_name_;
  bool first_run_;
  LogLine log_;
  std::uint32_t reopen_count_ = 0;
  std::uint32_t reopen_failures_ = 0;
  std::uint64_t largest_keyframe_ = 0;
  std::uint64_t run_bytes_ = 0;
};

// The detail of the rebuild a device's monitor request ends the run with.
std::string monitor_switch_detail(const std::string& output_name);

}  // namespace quorblend::host
