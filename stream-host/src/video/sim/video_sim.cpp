/*
 * Runs the video pipeline on a simulated PC: one fixed display, one GPU and a shared SimScreen as
 * the picture source. sim_video_thread returns the function that handles a VideoJob; it builds a
 * SimVideoPlatform and lends it to run_video_pipeline, which gets capture, device and compositor
 * through it.
 */
#include "stream_encode/sim/control.hpp"
#include "stream_host/gpu_wait.hpp"
#include "stream_host/load_monitor.hpp"
#include "stream_host/sim_video.hpp"

namespace quorblend::host {

// Always succeeds with one attached output, whose adapter name matches the one from list_adapters.
std::expected<std::vector<capture::CaptureOutput>, capture::CaptureError> SimVideoPlatform::list_outputs() {
  capture::CaptureOutput o;
  o.adapter_name = "GPU simulada";
  o.output_name = "\\\\.\\DISPLAY1";
  o.attached = true;
  return std::vector<capture::CaptureOutput>{o};
}

std::vector<capture::GpuAdapter> SimVideoPlatform::list_adapters() {
  return {capture::GpuAdapter{"GPU simulada", 0, 0, 1, false}};
}

std::expected<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError> SimVideoPlatform::open_capture(std::uint32_t,
                                                                                                          std::uint32_t) {
  // Both indexes are ignored, so each request opens the same simulated screen.
  return screen_->open();
}

std::string SimVideoPlatform::set_gpu_priority(capture::ScreenCapture&, bool) {
  // The simulated GPU schedules nothing: Windows' answer on a PC without hardware scheduling.
  return "prioridad en la GPU: HAGS no · proceso sin cambio (Windows no lo ha permitido) · hilo de captura sin cambio";
}

std::string SimVideoPlatform::set_gpu_priority_for_session(bool realtime, const std::string& reason) {
  // The simulated PC grants every class.
  return gpu_priority_session_line(realtime, 0, reason);
}

std::shared_ptr<encode::GpuDevice> SimVideoPlatform::gpu_device(capture::ScreenCapture&) {
  return encode::sim::make_gpu_device(0);
}

std::expected<std::unique_ptr<FrameCompositor>, capture::CaptureError> SimVideoPlatform::create_compositor(
    capture::ScreenCapture& capture, encode::GpuDevice& device, std::uint32_t width, std::uint32_t height,
    const capture::CscParams& csc) {
  return make_cpu_frame_compositor(capture, device, width, height, csc);
}

capture::VblankClock SimVideoPlatform::spawn_vblank(const std::string& output_name) {
  return capture::spawn_vblank_clock(output_name);
}

std::function<void(VideoJob)> sim_video_thread(std::shared_ptr<capture::sim::SimScreen> screen) {
  // The screen is captured by value, which keeps it alive as long as the returned function; jobs
  // share it but get their own platform.
  return [screen](VideoJob job) {
    SimVideoPlatform platform(screen);
    VideoThreadOptions options;
    options.load_monitor = [](SessionEventSender events, std::shared_ptr<VideoControl> video) {
      run_load_monitor(std::move(events), std::move(video));
    };
    // The inner lambda holds a reference to the local platform, so it must not be called after
    // run_video_thread has returned.
    run_video_thread(
        std::move(job), [&platform](const StreamParams& p, const VideoRunContext& c) { return run_video_pipeline(p, c, platform); },
        options);
  };
}

}  // namespace quorblend::host
