/*
 * Raises the GPU priority once at the start of a run. The process class is requested from the
 * highest candidate down until one is accepted, then the capture thread's priority in the same
 * way, and the result is told in one log line. The granted class is returned too, because the
 * pipeline arms its fall-back from real time with it.
 */
#include "stream_host/media/gpu_priority.hpp"

#include <cstdio>
#include <span>

namespace quorblend::host {
namespace {

constexpr std::uint32_t kNvidiaVendor = 0x10DE;
// Order matters in these lists: the first value accepted ends the search.
constexpr int kNormalClasses[] = {kGpuClassRealtime, kGpuClassHigh, kGpuClassAboveNormal};
constexpr int kCautiousClasses[] = {kGpuClassHigh, kGpuClassAboveNormal};
constexpr int kThreadPriorities[] = {7, 5, 3, 1};

std::string status_hex(std::uint32_t status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(status));
  return hex;
}

}  // namespace

std::string gpu_class_log_name(int priority_class) {
  switch (priority_class) {
    case kGpuClassRealtime: return "tiempo real";
    case kGpuClassHigh: return "alta";
    case kGpuClassAboveNormal: return "por encima de lo normal";
    default: return std::to_string(priority_class);
  }
}

GpuPriorityOutcome set_gpu_priority_at_start(GpuPriorityCalls& pc, bool nv_realtime_hags) {
  const auto vendor = pc.adapter_vendor();
  const HagsState hags = vendor ? pc.hags() : HagsState::Unknown;
  // An unknown vendor compares unequal, so real time is still tried first on such an adapter.
  const bool nvidia = vendor == kNvidiaVendor;
  // An unknown HAGS state is treated as on, so an NVIDIA card then skips real time unless the
  // override is set.
  const bool hags_maybe = hags != HagsState::Off;
  const bool cautious = hags_maybe && nvidia && !nv_realtime_hags;
  const std::span<const int> classes = cautious ? std::span<const int>(kCautiousClasses) : std::span<const int>(kNormalClasses);

  std::optional<int> granted;
  std::optional<std::pair<int, std::uint32_t>> refused;
  for (const int c : classes) {
    const std::uint32_t status = pc.set_process_class(c);
    if (status == 0) {
      granted = c;
      break;
    }
    // Keeps the first refusal, which belongs to the highest class tried; later ones would hide why
    // that class was missed.
    if (!refused) refused = std::pair{c, status};
  }
  std::optional<int> thread;
  for (const int p : kThreadPriorities) {
    if (pc.set_gpu_thread_priority(p)) {
      thread = p;
      break;
    }
  }

  std::string line = "prioridad en la GPU: ";
  line += hags == HagsState::On ? "HAGS sí" : hags == HagsState::Off ? "HAGS no" : "HAGS no se sabe";
  if (cautious) {
    line += " (NVIDIA con HAGS, o sin saberlo: se pide «alta», no «tiempo real», que puede congelar la codificación)";
  } else if (hags_maybe && nvidia && nv_realtime_hags) {
    line += " (NVIDIA con HAGS y «tiempo real» forzado por host_nv_realtime_hags)";
  }
  line += " · proceso ";
  line += granted ? gpu_class_log_name(*granted) : std::string("sin cambio (Windows no lo ha permitido)");
  // An empty granted also compares unequal, so when all classes are refused the line still carries
  // the first status code.
  if (refused && refused->first != granted) {
    line += " · «" + gpu_class_log_name(refused->first) + "» rechazada (0x" + status_hex(refused->second) +
            (refused->second == kStatusPrivilegeNotHeld ? ": hace falta ejecutar como administrador" : "") + ")";
  }
  line += " · hilo de captura ";
  line += thread ? std::to_string(*thread) : std::string("sin cambio");
  return {line, granted};
}

}  // namespace quorblend::host
