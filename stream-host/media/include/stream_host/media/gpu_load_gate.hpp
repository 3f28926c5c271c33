#pragma once
// The GPU-load gate of the encoder options that cost 3D work (two passes, adaptive quantisation
// always; "dos pasadas" and "zonas planas" in the log). They come on after 10 load samples in a row
// with the other processes at 15 % of the 3D engine or less, go off after 2 samples at 35 % or more,
// and go off for the rest of the run after 2 samples, while on, that cost this program more than 10 %.
// One gate per pipeline run, used on the video thread only.

#include <cstdint>
#include <string>

#include "stream_host/stream/stream_params.hpp"

namespace quorblend::host {

enum class GateChange : std::uint8_t { None, Opened, Closed, OffForRun };

struct GpuLoadGate {
  std::uint8_t requested_passes = 0;  // 0 one pass, 1 quarter, 2 full
  std::uint32_t requested_aq = 0;     // 0xFFFFFFFF when adaptive quantisation always was asked for
  bool open = false;
  bool off_for_run = false;
  std::uint32_t busy_samples = 0;
  std::uint32_t free_samples = 0;
  std::uint32_t cost_samples = 0;
  std::uint32_t last_sample = 0;  // the LoadSample counter last evaluated

  // Whether a new sample is looked at: something costly was asked for and the run has not given up.
  bool evaluates() const { return !off_for_run && (requested_passes != 0 || requested_aq != 0); }
  // One new sample, loads in percent.
  GateChange evaluate(double others_3d, double own_3d);
  // What the encoder gets now.
  std::uint8_t passes() const { return open ? requested_passes : 0; }
  std::uint32_t aq_threshold() const { return open ? requested_aq : 0; }
};

// The gate of a run whose stream asked for this tuning (two_pass 2 quarter, 3 full; aq 2 always).
GpuLoadGate gpu_load_gate_for(const EncoderTuning& tuning);

// The log line of a change, before its suffix.
std::string gpu_load_gate_line(GateChange change, double others_3d, double own_3d);

}  // namespace quorblend::host
