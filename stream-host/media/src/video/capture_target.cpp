/*
 * Picks the monitor to capture from a requested display name and a chosen GPU name, then words
 * that choice as a sentence. An attached monitor with the requested name wins over the GPU choice;
 * failing that comes the first usable output on the chosen GPU, then the first usable output of
 * all. The target carries a reason and sometimes an extra name, which is a GPU or a monitor
 * depending on the reason, so both functions must agree on that pairing.
 */
#include "stream_host/media/capture_target.hpp"

#include "platform/text.hpp"

namespace quorblend::host {
namespace {

// Returns a view into the caller's text, valid only as long as that text. Text made of blanks
// alone comes back empty and so counts as no choice.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<CaptureTarget> choose_capture_target(std::string_view display, std::string_view gpu,
                                                   const std::vector<capture::CaptureOutput>& outputs,
                                                   const std::vector<capture::GpuAdapter>& adapters) {
  const std::string_view asked = trim(display), chosen = trim(gpu);
  const capture::CaptureOutput* fallback = nullptr;
  // The order of the list decides: the first attached output on a hardware adapter is kept for
  // when names don't lead anywhere.
  for (const auto& o : outputs) {
    if (o.attached && !o.software_adapter) {
      fallback = &o;
      break;
    }
  }
  if (!asked.empty()) {
    for (const auto& o : outputs) {
      // Software adapters aren't ruled out here, unlike in the other searches: a monitor asked for
      // by name is accepted on any adapter.
      if (!o.attached || !platform::ascii_iequal(o.output_name, asked)) continue;
      if (chosen.empty() || platform::ascii_iequal(chosen, o.adapter_name)) return CaptureTarget{o, TargetReason::RequestedMonitor, {}};
      return CaptureTarget{o, TargetReason::RequestedMonitorOtherGpu, std::string(chosen)};
    }
  }
  std::optional<CaptureTarget> t;
  if (chosen.empty()) {
    if (fallback) t = CaptureTarget{*fallback, TargetReason::FirstMonitor, {}};
  } else {
    const capture::CaptureOutput* on_gpu = nullptr;
    for (const auto& o : outputs) {
      if (o.attached && !o.software_adapter && platform::ascii_iequal(o.adapter_name, chosen)) {
        on_gpu = &o;
        break;
      }
    }
    bool gpu_exists = false;
    // Tells a GPU that is present but drives no attached monitor from one that isn't in the
    // machine, since each gets its own sentence.
    for (const auto& a : adapters) gpu_exists = gpu_exists || (!a.software && platform::ascii_iequal(a.name, chosen));
    if (on_gpu) {
      t = CaptureTarget{*on_gpu, TargetReason::PanelGpu, {}};
    } else if (fallback) {
      t = CaptureTarget{*fallback, gpu_exists ? TargetReason::PanelGpuWithoutMonitor : TargetReason::PanelGpuMissing,
                        std::string(chosen)};
    }
  }
  // Reached with a requested name only when no attached output matched it. The missing monitor
  // then replaces the GPU's reason and extra name: with both the monitor and the GPU absent, only
  // the monitor is reported.
  if (t && !asked.empty()) {
    t->reason = TargetReason::RequestedMonitorMissing;
    t->extra_name = std::string(asked);
  }
  // Empty when neither the name search nor the fallback found an output, for example when the only
  // attached one is on a software adapter and wasn't asked for.
  return t;
}

std::string capture_target_line(const std::optional<CaptureTarget>& t) {
  if (!t) return "gráfica: no hay ningún monitor encendido que capturar";
  const std::string& a = t->output.adapter_name;
  const std::string& o = t->output.output_name;
  const std::string& x = t->extra_name;
  switch (t->reason) {
    case TargetReason::RequestedMonitor: return "gráfica: «" + a + "», que tiene " + o + ", el monitor que pidió el aparato";
    case TargetReason::RequestedMonitorOtherGpu:
      return "gráfica: «" + a + "» y no «" + x + "», la elegida: el aparato pidió " + o +
             ", que está en esa (la captura va con su monitor)";
    case TargetReason::RequestedMonitorMissing:
      return "gráfica: «" + a + "» con " + o + ": el monitor que pidió el aparato (" + x + ") no está";
    case TargetReason::PanelGpu: return "gráfica: «" + a + "», la elegida en el panel (" + o + ")";
    case TargetReason::PanelGpuWithoutMonitor:
      return "gráfica: «" + a + "» (" + o + "); la elegida, «" + x +
             "», no tiene monitores encendidos. En un portátil Windows da la imagen por una sola: para transmitir con «" +
             x + "», pon Quorblend en «Alto rendimiento» en Configuración → Pantalla → Gráficos";
    case TargetReason::PanelGpuMissing: return "gráfica: «" + a + "» (" + o + "); la elegida, «" + x + "», no está en este PC";
    case TargetReason::FirstMonitor: break;
  }
  return "gráfica: «" + a + "», que tiene " + o;
}

}  // namespace quorblend::host
