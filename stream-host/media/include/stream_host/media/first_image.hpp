// The first image of a video run and the holds before a frame is encoded.
//
// Duplication and Windows Graphics Capture hand over an image only when the desktop changes: on a
// still desktop (above all an HDR one) a new run could wait for its first picture for ever. While a
// run has had no image the frame loop asks Windows to repaint, reopens a silent Windows Graphics
// Capture a few times, and in the end takes the first image itself as a picture of the screen. Every
// image then waits for the client's video address, and the first frame of an HDR stream waits (at most
// 1.5 s) for the session's HDR notice to the client. All of it runs on the video thread.

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "stream_capture/capture.hpp"
#include "stream_host/stream/media_control.hpp"
#include "stream_host/media/video_thread.hpp"

namespace quorblend::host {

class FirstImage {
 public:
  using Clock = std::chrono::steady_clock;
  using LogLine = std::function<void(std::string)>;

  FirstImage(Clock::time_point run_start, std::string output_name, LogLine log);

  struct Served {
    std::optional<capture::CapturedFrame> frame;  // the picture taken, handed on as a new image
    std::optional<pipeline_result::Failed> end;   // the run ends (the screen changed before any image)
  };
  // For an iteration whose poll gave no new image while the run has had none. Neither a frame nor an
  // end: the iteration ends and the loop waits for its next tick.
  Served serve_missing_image(capture::ScreenCapture& capture, float sdr_white_nits, Clock::time_point now,
                             VideoControl& video);

  std::uint32_t reopen_count() const { return reopen_count_; }

 private:
  void repaint(capture::ScreenCapture& capture, Clock::time_point now);

  Clock::time_point run_start_;
  Clock::time_point last_reopen_attempt_;
  std::optional<Clock::time_point> last_repaint_;
  std::uint32_t reopen_count_ = 0;
  bool repaint_requested_ = false;
  std::string output_name_;
  LogLine log_;
};

// Counts one poll of the capture into the video record's capture counters.
void count_capture_result(VideoControl& video, const std::optional<capture::CapturedFrame>& polled, bool have_image);

// The first frame of an HDR stream waits until the session told the client that the stream is HDR, at
// most 1.5 s; true: hold this frame (the caller sleeps 4 ms and ends the iteration).
bool hold_first_hdr_frame(VideoControl& video, std::uint64_t batches_sent,
                          std::optional<std::chrono::steady_clock::time_point>& wait_start,
                          std::chrono::steady_clock::time_point now, const FirstImage::LogLine& log);

}  // namespace quorblend::host
