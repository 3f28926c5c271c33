#pragma once
// Which monitor of which GPU a video run captures: the monitor the client asked for, the GPU chosen in
// the panel, or the first usable monitor; and the one log line that says why.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream_capture/capture.hpp"

namespace quorblend::host {

enum class TargetReason {
  RequestedMonitor,
  RequestedMonitorOtherGpu,
  RequestedMonitorMissing,
  PanelGpu,
  PanelGpuWithoutMonitor,
  PanelGpuMissing,
  FirstMonitor,
};

struct CaptureTarget {
  capture::CaptureOutput output;
  TargetReason reason = TargetReason::FirstMonitor;
  std::string extra_name;
};

// `display` and `gpu` are trimmed; names compare with ASCII letters folded. Nothing when no output
// qualifies.
std::optional<CaptureTarget> choose_capture_target(std::string_view display, std::string_view gpu,
                                                   const std::vector<capture::CaptureOutput>& outputs,
                                                   const std::vector<capture::GpuAdapter>& adapters);

// The "gráfica: …" line for the choice; "gráfica: no hay ningún monitor encendido que capturar" for none.
std::string capture_target_line(const std::optional<CaptureTarget>& target);

}  // namespace quorblend::host
