/*
 * Stands in for the platform side of the video pipeline, with one simulated screen and one
 * simulated adapter. Capture, output names and the vertical blank clock follow the shared screen
 * object, while the GPU priority calls are answered from a table of prepared answers and recorded
 * as they arrive. Composition is done by the CPU compositor inside a wrapper that counts its
 * successes.
 */
#include "stream_encode/sim/control.hpp"
#include "stream_host/media/gpu_wait.hpp"
#include "stream_host/media/frame_compositor.hpp"
#include "stream_host/media/hdr_metadata.hpp"
#include "stream_host/media/sim_video.hpp"

namespace quorblend::host {

std::expected<std::vector<capture::CaptureOutput>, capture::CaptureError> SimVideoPlatform::list_outputs() {
  capture::CaptureOutput o;
  o.adapter_name = "GPU simulada";
  o.output_name = screen_->output_name();
  o.attached = true;
  return std::vector<capture::CaptureOutput>{o};
}

std::vector<capture::GpuAdapter> SimVideoPlatform::list_adapters() {
  return {capture::GpuAdapter{"GPU simulada", 0, 0, 1, false}};
}

std::expected<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError> SimVideoPlatform::open_capture(std::uint32_t,
                                                                                                          std::uint32_t) {
  // Both indices are ignored, because list_outputs() offers a single output and every open leads
  // to the same screen.
  return screen_->open();
}

namespace {

// Answers the priority calls from SimGpuScheduling and notes what was asked. Each call takes the
// mutex in that object, so separate short-lived instances can share one state. It keeps a
// reference, so the scheduling object must outlive it.
class SimGpuPriorityCalls final : public GpuPriorityCalls {
 public:
  explicit SimGpuPriorityCalls(SimGpuScheduling& gpu) : gpu_(gpu) {}
  std::optional<std::uint32_t> adapter_vendor() override {
    std::lock_guard lock(gpu_.mutex);
    return gpu_.answers.vendor_id;
  }
  HagsState hags() override {
    std::lock_guard lock(gpu_.mutex);
    return gpu_.answers.hags;
  }
  std::uint32_t set_process_class(int priority_class) override {
    std::lock_guard lock(gpu_.mutex);
    // The request is recorded before the answer is looked up, so refused classes appear in the
    // list too.
    gpu_.classes_asked.push_back(priority_class);
    const auto it = gpu_.answers.refused_classes.find(priority_class);
    // Zero means accepted; a class found in refused_classes returns the code stored for it.
    return it == gpu_.answers.refused_classes.end() ? 0 : it->second;
  }
  bool set_gpu_thread_priority(int priority) override {
    std::lock_guard lock(gpu_.mutex);
    gpu_.thread_priorities_asked.push_back(priority);
    // Refused when there is no vendor id or when the priority is above the configured maximum; the
    // maximum itself is accepted.
    return gpu_.answers.vendor_id && priority <= gpu_.answers.max_thread_priority;
  }

 private:
  SimGpuScheduling& gpu_;
};

// The CPU compositor, counting what it composed.
class CountingCompositor final : public FrameCompositor {
 public:
  CountingCompositor(std::unique_ptr<FrameCompositor> inner, std::shared_ptr<std::atomic<std::uint64_t>> count)
      : inner_(std::move(inner)), count_(std::move(count)) {}
  std::uint32_t width() const override { return inner_->width(); }
  std::uint32_t height() const override { return inner_->height(); }
  capture::Placement placement() const override { return inner_->placement(); }
  std::expected<void, capture::CaptureError> update_cursor(const capture::CapturedFrame& frame) override {
    return inner_->update_cursor(frame);
  }
  std::expected<void, capture::CaptureError> compose(const capture::CapturedFrame& newest, std::size_t target) override {
    auto done = inner_->compose(newest, target);
    // Only a successful composition counts, and cursor updates do not. The counter is shared, so
    // it can still be read after the compositor is gone.
    if (done) count_->fetch_add(1);
    return done;
  }
  std::shared_ptr<encode::Texture> target(std::size_t index) override { return inner_->target(index); }

 private:
  std::unique_ptr<FrameCompositor> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

}  // namespace

GpuPriorityOutcome SimVideoPlatform::set_gpu_priority(capture::ScreenCapture&, bool nv_realtime_hags) {
  SimGpuPriorityCalls calls(*gpu_);
  return set_gpu_priority_at_start(calls, nv_realtime_hags);
}

std::string SimVideoPlatform::set_gpu_priority_for_session(bool realtime, const std::string& reason) {
  SimGpuPriorityCalls calls(*gpu_);
  // Changes the process class alone, leaving the thread priority as it was, and hands the result
  // code to the text so that a refusal can be told from a success.
  return gpu_priority_session_line(realtime, calls.set_process_class(realtime ? kGpuClassRealtime : kGpuClassHigh), reason);
}

std::shared_ptr<encode::GpuDevice> SimVideoPlatform::gpu_device(capture::ScreenCapture&) {
  return encode::sim::make_gpu_device(0);
}

std::expected<std::unique_ptr<FrameCompositor>, capture::CaptureError> SimVideoPlatform::create_compositor(
    capture::ScreenCapture& capture, encode::GpuDevice& device, std::uint32_t width, std::uint32_t height,
    const capture::CscParams& csc) {
  auto made = make_cpu_frame_compositor(capture, device, width, height, csc);
  if (!made) return made;
  return std::make_unique<CountingCompositor>(std::move(*made), compositions);
}

float SimVideoPlatform::sdr_white_nits(const std::string& output_name) { return display_sdr_white_nits(output_name); }

capture::VblankClock SimVideoPlatform::spawn_vblank(const std::string& output_name) {
  // As on Windows, a name that matches no output finds nothing: the clock never ticks.
  if (output_name != screen_->output_name()) return capture::VblankClock{output_name};
  return capture::spawn_vblank_clock(output_name);
}

}  // namespace quorblend::host
