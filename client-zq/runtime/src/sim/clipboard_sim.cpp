// The simulated PC's clipboard: one Unicode text block that tests set and read, opens that fail while
// `busy_opens` lasts, and a set that can be refused.

#include "zq/runtime/runtime.hpp"

namespace quorblend::zq {
namespace {

class SimClipboardBackend final : public ClipboardBackend {
 public:
  bool open() override {
    auto clip = sim_clipboard().lock();
    ++clip->opens;
    if (clip->busy_opens > 0) {
      --clip->busy_opens;
      return false;
    }
    return true;
  }
  void close() override {}
  std::optional<std::u16string> get_text_units() override { return sim_clipboard().lock()->units; }
  bool set_text(const std::u16string& text_with_nul) override {
    auto clip = sim_clipboard().lock();
    if (clip->refuse_set) return false;
    clip->units = text_with_nul;
    return true;
  }
};

}  // namespace

platform::Guarded<SimClipboard>& sim_clipboard() {
  static platform::Guarded<SimClipboard> clip;
  return clip;
}

ClipboardBackend& system_clipboard() {
  static SimClipboardBackend backend;
  return backend;
}

}  // namespace quorblend::zq
