/*
 * Composes captured frames on the CPU into a fixed set of encoder textures and skips the work when
 * a texture already holds the same picture. The factory builds the compositor and its textures;
 * after that, update_cursor feeds in the pointer and compose writes the image into the texture
 * chosen by index. The cursor layers are shared but each texture keeps its own record of what it
 * holds, so a frame's update_cursor has to run before its compose for the pointer to be current.
 */
#include <variant>
#include <vector>

#include "stream_host/media/frame_compositor.hpp"

namespace quorblend::host {
namespace {

class CpuFrameCompositor final : public FrameCompositor {
 public:
  // held_ is sized from targets_ because t has been moved from by then, so targets_ must stay
  // declared before held_.
  CpuFrameCompositor(capture::CpuCompositor c, std::vector<std::shared_ptr<encode::Texture>> t)
      : c_(std::move(c)), targets_(std::move(t)), held_(targets_.size()) {}
  std::uint32_t width() const override { return c_.width(); }
  std::uint32_t height() const override { return c_.height(); }
  capture::Placement placement() const override { return c_.placement(); }
  std::expected<void, capture::CaptureError> update_cursor(const capture::CapturedFrame& f) override {
    // A pointer change makes every target stale, not only the next one composed: composing index 0
    // clears its own flag, and index 1 is still redrawn when its turn comes.
    if (!std::holds_alternative<std::monostate>(f.pointer)) {
      for (auto& h : held_) h.pointer_changed = true;
    }
    c_.update_cursor_layers(f.pointer, f.pointer_x, f.pointer_y, f.pointer_visible);
    return {};
  }
  std::expected<void, capture::CaptureError> compose(const capture::CapturedFrame& f, std::size_t index) override {
    if (!f.image || index >= targets_.size()) return std::unexpected(capture::CaptureError{capture::CaptureErrorKind::Unsupported});
    Held& h = held_[index];
    // A still desktop with a still pointer: this target already holds this picture.
    if (!h.pointer_changed && f.image.get() == h.image && f.present_time == h.present) return {};
    encode::Texture& target = *targets_[index];
    const auto d = target.desc();
    auto done = c_.compose_frame(*f.image, capture::YuvTarget{target.cpu_pixels(), d.width, d.height,
                                                              d.format == encode::TextureFormat::P010});
    // A failed compose forgets the image and leaves the flag set, so the next call for this target
    // composes again instead of returning early.
    h.image = done ? f.image.get() : nullptr;
    h.present = f.present_time;
    h.pointer_changed = !done;
    return done;
  }
  std::shared_ptr<encode::Texture> target(std::size_t index) override {
    return index < targets_.size() ? targets_[index] : nullptr;
  }

 private:
  capture::CpuCompositor c_;
  std::vector<std::shared_ptr<encode::Texture>> targets_;
  // What each target holds: the image (and its present time, as the ring reuses its images) composed
  // into it last, and whether the pointer moved or changed shape since. Each remembers its own: the
  // other target holds the frame before, or nothing yet.
  struct Held {
    // Only compared by address, never read through, so it doesn't need to keep the image alive.
    const capture::CpuImage* image = nullptr;
    std::uint64_t present = 0;
    // Starts set, so the first compose into each target can't be skipped.
    bool pointer_changed = true;
  };
  std::vector<Held> held_;
};

}  // namespace

std::expected<std::unique_ptr<FrameCompositor>, capture::CaptureError> make_cpu_frame_compositor(
    const capture::ScreenCapture& cap, encode::GpuDevice& device, std::uint32_t width, std::uint32_t height,
    const capture::CscParams& csc) {
  capture::CpuCompositor c(cap.width(), cap.height(), cap.format(), width, height, csc,
                           capture::dither_amplitude_from_env());
  // The size is read back from the compositor, so the textures match what it reports. The format
  // chosen here also sets the output depth, as compose takes it from the texture's description.
  const encode::TextureDesc desc{c.width(), c.height(), csc.hdr ? encode::TextureFormat::P010 : encode::TextureFormat::Nv12};
  std::vector<std::shared_ptr<encode::Texture>> targets;
  for (std::size_t i = 0; i < kCompositorTargets; ++i) {
    auto texture = device.create_texture(desc, {});
    // An error and a null texture are both reported as Unsupported; textures already created are
    // released with the vector.
    if (!texture || !*texture) return std::unexpected(capture::CaptureError{capture::CaptureErrorKind::Unsupported});
    targets.push_back(std::move(*texture));
  }
  return std::make_unique<CpuFrameCompositor>(std::move(c), std::move(targets));
}

}  // namespace quorblend::host
