#pragma once
// The session's video thread "quorblend-video": it raises its priority, then runs the video pipeline
// in a loop. One run opens the capture of one monitor, the compositor and the encoder on the capture's
// device, and streams (capture, convert, encode, packetise with FEC, seal, pace) until the session
// stops it or until something only a new run can cure happens: a monitor switch, or a lost capture
// that asks to be rebuilt. Between runs the thread builds again or ends with one fatal session error.
//
// Everything leaves as SessionEvents (log lines and at most one fatal error); the thread never writes
// the log itself. Runs on its own thread; the session talks to it only through VideoControl.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "stream_host/stream/media_control.hpp"

namespace quorblend::host {

namespace pipeline_result {
struct Stopped {};
struct Panicked {
  std::string payload;  // panic_payload_text of what was thrown
};
struct Failed {
  std::string key;  // a page message key, or "capture.switch" / "capture.rebuild"
  std::string detail;
  bool delivered_images = false;  // the run had captured images before it failed
};
}  // namespace pipeline_result
using PipelineResult = std::variant<pipeline_result::Stopped, pipeline_result::Panicked, pipeline_result::Failed>;

// What one run gets besides its parameters.
struct VideoRunContext {
  const SessionEventSender* events = nullptr;
  std::shared_ptr<VideoControl> video;
  SharedUdpSocket socket;
  bool first_run = true;
};

// One pipeline run on this PC.
using PipelineRunner = std::function<PipelineResult(const StreamParams& params, const VideoRunContext& context)>;

struct VideoThreadOptions {
  // The pause before a rebuilt run (300 ms); tests shorten it.
  std::chrono::milliseconds rebuild_pause{300};
  // The thread's priority line (raise_stream_thread_priority for video by default).
  std::function<std::string()> raise_priority;
  // The load monitor's body, started on its own thread; none: no load monitor.
  std::function<void(SessionEventSender, std::shared_ptr<VideoControl>)> load_monitor;
};

// The thread body. Returns when the session stopped the video or after the fatal error was sent.
void run_video_thread(VideoJob job, const PipelineRunner& run, const VideoThreadOptions& options = {});

// The text of a caught exception: its what() for a standard exception or a thrown text, otherwise "?".
std::string panic_payload_text(const std::exception_ptr& payload);

// The key as a text that lives as long as the process (session errors keep their key by reference).
std::string_view session_error_key(std::string_view key);

StreamParams clone_video_stream_params(const StreamParams& params);

// The video thread of this PC: desktop duplication and the D3D11 compositor on Windows.
std::function<void(VideoJob)> windows_video_thread();

}  // namespace quorblend::host
