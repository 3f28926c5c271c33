/*
 * Decides from GPU load samples whether the costly encoder options, two passes and adaptive
 * quantisation, may run. evaluate counts consecutive samples and reports a change when a run is
 * long enough; gpu_load_gate_for fills in what the client requested and gpu_load_gate_line words
 * the change for the log.
 */
#include "stream_host/media/gpu_load_gate.hpp"

#include <cstdio>

namespace quorblend::host {
namespace {

// The gap between 15 % and 35 % and the unequal sample counts give hysteresis: two busy samples in
// a row close the gate, ten free ones open it, and a reading between the limits, say 20 %,
// restarts both counts.
constexpr double kBusyPercent = 35.0;
constexpr double kFreePercent = 15.0;
constexpr double kOwnCostPercent = 10.0;
constexpr std::uint32_t kSamplesToClose = 2;
constexpr std::uint32_t kSamplesToOpen = 10;
constexpr std::uint32_t kCostlySamples = 2;

std::string whole(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

// Expects one call per new sample, since a repeated sample would count twice.
GateChange GpuLoadGate::evaluate(double others, double own) {
  GateChange change = GateChange::None;
  if (open) {
    // The options' own cost can be judged just while they run. Two samples in a row above 10 %
    // switch them off, ahead of any verdict on the others' load.
    cost_samples = own > kOwnCostPercent ? cost_samples + 1 : 0;
    if (cost_samples >= kCostlySamples) {
      off_for_run = true;
      change = GateChange::OffForRun;
    }
  }
  if (change == GateChange::None) {
    if (others >= kBusyPercent) {
      ++busy_samples;
      free_samples = 0;
    } else if (others <= kFreePercent) {
      ++free_samples;
      busy_samples = 0;
    } else {
      busy_samples = 0;
      free_samples = 0;
    }
    if (open && busy_samples >= kSamplesToClose) change = GateChange::Closed;
    if (!open && free_samples >= kSamplesToOpen) change = GateChange::Opened;
  }
  if (change == GateChange::None) return change;
  // Closed and OffForRun both leave the gate shut. Zeroing the counts makes the next change need a
  // full run of samples.
  open = change == GateChange::Opened;
  busy_samples = free_samples = cost_samples = 0;
  return change;
}

GpuLoadGate gpu_load_gate_for(const EncoderTuning& tuning) {
  GpuLoadGate gate;
  // The request counts from 1 (one pass, quarter, full) and the encoder setting from 0, so 2
  // becomes 1 and 3 becomes 2. The largest aq threshold puts practically any bit rate below it.
  gate.requested_passes = tuning.two_pass == 2 ? 1 : tuning.two_pass == 3 ? 2 : 0;
  gate.requested_aq = tuning.aq == 2 ? 0xFFFFFFFFu : 0;
  return gate;
}

std::string gpu_load_gate_line(GateChange change, double others, double own) {
  switch (change) {
    case GateChange::OffForRun:
      return "codificador: dos pasadas y zonas planas apagadas para el resto de la sesión: le costaban a Quorblend el " +
             whole(own) + " % del motor 3D de la gráfica (tope 10 %)";
    case GateChange::Opened:
      return "codificador: la GPU está libre (el resto usa el 3D al " + whole(others) +
             " %): dos pasadas y zonas planas para afinar la imagen";
    case GateChange::Closed:
      return "codificador: zonas planas y dos pasadas apagadas aunque estén pedidas: el juego necesita la gráfica (el resto "
             "usa el 3D al " +
             whole(others) + " %)";
    case GateChange::None: break;
  }
  return {};
}

}  // namespace quorblend::host
