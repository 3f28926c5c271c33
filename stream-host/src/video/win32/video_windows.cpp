// The Windows PC's video thread: desktop duplication of the chosen monitor.
#include "stream_capture/dxgi.hpp"
#include "stream_host/capture_target.hpp"
#include "stream_host/video_thread.hpp"

namespace quorblend::host {
namespace {

PipelineResult run_windows_pipeline(const StreamParams& params, const VideoRunContext& ctx) {
  auto outputs = capture::list_capture_outputs();
  if (!outputs) {
    return pipeline_result::Failed{std::string(capture::capture_error_key(outputs.error())),
                                   capture::capture_error_text(outputs.error())};
  }
  auto adapters = capture::list_gpu_adapters();
  // A failed adapter listing is not fatal, unlike a failed output listing: the choice then runs
  // with an empty GPU list.
  const auto target = choose_capture_target(params.capture_display, params.gpu, *outputs,
                                            adapters ? *adapters : std::vector<capture::GpuAdapter>{});
  send_log(*ctx.events, capture_target_line(target));
  {
    // The block ends the lock before the capture is opened, so other users of this mutex never
    // wait for that call.
    std::lock_guard lock(ctx.video->captured_mutex);
    ctx.video->captured_display = target ? target->output.output_name : std::string();
  }
  // With no target, adapter 0 and output 0 are tried, while captured_display holds an empty text.
  auto cap = capture::open_desktop_capture(target ? target->output.adapter_index : 0,
                                           target ? target->output.output_index : 0);
  if (!cap) {
    return pipeline_result::Failed{std::string(capture::capture_error_key(cap.error())),
                                   capture::capture_error_text(cap.error())};
  }
  return pipeline_result::Failed{"encode.error.unavailable", "el codificador de este PC no está en esta versión"};
}

}  // namespace

// The returned function moves its job into run_video_thread and hands it run_windows_pipeline, the
// one part specific to Windows, as a callback.
std::function<void(VideoJob)> windows_video_thread() {
  return [](VideoJob job) { run_video_thread(std::move(job), run_windows_pipeline); };
}

}  // namespace quorblend::host
