#pragma once
// One run of the video pipeline: capture target, capture, GPU priority, stream agreement, compositor,
// encoder with fallback, start report, cipher, sender thread and frame clock; then the frame loop
// (tick, poll, hold, compose into the free target; then, once the frame before has left the encode
// stage, repair and adjustments and the hand-off of this one to the stage, which encodes, packetises,
// seals and hands it to the sender while the next tick is awaited) until the session stops it or a
// failure ends it. The PC's pieces come from a VideoPlatform, so one code path
// serves the Windows PC and the simulated one.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "stream_capture/capture.hpp"
#include "stream_capture/compose.hpp"
#include "stream_capture/vblank.hpp"
#include "stream_encode/gpu.hpp"
#include "stream_encode/video_encoder.hpp"
#include "stream_host/media/frame_clock.hpp"
#include "stream_host/media/frame_compositor.hpp"
#include "stream_host/media/gpu_priority.hpp"
#include "stream_host/transport/media_timing.hpp"
#include "stream_host/media/video_thread.hpp"

namespace quorblend::host {

class VideoPlatform {
 public:
  virtual ~VideoPlatform() = default;
  virtual std::expected<std::vector<capture::CaptureOutput>, capture::CaptureError> list_outputs() = 0;
  virtual std::vector<capture::GpuAdapter> list_adapters() = 0;
  virtual std::expected<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError> open_capture(
      std::uint32_t adapter_index, std::uint32_t output_index) = 0;
  // Sets the GPU scheduling priority for the capture's device: the "prioridad en la GPU: …" line and
  // the class Windows granted.
  virtual GpuPriorityOutcome set_gpu_priority(capture::ScreenCapture& capture, bool nv_realtime_hags) = 0;
  virtual std::shared_ptr<encode::GpuDevice> gpu_device(capture::ScreenCapture& capture) = 0;
  virtual std::expected<std::unique_ptr<FrameCompositor>, capture::CaptureError> create_compositor(
      capture::ScreenCapture& capture, encode::GpuDevice& device, std::uint32_t width, std::uint32_t height,
      const capture::CscParams& csc) = 0;
  // Asks for one GPU scheduling class for the rest of the session (real time, or high) and gives the
  // line saying how it went, with the caller's reason.
  virtual std::string set_gpu_priority_for_session(bool realtime, const std::string& reason) = 0;
  // The display's SDR white in nits (203 when HDR is off or unknown).
  virtual float sdr_white_nits(const std::string& output_name) = 0;
  virtual capture::VblankClock spawn_vblank(const std::string& output_name) = 0;
  virtual FrameClockIo clock_io() { return system_frame_clock_io(); }
  // The paced sender's clock; none: the system clock with the sender thread's own wait timer.
  virtual std::unique_ptr<PacingClock> sender_clock() { return nullptr; }
};

PipelineResult run_video_pipeline(const StreamParams& params, const VideoRunContext& context, VideoPlatform& platform);

// Replaces a failing encoder by the next back end of the device's order (after the failing one's kind)
// that opens and accepts the compositor's textures (`inputs`, under input indices kFirstInputIndex and
// on), set to the bit rate (bit/s) and frame rate in force. Ok: the text of what happened ("codificador
// X falló (reason) → …  new one"), the encoder replaced. Err: the same chain closed by "ninguno: se acaba
// la sesión", the encoder kept. Called only while no frame is being encoded.
std::expected<std::string, std::string> fall_back_to_next_encoder(std::unique_ptr<encode::VideoEncoder>& current,
                                                                  encode::GpuDevice& device,
                                                                  const encode::EncoderSettings& settings,
                                                                  const std::vector<std::shared_ptr<encode::Texture>>& inputs,
                                                                  std::uint32_t bitrate, std::uint32_t fps,
                                                                  const std::string& reason);

// The encoder's share of the requested bit rate (kbit/s).
std::uint32_t encoder_share_kbps(std::uint32_t requested_kbps, std::uint32_t audio_channels, std::uint32_t repair_percent);

}  // namespace quorblend::host
