#pragma once
// Windows only: the encoders' GPU objects made from Direct3D 11 objects someone else created (the
// capture's device, the compositor's output texture). Each takes its own reference.

#include <memory>

#include "stream_encode/gpu.hpp"

namespace quorblend::encode::win32 {

// `d3d11_device` is an ID3D11Device*; null gives null.
std::shared_ptr<GpuDevice> wrap_d3d11_device(void* d3d11_device);
// `d3d11_texture` is an ID3D11Texture2D* of format NV12, P010 or B8G8R8A8; null or another format
// gives null.
std::shared_ptr<Texture> wrap_d3d11_texture(void* d3d11_texture);

}  // namespace quorblend::encode::win32
