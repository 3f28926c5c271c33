#pragma once
// The GPU objects the encoders see: a Direct3D 11 device and its 2-D textures on Windows; on the
// simulated PC a device that makes CPU images with the same format tags. The portable code names
// neither D3D11 nor the simulated images: it goes through these two interfaces.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace quorblend::encode {

enum class TextureFormat : std::uint8_t {
  Nv12,   // 8-bit luma plane, then interleaved U/V at half size (DXGI_FORMAT_NV12)
  P010,   // the same layout in 16-bit little-endian samples, data in the upper 10 bits (DXGI_FORMAT_P010)
  Bgra8,  // 4 bytes per pixel B, G, R, A (DXGI_FORMAT_B8G8R8A8_UNORM)
};

struct TextureDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  TextureFormat format = TextureFormat::Nv12;
  friend bool operator==(const TextureDesc&, const TextureDesc&) = default;
};

// Bytes of one row of the first plane (NV12 1 per pixel, P010 2, BGRA 4).
std::uint32_t tight_row_pitch(const TextureDesc& desc);
// Bytes of a tightly packed picture: all planes, rows of tight_row_pitch.
std::size_t tight_picture_size(const TextureDesc& desc);

class Texture {
 public:
  virtual ~Texture() = default;
  virtual TextureDesc desc() const = 0;
  // Simulated PC: the picture, tightly packed (planes one after another, rows of tight_row_pitch), which
  // whoever renders into the texture writes and the encoder reads. Windows: empty (the pixels are on
  // the GPU), unless the compositor reads each picture back into memory because the device draws into
  // no planar target; then that picture, which an encoder reading memory takes as it is.
  virtual std::span<std::uint8_t> cpu_pixels() = 0;
  // Windows: the ID3D11Texture2D* (borrowed); null for a picture that exists only in memory (a device
  // that makes no NV12 texture). Simulated PC: null.
  virtual void* native() const = 0;
};

// The device's immediate context is shared by the compositor, which draws on the video thread, and the
// encoder, which works on the encode stage's thread. The context's own lock only keeps single calls
// apart, so each side runs every sequence of its calls on the context inside this section (on Windows
// ID3D11Multithread Enter and Leave), and no call of the other thread falls between them. Sections
// nest on one thread.
class ContextLock {
 public:
  virtual ~ContextLock() = default;
  virtual void enter() = 0;
  virtual void leave() = 0;
};

// One section of a lock (none without a lock).
class ContextSection {
 public:
  explicit ContextSection(ContextLock* lock) : lock_(lock) {
    if (lock_) lock_->enter();
  }
  ~ContextSection() {
    if (lock_) lock_->leave();
  }
  ContextSection(const ContextSection&) = delete;
  ContextSection& operator=(const ContextSection&) = delete;

 private:
  ContextLock* lock_;
};

class GpuDevice {
 public:
  virtual ~GpuDevice() = default;
  // The PCI vendor of the device's adapter (0x10DE NVIDIA, 0x1002 AMD, 0x8086 Intel); 0 when it cannot
  // be learnt.
  virtual std::uint32_t vendor_id() const = 0;
  // Windows: the ID3D11Device* (borrowed). Simulated PC: null.
  virtual void* native() const = 0;
  // A default-usage render-target texture (one without binding where the device draws into no such
  // format), filled from `initial` (tightly packed) when that is not empty. The error is the system's
  // text for the failed call.
  virtual std::expected<std::shared_ptr<Texture>, std::string> create_texture(
      const TextureDesc& desc, std::span<const std::uint8_t> initial) = 0;
  // The section of the immediate context; null where nothing shares one (the simulated PC). An encoder
  // keeps it for its life.
  virtual std::shared_ptr<ContextLock> context_lock() { return nullptr; }
};

}  // namespace quorblend::encode
