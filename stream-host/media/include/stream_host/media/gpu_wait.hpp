// The stream waiting on the GPU: the process's GPU scheduling class raised to real time when composing
// and encoding come close to the frame interval two windows in a row, and back to high when a frame takes
// a quarter of a second or the encoder gets stuck in real time; and the encoder preset lowered a step
// (P6/P7 → P4, P4/P5 → P2, P2/P3 → P1) when enough frames are too slow two windows in a row. Decided on
// the video thread at the end of each statistics window; one watch per pipeline run.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorblend::host {

class GpuWaitWatch {
 public:
  // `realtime`: the run started in the real-time class (Windows granted it at the run's start).
  explicit GpuWaitWatch(bool realtime) : realtime_gpu_(realtime) {}

  // After every encoded frame: E (compose and encode, µs) against the pacing period. The reason text
  // when the class must fall back from real time to high.
  std::optional<std::string> frame_encoded(std::uint64_t encode_us, double pacing_period_us);
  // The encoder failed or got stuck: the reason text when the class is real time (fall back to high).
  std::optional<std::string> encoder_stuck();
  // After a successful encoder reopen the class counts as not real time.
  void encoder_reopened() { realtime_gpu_ = false; }

  struct WindowEnd {
    std::optional<std::string> raise_reason;  // ask for real time with this reason
    std::optional<std::uint32_t> drop_to;     // lower the preset to this one
    // The window's figures, which the drop line quotes.
    std::uint32_t frames = 0, slow_frames = 0, worst_us = 0;
  };
  // At the end of a statistics window; the window counters start again.
  WindowEnd window_end(std::uint32_t requested_fps, std::uint32_t preset);

  // The drop was attempted (whatever its result): later tuning requests stay at or below the cap.
  void preset_dropped(std::uint32_t cap) {
    preset_capped_ = true;
    preset_cap_ = cap;
  }
  bool preset_capped() const { return preset_capped_; }
  std::uint32_t preset_cap() const { return preset_cap_; }

  bool realtime() const { return realtime_gpu_; }

 private:
  bool realtime_gpu_;
  bool realtime_given_up_ = false;
  std::uint32_t slow_windows_ = 0;
  std::uint32_t window_frames_ = 0;
  std::uint32_t window_slow_frames_ = 0;
  std::uint32_t window_worst_us_ = 0;
  bool drop_pending_ = false;
  bool preset_capped_ = false;
  std::uint32_t preset_cap_ = 0;
};

// P2/P3 → 1, P4/P5 → 2, P6 and above → 4.
std::uint32_t dropped_preset(std::uint32_t preset);

// "codificador: el preset P{} no cabe en el tiempo con esta imagen ({} de {} fotogramas por encima de
// {:.1} ms, el peor {:.1}): {}".
std::string preset_drop_line(std::uint32_t preset, std::uint32_t slow, std::uint32_t frames, double interval_ms,
                             std::uint32_t worst_us, const std::string& result);

// The line of asking Windows for one class for the rest of the session: the status it answered
// (0 granted) and the reason.
std::string gpu_priority_session_line(bool realtime, std::uint32_t status, const std::string& reason);

}  // namespace quorblend::host
