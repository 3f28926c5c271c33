// The GPU priority a video run starts with: whether Windows schedules the GPU in hardware (HAGS), the
// process's GPU scheduling class raised as far as Windows allows (never to real time on an NVIDIA card
// under HAGS unless the host setting forces it: real time can freeze NVIDIA's encoder there), and the
// capture device's GPU thread priority. The PC answers through `GpuPriorityCalls`; the decisions and
// the line are the same on every PC. Runs on the video thread, once per run.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorblend::host {

enum class HagsState { On, Off, Unknown };

// D3DKMT_SCHEDULINGPRIORITYCLASS values the video asks for.
inline constexpr int kGpuClassRealtime = 5;
inline constexpr int kGpuClassHigh = 4;
inline constexpr int kGpuClassAboveNormal = 3;

// STATUS_PRIVILEGE_NOT_HELD: the real-time class needs an administrator.
inline constexpr std::uint32_t kStatusPrivilegeNotHeld = 0xC0000061;

class GpuPriorityCalls {
 public:
  virtual ~GpuPriorityCalls() = default;
  // The PCI vendor of the capture device's adapter; nothing when the device gives no adapter.
  virtual std::optional<std::uint32_t> adapter_vendor() = 0;
  // Hardware GPU scheduling of that adapter (Unknown when it gives no adapter or cannot be asked).
  virtual HagsState hags() = 0;
  // The process's GPU scheduling class; the NTSTATUS answered (0: granted).
  virtual std::uint32_t set_process_class(int priority_class) = 0;
  // The capture device's GPU thread priority; false when refused or when there is no device to ask.
  virtual bool set_gpu_thread_priority(int priority) = 0;
};

struct GpuPriorityOutcome {
  std::string line;                   // "prioridad en la GPU: …"
  std::optional<int> granted_class;   // the class Windows granted; none: the class did not change
};

GpuPriorityOutcome set_gpu_priority_at_start(GpuPriorityCalls& pc, bool nv_realtime_hags);

// The Windows PC's calls for the capture's ID3D11Device (Windows builds only).
std::unique_ptr<GpuPriorityCalls> windows_gpu_priority_calls(void* d3d_device);

// "tiempo real", "alta", "por encima de lo normal".
std::string gpu_class_log_name(int priority_class);

}  // namespace quorblend::host
