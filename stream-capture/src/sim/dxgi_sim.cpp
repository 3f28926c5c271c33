// The simulated PC has no DXGI: its screens are captured through SimScreen. The listing gives the
// one simulated monitor; opening duplication is not possible here.
#include "stream_capture/dxgi.hpp"

namespace quorblend::capture {

std::expected<std::vector<CaptureOutput>, CaptureError> list_capture_outputs() {
  CaptureOutput o;
  o.adapter_name = "Simulated GPU";
  o.output_name = "\\\\.\\DISPLAY1";
  o.desktop = {0, 0, 1920, 1080};
  o.attached = true;
  return std::vector<CaptureOutput>{o};
}

std::expected<std::vector<GpuAdapter>, CaptureError> list_gpu_adapters() {
  return std::vector<GpuAdapter>{GpuAdapter{"Simulated GPU", 0, 0, 1, false}};
}

std::expected<std::unique_ptr<ScreenCapture>, CaptureError> open_desktop_capture(std::uint32_t, std::uint32_t) {
  return std::unexpected(CaptureError{CaptureErrorKind::Unsupported});
}

}  // namespace quorblend::capture
