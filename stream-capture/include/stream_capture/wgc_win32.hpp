#pragma once
// Windows Graphics Capture of one monitor (Windows only): a free-threaded frame pool of 2 half-float
// RGBA buffers on the capture's D3D11 device, polled without waiting by the video thread. The WinRT
// runtime is reached through its ABI, declared by hand, and its entry points are looked up at run
// time, so a Windows without them (or Wine) only gets a capture error.

#include <windows.h>
#include <d3d11.h>
#include <inspectable.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

#include "platform/com_ptr.hpp"
#include "stream_capture/graphics_capture.hpp"

namespace quorblend::capture {

namespace wgc_abi {
struct IGraphicsCaptureItem;
// TypedEventHandler<GraphicsCaptureItem, IInspectable>, the delegate of the item's Closed event.
struct IItemClosedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IGraphicsCaptureItem* sender, IInspectable* args) = 0;
};
// {E9C610C0-A68C-5BD9-8021-8589346EEEE2}
inline constexpr IID kIidItemClosedHandler = {0xE9C610C0, 0xA68C, 0x5BD9, {0x80, 0x21, 0x85, 0x89, 0x34, 0x6E, 0xEE, 0xE2}};
// {94EA2B94-E9CC-49E0-C0FF-EE64CA8F5B90}
inline constexpr IID kIidAgileObject = {0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};
}  // namespace wgc_abi

// The Closed delegate the capture registers: agile and free-threaded (IAgileObject, and IMarshal
// through the free-threaded marshaler), its Invoke raises `closed` from whatever thread calls it.
platform::ComPtr<wgc_abi::IItemClosedHandler> make_item_closed_handler(std::shared_ptr<std::atomic<bool>> closed);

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
