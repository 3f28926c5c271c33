#pragma once
// Windows Graphics Capture of one monitor (Windows only): a free-threaded frame pool of 2 half-float
// RGBA buffers on the capture's D3D11 device, polled without waiting by the video thread. The WinRT
// runtime is reached through its ABI, declared by hand, and its entry points are looked up at run
// time, so a Windows without them (or Wine) only gets a capture error.

#include <windows.h>
#include <d3d11.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include "platform/com_ptr.hpp"
#include "stream_capture/graphics_capture.hpp"

namespace quorblend::capture {

// The ring a pool copies its frames into: the capture's immediate context and its 3 textures. Both
// belong to the capture and outlive the pool.
struct WgcRing {
  ID3D11DeviceContext* context = nullptr;
  const std::array<platform::ComPtr<ID3D11Texture2D>, 3>* textures = nullptr;
};

// Starts capturing `monitor` on `device` with a pool of `width` × `height`. Every failure is System
// with the failing call's HRESULT (a success without an object counts as E_POINTER).
std::expected<std::unique_ptr<GraphicsFramePool>, CaptureError> open_wgc_capture(ID3D11Device* device, HMONITOR monitor,
                                                                                std::uint32_t width, std::uint32_t height,
                                                                                WgcRing ring);

}  // namespace quorblend::capture
