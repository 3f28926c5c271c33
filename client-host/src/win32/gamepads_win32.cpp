// Windows.Gaming.Input through WinRT. The mingw-w64 toolchain has no projection header for it: the
// interfaces called here are declared from the public API reference, in vtable order.
#include <windows.h>
// After windows.h:
#include <inspectable.h>
#include <roapi.h>
#include <winstring.h>

#include "client_host/gamepad_probe.hpp"
#include "platform/com_ptr.hpp"
#include "platform/process.hpp"

namespace quorblend::shell {

// Outside any unnamed namespace: the compiler would take interfaces that nothing in this file implements
// for types no object can have, and drop the calls through them.
namespace wgi {

// Crosses the WinRT boundary by value, so the number, type and order of these fields are part of
// the call and must stay as they are.
struct WinGamepadVibration {
  double left_motor;
  double right_motor;
  double left_trigger;
  double right_trigger;
};

// Windows.Gaming.Input.IGamepad
struct IGamepad : IInspectable {
  // Not called here, but it holds its slot: without it put_Vibration would move up one and the
  // call would reach the wrong function.
  virtual HRESULT STDMETHODCALLTYPE get_Vibration(WinGamepadVibration* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Vibration(WinGamepadVibration value) = 0;
};

// Windows.Foundation.Collections.IVectorView<Gamepad>
struct IGamepadVectorView : IInspectable {
  // Calls go by slot number, so methods after the last one used can be left out, but none before
  // it.
  virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, IGamepad** item) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) = 0;
};

// WinRT's registration token, a 64-bit value passed by value to the remove calls.
struct EventToken {
  __int64 value;
};

// Windows.Gaming.Input.IGamepadStatics
struct IGamepadStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE add_GamepadAdded(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GamepadAdded(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GamepadRemoved(IUnknown* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GamepadRemoved(EventToken token) = 0;
  // The fifth slot after IInspectable's; the four event methods above must stay for it to be
  // reached.
  virtual HRESULT STDMETHODCALLTYPE get_Gamepads(IGamepadVectorView** value) = 0;
};

}  // namespace wgi

namespace {

using platform::ComPtr;
using namespace wgi;

// The id asked of the activation factory. It has to belong to the interface whose slots
// IGamepadStatics lists, since the returned pointer is used as that type unchecked.
constexpr GUID kIidGamepadStatics = {0x8bbce529, 0xd49c, 0x39e9, {0x95, 0x60, 0xe4, 0x7d, 0xde, 0x96, 0xb7, 0xc8}};

std::string hr_text(HRESULT hr) { return platform::system_error_message(static_cast<std::uint32_t>(hr)); }

std::expected<ComPtr<IGamepadStatics>, std::string> gamepad_statics() {
  // Once per thread; a failure is not retried.
  thread_local bool initialised = false;
  // The result of RoInitialize is ignored on purpose: run_window_shell has already made the window
  // thread single-threaded, so the call fails there and the apartment stays as it was. Other
  // threads join the multithreaded one.
  if (!initialised) {
    initialised = true;
    (void)::RoInitialize(RO_INIT_MULTITHREADED);
  }
  // The string reference below points into this array and into the header without copying, so both
  // must outlive the use of the name; nothing has to be freed.
  static constexpr wchar_t kClass[] = L"Windows.Gaming.Input.Gamepad";
  HSTRING_HEADER header;
  HSTRING name = nullptr;
  // The length leaves out the closing null.
  HRESULT hr = ::WindowsCreateStringReference(kClass, static_cast<UINT32>(std::size(kClass) - 1), &header, &name);
  if (FAILED(hr)) return std::unexpected(hr_text(hr));
  ComPtr<IGamepadStatics> statics;
  hr = ::RoGetActivationFactory(name, kIidGamepadStatics, statics.put_void());
  // A success code with no object still counts as a failure, and gets an error code of its own so
  // the text does not report success.
  if (FAILED(hr) || !statics) return std::unexpected(hr_text(FAILED(hr) ? hr : E_NOINTERFACE));
  return statics;
}

// Fetches the list anew for each call, so pads connected or removed since the last one are taken
// into account.
std::expected<ComPtr<IGamepadVectorView>, std::string> gamepad_list() {
  auto statics = gamepad_statics();
  if (!statics) return std::unexpected(statics.error());
  ComPtr<IGamepadVectorView> list;
  const HRESULT hr = (*statics)->get_Gamepads(list.put());
  if (FAILED(hr) || !list) return std::unexpected(hr_text(FAILED(hr) ? hr : E_POINTER));
  return list;
}

class WinPad : public GamepadHandle {
 public:
  explicit WinPad(ComPtr<IGamepad> pad) : pad_(std::move(pad)) {}
  std::expected<void, std::string> set_vibration(const GamepadVibration& v) override {
    // The fields are matched by position, so this order must follow WinGamepadVibration's.
    const HRESULT hr = pad_->put_Vibration({v.left_motor, v.right_motor, v.left_trigger, v.right_trigger});
    if (FAILED(hr)) return std::unexpected(hr_text(hr));
    return {};
  }

 private:
  // Keeps the pad's object alive for as long as the handle, after the list it came from is gone.
  ComPtr<IGamepad> pad_;
};

class WinGamepads : public GamepadSystem {
 public:
  std::expected<std::uint32_t, std::string> pad_count() override {
    auto list = gamepad_list();
    if (!list) return std::unexpected(list.error());
    UINT32 size = 0;
    const HRESULT hr = (*list)->get_Size(&size);
    if (FAILED(hr)) return std::unexpected(hr_text(hr));
    return size;
  }
  std::expected<std::unique_ptr<GamepadHandle>, std::string> first_pad() override {
    auto list = gamepad_list();
    if (!list) return std::unexpected(list.error());
    ComPtr<IGamepad> pad;
    // With no pad connected, index 0 is out of range and the caller gets that error's text. It can
    // happen even after pad_count gave 1, as each method fetches its own list.
    const HRESULT hr = (*list)->GetAt(0, pad.put());
    if (FAILED(hr) || !pad) return std::unexpected(hr_text(FAILED(hr) ? hr : E_POINTER));
    return std::unique_ptr<GamepadHandle>(std::make_unique<WinPad>(std::move(pad)));
  }
  void sleep(std::chrono::milliseconds duration) override { ::Sleep(static_cast<DWORD>(duration.count())); }
};

// An event handler that does nothing; Windows only ever calls Invoke on it.
class NoOpHandler final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = this;
    return S_OK;
  }
  // Fixed counts: the handlers are static objects, so no release may ever delete them.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // Must stay the first virtual method after IUnknown's three, because WinRT calls a delegate
  // through the fourth slot.
  virtual HRESULT STDMETHODCALLTYPE Invoke(IInspectable*, IInspectable*) { return S_OK; }
};

}  // namespace

GamepadSystem& platform_gamepads() {
  static WinGamepads pads;
  return pads;
}

void subscribe_game_input() {
  auto statics = gamepad_statics();
  // Without the gamepad class the shell starts all the same, with no subscription.
  if (!statics) return;
  // Never removed: they live as long as the process.
  static NoOpHandler added;
  static NoOpHandler removed;
  // One token serves both registrations, since neither is ever taken back.
  EventToken token{};
  (void)(*statics)->add_GamepadAdded(&added, &token);
  (void)(*statics)->add_GamepadRemoved(&removed, &token);
  // The list itself is not used; it is released on return.
  ComPtr<IGamepadVectorView> list;
  (void)(*statics)->get_Gamepads(list.put());
}

}  // namespace quorblend::shell
