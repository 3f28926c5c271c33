#pragma once
// The simulated PC's video: its generated screen captured through the same pipeline as the Windows
// PC's desktop, composed by the CPU compositor and encoded by the simulated PC's encoder.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "stream_capture/sim_screen.hpp"
#include "stream_host/media/video_pipeline.hpp"

namespace quorblend::host {

// How the simulated PC answers the GPU priority calls, and what it was asked (any thread).
struct SimGpuScheduling {
  struct Answers {
    std::optional<std::uint32_t> vendor_id = 0;  // none: the capture device gives no adapter
    HagsState hags = HagsState::Off;
    std::map<int, std::uint32_t> refused_classes;  // class → NTSTATUS; every other class is granted
    int max_thread_priority = 7;                   // GPU thread priorities above it are refused
  };
  std::mutex mutex;
  Answers answers;
  std::vector<int> classes_asked;
  std::vector<int> thread_priorities_asked;
};

class SimVideoPlatform final : public VideoPlatform {
 public:
  explicit SimVideoPlatform(std::shared_ptr<capture::sim::SimScreen> screen,
                            std::shared_ptr<SimGpuScheduling> gpu = std::make_shared<SimGpuScheduling>())
      : screen_(std::move(screen)), gpu_(std::move(gpu)) {}
  std::expected<std::vector<capture::CaptureOutput>, capture::CaptureError> list_outputs() override;
  std::vector<capture::GpuAdapter> list_adapters() override;
  std::expected<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError> open_capture(std::uint32_t adapter,
                                                                                            std::uint32_t output) override;
  GpuPriorityOutcome set_gpu_priority(capture::ScreenCapture& capture, bool nv_realtime_hags) override;
  std::string set_gpu_priority_for_session(bool realtime, const std::string& reason) override;
  std::shared_ptr<encode::GpuDevice> gpu_device(capture::ScreenCapture& capture) override;
  std::expected<std::unique_ptr<FrameCompositor>, capture::CaptureError> create_compositor(
      capture::ScreenCapture& capture, encode::GpuDevice& device, std::uint32_t width, std::uint32_t height,
      const capture::CscParams& csc) override;
  float sdr_white_nits(const std::string& output_name) override;
  capture::VblankClock spawn_vblank(const std::string& output_name) override;
  std::unique_ptr<PacingClock> sender_clock() override { return sender_clocks ? sender_clocks() : nullptr; }

  // Where each run's paced sender reads the time and waits (tests hand in their own); none: the system's.
  std::function<std::unique_ptr<PacingClock>()> sender_clocks;
  // The frames the compositors of this PC composed, over every run.
  std::shared_ptr<std::atomic<std::uint64_t>> compositions = std::make_shared<std::atomic<std::uint64_t>>(0);

 private:
  std::shared_ptr<capture::sim::SimScreen> screen_;
  std::shared_ptr<SimGpuScheduling> gpu_;
};

// The video thread body over a simulated screen.
std::function<void(VideoJob)> sim_video_thread(std::shared_ptr<capture::sim::SimScreen> screen);

}  // namespace quorblend::host
