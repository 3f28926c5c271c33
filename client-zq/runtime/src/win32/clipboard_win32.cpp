// The Windows clipboard with its Unicode text format, opened without an owner window for one exchange.

#include <windows.h>

#include <cstring>

#include "zq/runtime/runtime.hpp"

namespace quorblend::zq {
namespace {

// A movable global block the clipboard has not taken (yet).
struct GlobalBlock {
  HGLOBAL handle = nullptr;
  ~GlobalBlock() {
    if (handle) GlobalFree(handle);
  }
};

class Win32Clipboard final : public ClipboardBackend {
 public:
  bool open() override { return OpenClipboard(nullptr) != 0; }
  void close() override { CloseClipboard(); }

  std::optional<std::u16string> get_text_units() override {
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (!data) return std::nullopt;
    const void* locked = GlobalLock(data);
    if (!locked) return std::nullopt;
    const std::size_t units = GlobalSize(data) / sizeof(char16_t);
    std::u16string out(units, u'\0');
    if (units) std::memcpy(out.data(), locked, units * sizeof(char16_t));
    GlobalUnlock(data);
    return out;
  }

  bool set_text(const std::u16string& text_with_nul) override {
    GlobalBlock block;
    block.handle = GlobalAlloc(GMEM_MOVEABLE, text_with_nul.size() * sizeof(char16_t));
    if (!block.handle) return false;
    void* locked = GlobalLock(block.handle);
    if (!locked) return false;
    std::memcpy(locked, text_with_nul.data(), text_with_nul.size() * sizeof(char16_t));
    GlobalUnlock(block.handle);
    if (!EmptyClipboard()) return false;
    if (!SetClipboardData(CF_UNICODETEXT, block.handle)) return false;
    block.handle = nullptr;  // the clipboard owns it now
    return true;
  }
};

}  // namespace

ClipboardBackend& system_clipboard() {
  static Win32Clipboard clipboard;
  return clipboard;
}

}  // namespace quorblend::zq
