/*
 * Runs the video pipeline in a loop on the calling thread and decides after each run whether to
 * rebuild or to end. Each pass takes a pending display change, calls the runner with a copy of the
 * parameters, and turns its result, or whatever it threw, into a stop, another pass or a fatal
 * error. Parameters and the rebuild count outlive a pass, so a switched display stays chosen
 * through later rebuilds. The control block carries the display request in, and the keyframe,
 * failed and stopped flags out.
 */
#include "stream_host/media/video_thread.hpp"

#include <mutex>
#include <set>
#include <thread>

#include "platform/threads.hpp"
#include "core/stream_priority.hpp"

namespace quorblend::host {
namespace {

// Consecutive rebuilds allowed before a lost capture ends the video.
constexpr std::uint32_t kMaxRebuilds = 6;

void start_load_monitor(const VideoThreadOptions& options, const SessionEventSender& events,
                        const std::shared_ptr<VideoControl>& video) {
  if (!options.load_monitor) return;
  try {
    // Detached, so nothing joins it: the thread holds its own callback, sender and control pointer
    // because it may outlive the video loop.
    std::thread([body = options.load_monitor, events, video]() mutable {
      platform::set_current_thread_name("quorblend-recursos");
      body(std::move(events), std::move(video));
    }).detach();
  } catch (const std::system_error&) {
    // The video goes on without load samples.
  }
}

}  // namespace

std::string_view session_error_key(std::string_view key) {
  // Session errors carry their key as a lasting text; keys are few, so each is kept once.
  static std::mutex mutex;
  // Entries are never erased and set nodes stay put on insertion, so a returned view remains valid
  // after the lock is released.
  static std::set<std::string, std::less<>> keys;
  std::lock_guard lock(mutex);
  auto it = keys.find(key);
  if (it == keys.end()) it = keys.emplace(key).first;
  return *it;
}

std::string panic_payload_text(const std::exception_ptr& payload) {
  // Rethrowing a null exception_ptr is undefined behaviour, so it is answered before the try.
  if (!payload) return "?";
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::string(s) : std::string("?");
  } catch (...) {
  }
  return "?";
}

StreamParams clone_video_stream_params(const StreamParams& params) { return params; }

void run_video_thread(VideoJob job, const PipelineRunner& run, const VideoThreadOptions& options) {
  const std::string priority = options.raise_priority ? options.raise_priority()
                                                      : raise_stream_thread_priority(StreamKind::Video);
  if (!priority.empty()) send_log(job.events, priority);
  start_load_monitor(options, job.events, job.control);

  std::uint32_t rebuild_count = 0;
  bool first_run = true;
  StreamParams params = std::move(job.params);
  std::optional<session_event::Error> fatal;
  while (true) {
    {
      // Moving the request out and resetting it under one lock applies it once; the lock is
      // released before the run starts.
      std::lock_guard lock(job.control->settings_mutex);
      if (job.control->switch_display) {
        params.capture_display = std::move(*job.control->switch_display);
        job.control->switch_display.reset();
      }
    }
    const StreamParams copy = clone_video_stream_params(params);
    VideoRunContext context{&job.events, job.control, job.socket, first_run};
    PipelineResult result;
    try {
      result = run(copy, context);
    } catch (...) {
      result = pipeline_result::Panicked{panic_payload_text(std::current_exception())};
    }
    first_run = false;
    if (std::holds_alternative<pipeline_result::Stopped>(result)) break;
    if (const auto* panic = std::get_if<pipeline_result::Panicked>(&result)) {
      fatal = session_event::Error{"capture.error.system", "panic: " + panic->payload};
      break;
    }
    const auto& failed = std::get<pipeline_result::Failed>(result);
    // A display switch neither counts as a rebuild nor pauses, so switching often cannot end the
    // video.
    if (failed.key == "capture.switch") {
      send_log(job.events, "vídeo: " + failed.detail + "; se rehacen captura, compositor y codificador sin cortar la sesión");
      job.control->keyframe_wanted = true;
      continue;
    }
    if (failed.key == "capture.rebuild") {
      // Only rebuilds that follow each other without an image end the video: a run that delivered
      // images starts the count again.
      if (failed.delivered_images) rebuild_count = 0;
      // With a limit of 6, six imageless failures in a row are retried as 1 to 6 and the seventh
      // is fatal; a failure after delivered images is counted as 1 again.
      if (rebuild_count < kMaxRebuilds) {
        rebuild_count++;
        send_log(job.events, "vídeo: " + failed.detail +
                                 "; se rehacen captura, compositor y codificador sin cortar la sesión (vez " +
                                 std::to_string(rebuild_count) + ")");
        job.control->keyframe_wanted = true;
        std::this_thread::sleep_for(options.rebuild_pause);
        continue;
      }
      fatal = session_event::Error{"capture.error.accessLost", failed.detail + "; rehecha " + std::to_string(rebuild_count) +
                                                                   " veces seguidas sin conseguir imagen"};
      break;
    }
    // The result dies with this pass while the error is sent after the loop, hence the kept copy
    // of the key.
    fatal = session_event::Error{session_error_key(failed.key), failed.detail};
    break;
  }
  if (fatal) {
    // Raised before the event goes out, so a receiver reacting to the error already finds it set.
    job.control->failed = true;
    job.events.send(std::move(*fatal));
    job.control->stopped = true;
  }
  release_sender(job.events);
}

}  // namespace quorblend::host
