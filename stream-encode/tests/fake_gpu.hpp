#pragma once
// A device and textures that only carry a description and a distinct native pointer: what the back
// ends hand their drivers, which in these tests are scripted.

#include <memory>
#include <vector>

#include "stream_encode/gpu.hpp"

namespace quorblend::encode::fakes {

class FakeTexture final : public Texture {
 public:
  explicit FakeTexture(TextureDesc desc) : desc_(desc) {}
  TextureDesc desc() const override { return desc_; }
  std::span<std::uint8_t> cpu_pixels() override { return {}; }
  void* native() const override { return const_cast<FakeTexture*>(this); }

 private:
  TextureDesc desc_;
};

class FakeDevice final : public GpuDevice {
 public:
  std::uint32_t vendor_id() const override { return 0x10DE; }
  void* native() const override { return const_cast<FakeDevice*>(this); }
  std::expected<std::shared_ptr<Texture>, std::string> create_texture(const TextureDesc& desc,
                                                                      std::span<const std::uint8_t>) override {
    return std::make_shared<FakeTexture>(desc);
  }
};

inline std::shared_ptr<Texture> texture(std::uint32_t w, std::uint32_t h, TextureFormat f = TextureFormat::Nv12) {
  return std::make_shared<FakeTexture>(TextureDesc{w, h, f});
}

}  // namespace quorblend::encode::fakes
