/*
 * Simulates a GPU whose textures live in ordinary memory, and holds the controls that change the
 * simulated PC. A device creates textures as byte vectors with no native handle behind them, so
 * their content is reached through cpu_pixels. The controls each make one change to the shared
 * State under its lock, and the backends see it on their next read.
 */
#include <cstring>
#include <vector>

#include "sim_state.hpp"
#include "stream_encode/sim/control.hpp"

namespace quorblend::encode::sim {
namespace {

class SimTexture final : public Texture {
 public:
  explicit SimTexture(const TextureDesc& desc) : desc_(desc), pixels_(tight_picture_size(desc)) {}
  TextureDesc desc() const override { return desc_; }
  std::span<std::uint8_t> cpu_pixels() override { return pixels_; }
  void* native() const override { return nullptr; }

 private:
  TextureDesc desc_;
  std::vector<std::uint8_t> pixels_;
};

class SimDevice final : public GpuDevice {
 public:
  explicit SimDevice(std::uint32_t vendor) : vendor_(vendor) {}
  std::uint32_t vendor_id() const override { return vendor_; }
  void* native() const override { return nullptr; }
  std::expected<std::shared_ptr<Texture>, std::string> create_texture(
      const TextureDesc& desc, std::span<const std::uint8_t> initial) override {
    // Both sides must be 1 to 16384, and must also be even unless the format is Bgra8: 1921x1080
    // passes as Bgra8 and fails otherwise.
    if (desc.width == 0 || desc.height == 0 || desc.width > 16384 || desc.height > 16384 ||
        (desc.format != TextureFormat::Bgra8 && (desc.width % 2 != 0 || desc.height % 2 != 0))) {
      return std::unexpected(std::string("El parámetro no es correcto. (0x80070057)"));
    }
    auto texture = std::make_shared<SimTexture>(desc);
    if (!initial.empty()) {
      // Shorter data is refused before memcpy could read past its end. Longer data is accepted and
      // its tail ignored; with no data the pixels stay zero.
      if (initial.size() < texture->cpu_pixels().size()) {
        return std::unexpected(std::string("El parámetro no es correcto. (0x80070057)"));
      }
      std::memcpy(texture->cpu_pixels().data(), initial.data(), texture->cpu_pixels().size());
    }
    return texture;
  }

 private:
  std::uint32_t vendor_;
};

}  // namespace

std::shared_ptr<GpuDevice> make_gpu_device(std::uint32_t vendor_id) { return std::make_shared<SimDevice>(vendor_id); }

void set_probe_adapter(std::optional<SimAdapter> adapter) {
  std::lock_guard lock(state().lock);
  state().probe_adapter = adapter;
}

void advance_probe_clock(std::chrono::nanoseconds by) {
  std::lock_guard lock(state().lock);
  state().probe_time += by;
}

void set_backend(BackendKind kind, Opener opener) {
  std::lock_guard lock(state().lock);
  // The kind is used directly as the array index, so its value must stay below the five slots.
  // Installing an empty opener brings back the built-in answer.
  state().openers[static_cast<std::size_t>(kind)] = std::move(opener);
}

}  // namespace quorblend::encode::sim
