#pragma once
// The GDI capture of one monitor (Windows only), for a PC where neither desktop duplication nor Windows
// Graphics Capture opens: a picture of the monitor's part of the screen each poll, pointer included,
// into a ring of 3 BGRA textures on the capture's device.

#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>

#include <expected>
#include <memory>
#include <string>

#include "platform/com_ptr.hpp"
#include "stream_capture/capture.hpp"

namespace quorblend::capture {

// `notice` says why the capture runs on GDI (the log line and the start report show it).
std::expected<std::unique_ptr<ScreenCapture>, CaptureError> open_gdi_capture(platform::ComPtr<ID3D11Device> device,
                                                                            platform::ComPtr<ID3D11DeviceContext> context,
                                                                            platform::ComPtr<IDXGIOutput> output,
                                                                            DesktopRect desktop, std::string notice);

}  // namespace quorblend::capture
