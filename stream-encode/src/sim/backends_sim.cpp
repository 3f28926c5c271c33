/*
 * Simulates the encoder backends, plus the device and clock used for probing. Opening a backend
 * first looks for a replacement opener in the shared State and returns whatever that opener gives,
 * success or error; the built-in answer is used when none is installed. The State is a single
 * object behind its own mutex, written by the setters in gpu_sim.cpp and read here.
 */
#include "backends.hpp"
#include "sim_state.hpp"

namespace quorblend::encode {
namespace sim {
// The static is built once, on first use, even with several threads. The reference comes back
// without the lock held, so callers must take State::lock before touching the fields.
State& state() {
  static State s;
  return s;
}
}  // namespace sim

namespace backend {
namespace {

// Nullopt means no opener is installed. An error from an installed opener comes back inside the
// optional, so it reaches the caller and does not trigger the built-in answer.
std::optional<EncodeResult<std::unique_ptr<VideoEncoder>>> replaced(BackendKind kind, GpuDevice& device,
                                                                   const EncoderSettings& settings) {
  sim::Opener opener;
  {
    // Just the copy happens under the lock. The opener runs after release, so it may call
    // set_backend or advance_probe_clock, which lock the same non-recursive mutex.
    std::lock_guard lock(sim::state().lock);
    opener = sim::state().openers[static_cast<std::size_t>(kind)];
  }
  if (!opener) return std::nullopt;
  return opener(device, settings);
}

}  // namespace

// The simulated PC has neither an NVIDIA nor an AMD driver, and no hardware encoder transform.
EncodeResult<std::unique_ptr<VideoEncoder>> open_nvenc(GpuDevice& device, const EncoderSettings& settings) {
  if (auto r = replaced(BackendKind::Nvenc, device, settings)) return std::move(*r);
  return std::unexpected(EncodeError::unavailable());
}

EncodeResult<std::unique_ptr<VideoEncoder>> open_amf(GpuDevice& device, const EncoderSettings& settings) {
  if (auto r = replaced(BackendKind::Amf, device, settings)) return std::move(*r);
  return std::unexpected(EncodeError::unavailable());
}

EncodeResult<std::unique_ptr<VideoEncoder>> open_mf(bool hardware, GpuDevice& device,
                                                    const EncoderSettings& settings) {
  if (auto r = replaced(hardware ? BackendKind::MfHardware : BackendKind::MfSoftware, device, settings)) {
    return std::move(*r);
  }
  if (hardware) {
    // Like a PC whose hardware enumeration finds no transform: the note is emptied.
    set_mf_open_note(true, "");
    return std::unexpected(EncodeError::unsupported_codec(settings.codec));
  }
  return sim::open_av_encoder(settings);
}

}  // namespace backend
}  // namespace quorblend::encode

namespace quorblend::encode::backend {

std::expected<std::shared_ptr<GpuDevice>, std::string> open_probe_device() {
  std::optional<sim::SimAdapter> adapter;
  {
    std::lock_guard lock(sim::state().lock);
    adapter = sim::state().probe_adapter;
  }
  if (!adapter) return std::unexpected(std::string("capture.error.noSuchOutput"));
  return sim::make_gpu_device(adapter->vendor_id);
}

std::chrono::steady_clock::time_point probe_clock_now() {
  std::lock_guard lock(sim::state().lock);
  // The time is an offset from the clock's epoch, not a real reading. The cast is needed because
  // steady_clock's tick may be coarser than a nanosecond.
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(sim::state().probe_time));
}

}  // namespace quorblend::encode::backend
