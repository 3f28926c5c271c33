// Windows input injection: SendInput, touch injection, the synthetic pen, the virtual-screen metrics,
// the keyboard settings and the system cursors.

#include <windows.h>

#include <memory>
#include <mutex>
#include <vector>

#include "stream_input/input_system.hpp"

namespace quorblend::input {
namespace {

// The synthetic pen API exists since Windows 10 1809 but is missing from mingw's import library (and
// its header declares it only for a newer target than ours), and an older Windows must still start
// the program: the calls are looked up at run time, with their handle declared here.
struct SyntheticPointerDeviceTag;
using HSYNTHETICPOINTERDEVICE = SyntheticPointerDeviceTag*;
using CreateSyntheticPointerDeviceFn = HSYNTHETICPOINTERDEVICE(WINAPI*)(POINTER_INPUT_TYPE, ULONG, POINTER_FEEDBACK_MODE);
using InjectSyntheticPointerInputFn = BOOL(WINAPI*)(HSYNTHETICPOINTERDEVICE, const POINTER_TYPE_INFO*, UINT32);
using DestroySyntheticPointerDeviceFn = VOID(WINAPI*)(HSYNTHETICPOINTERDEVICE);

// Returns null if the function does not exist on this Windows. Fn must match the real signature,
// since the cast checks nothing.
template <class Fn>
Fn user32_function(const char* name) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (!user32) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(user32, name)));
}

// Wine exports touch injection and the synthetic pen as stubs that abort the process when called;
// there the program takes the path of a Windows without them (initialisation failed).
bool running_on_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// GDI will not delete a bitmap that is still selected into a device context, so it has to be
// deselected first.
struct GdiObjectDeleter {
  void operator()(HGDIOBJ object) const {
    if (object) DeleteObject(object);
  }
};
using UniqueBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiObjectDeleter>;

// For contexts made with CreateCompatibleDC; one from GetDC goes back through ReleaseDC instead.
struct DcDeleter {
  void operator()(HDC dc) const {
    if (dc) DeleteDC(dc);
  }
};
using UniqueDc = std::unique_ptr<std::remove_pointer_t<HDC>, DcDeleter>;

// Passes the injector's records and reports on to the Windows API. Flags and masks are copied
// unchanged, so the project's constants must have the same numeric values as the Windows ones.
// Only the pen calls keep state between them.
class Win32InputSystem final : public InputSystem {
 public:
  ~Win32InputSystem() override {
    // destroy_pen_ can be null even with a device, because create_pen_device does not insist on
    // finding it.
    if (pen_device_ && destroy_pen_) destroy_pen_(pen_device_);
  }

  std::uint32_t send_input(std::span<const InputRecord> records) override {
    // Four is the most one event needs: press and release for both halves of a surrogate pair.
    // Further records are dropped. Sending them in one SendInput call keeps other input from
    // getting in between.
    std::array<INPUT, 4> inputs{};
    const std::size_t n = std::min(records.size(), inputs.size());
    for (std::size_t i = 0; i < n; ++i) {
      const InputRecord& r = records[i];
      if (r.type == InputRecord::Type::Mouse) {
        inputs[i].type = INPUT_MOUSE;
        inputs[i].mi.dx = r.dx;
        inputs[i].mi.dy = r.dy;
        // Wheel steps can be negative: -120 becomes 0xFFFFFF88, which Windows reads as signed
        // again.
        inputs[i].mi.mouseData = static_cast<DWORD>(r.mouse_data);
        inputs[i].mi.dwFlags = r.flags;
      } else {
        inputs[i].type = INPUT_KEYBOARD;
        inputs[i].ki.wVk = r.vk;
        inputs[i].ki.wScan = r.scan;
        inputs[i].ki.dwFlags = r.flags;
      }
    }
    return SendInput(static_cast<UINT>(n), inputs.data(), sizeof(INPUT));
  }

  // Gives 0 for a key without a scan code, and push_key then sends the virtual key.
  std::uint32_t map_virtual_key(std::uint32_t vk) override { return MapVirtualKeyW(vk, MAPVK_VK_TO_VSC); }

  VirtualScreen virtual_screen() override {
    // The origin is negative when a monitor lies left of or above the primary one.
    return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
            GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  }

  bool initialize_touch_injection(std::uint32_t max_contacts) override {
    if (running_on_wine()) return false;
    if (InitializeTouchInjection(max_contacts, TOUCH_FEEDBACK_DEFAULT)) return true;
    (void)GetLastError();
    return false;
  }

  bool inject_touch(std::span<const TouchPointer> frame) override {
    std::array<POINTER_TOUCH_INFO, 10> infos{};
    // Contacts past the tenth are dropped.
    const std::size_t n = std::min(frame.size(), infos.size());
    for (std::size_t i = 0; i < n; ++i) {
      const TouchPointer& t = frame[i];
      POINTER_TOUCH_INFO& p = infos[i];
      p.pointerInfo.pointerType = PT_TOUCH;
      p.pointerInfo.pointerId = t.pointer_id;
      p.pointerInfo.pointerFlags = t.pointer_flags;
      p.pointerInfo.ptPixelLocation = POINT{t.x, t.y};
      p.touchMask = t.touch_mask;
      p.rcContact = RECT{t.left, t.top, t.right, t.bottom};
      p.orientation = t.orientation;
      p.pressure = t.pressure;
    }
    if (InjectTouchInput(static_cast<UINT32>(n), infos.data())) return true;
    (void)GetLastError();
    return false;
  }

  // Looks up the functions and creates one pen. pen_device_ is set last, only on success, so
  // inject_pen refuses reports after any failure here.
  bool create_pen_device() override {
    std::lock_guard lock(pen_mutex_);
    if (running_on_wine()) return false;
    auto create = user32_function<CreateSyntheticPointerDeviceFn>("CreateSyntheticPointerDevice");
    inject_pen_ = user32_function<InjectSyntheticPointerInputFn>("InjectSyntheticPointerInput");
    destroy_pen_ = user32_function<DestroySyntheticPointerDeviceFn>("DestroySyntheticPointerDevice");
    if (!create || !inject_pen_) return false;
    HSYNTHETICPOINTERDEVICE device = create(PT_PEN, 1, POINTER_FEEDBACK_DEFAULT);
    // Both null and INVALID_HANDLE_VALUE are treated as failure.
    if (!device || device == reinterpret_cast<HSYNTHETICPOINTERDEVICE>(INVALID_HANDLE_VALUE)) {
      (void)GetLastError();
      return false;
    }
    pen_device_ = device;
    return true;
  }

  bool inject_pen(const PenPointer& r) override {
    HSYNTHETICPOINTERDEVICE device;
    InjectSyntheticPointerInputFn inject;
    {
      std::lock_guard lock(pen_mutex_);
      device = pen_device_;
      inject = inject_pen_;
    }
    if (!device || !inject) return false;
    POINTER_TYPE_INFO info{};
    info.type = PT_PEN;
    info.penInfo.pointerInfo.pointerType = PT_PEN;
    info.penInfo.pointerInfo.pointerFlags = r.pointer_flags;
    info.penInfo.pointerInfo.ptPixelLocation = POINT{r.x, r.y};
    info.penInfo.penFlags = r.pen_flags;
    info.penInfo.penMask = r.pen_mask;
    info.penInfo.pressure = r.pressure;
    info.penInfo.tiltX = r.tilt_x;
    info.penInfo.tiltY = r.tilt_y;
    if (inject(device, &info, 1)) return true;
    (void)GetLastError();
    return false;
  }

  // An empty result makes key_repeat_timing_from use its default timing.
  std::optional<std::uint32_t> keyboard_delay() override {
    int delay = 0;
    if (!SystemParametersInfoW(SPI_GETKEYBOARDDELAY, 0, &delay, 0)) return std::nullopt;
    // A negative value would turn into a huge unsigned one and count as the longest delay.
    return static_cast<std::uint32_t>(delay < 0 ? 0 : delay);
  }

  std::optional<std::uint32_t> keyboard_speed() override {
    DWORD speed = 0;
    if (!SystemParametersInfoW(SPI_GETKEYBOARDSPEED, 0, &speed, 0)) return std::nullopt;
    return static_cast<std::uint32_t>(speed);
  }

  std::int32_t cursor_size() override { return GetSystemMetrics(SM_CXCURSOR); }

  // Paints the colours into a bitmap, adds the one-bit mask, joins both into a cursor and installs
  // it for cursor_id. image must hold size * size colours and mask rows padded to 16 bits, as
  // CreateBitmap reads them.
  bool set_system_cursor(const CursorImage& image, std::uint32_t cursor_id) override {
    const int n = static_cast<int>(image.size);
    HDC screen = GetDC(nullptr);
    if (!screen) return false;
    UniqueDc memory(CreateCompatibleDC(screen));
    UniqueBitmap colour(CreateCompatibleBitmap(screen, n, n));
    // The screen context only served to pick the pixel format; releasing it before the check
    // covers the failure path as well.
    ReleaseDC(nullptr, screen);
    if (!memory || !colour) return false;
    HGDIOBJ previous = SelectObject(memory.get(), colour.get());
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) SetPixelV(memory.get(), x, y, image.colours[static_cast<std::size_t>(y) * n + x]);
    }
    // The bitmap must be out of the context before CreateIconIndirect uses it.
    SelectObject(memory.get(), previous);
    memory.reset();
    UniqueBitmap mask(CreateBitmap(n, n, 1, 1, image.mask.data()));
    if (!mask) return false;
    ICONINFO info{};
    info.fIcon = FALSE;
    // The hotspot is the middle of the image, such as (16, 16) for size 32.
    info.xHotspot = image.size / 2;
    info.yHotspot = image.size / 2;
    info.hbmMask = mask.get();
    info.hbmColor = colour.get();
    // Copies both bitmaps, so the originals can be freed on return.
    HICON cursor = CreateIconIndirect(&info);
    if (!cursor) return false;
    // Windows owns the cursor once SetSystemCursor took it.
    if (!SetSystemCursor(cursor, cursor_id)) {
      (void)GetLastError();
      // After a refusal the cursor still belongs to this function.
      DestroyIcon(cursor);
      return false;
    }
    return true;
  }

  // Loads the user's configured cursors again, which undoes set_system_cursor.
  bool reload_system_cursors() override { return SystemParametersInfoW(SPI_SETCURSORS, 0, nullptr, 0) != 0; }

  bool cursor_is_ibeam() override {
    CURSORINFO info{};
    // GetCursorInfo fails unless the size is filled in.
    info.cbSize = sizeof(info);
    if (!GetCursorInfo(&info)) return false;
    // LoadCursorW returns a shared handle for a system cursor, so comparing handles is enough and
    // nothing needs destroying.
    HCURSOR ibeam = LoadCursorW(nullptr, IDC_IBEAM);
    const auto invalid = reinterpret_cast<HCURSOR>(INVALID_HANDLE_VALUE);
    if (!info.hCursor || info.hCursor == invalid || !ibeam || ibeam == invalid) return false;
    return info.hCursor == ibeam;
  }

 private:
  // Guards the device handle and the two function pointers below.
  std::mutex pen_mutex_;
  HSYNTHETICPOINTERDEVICE pen_device_ = nullptr;
  InjectSyntheticPointerInputFn inject_pen_ = nullptr;
  DestroySyntheticPointerDeviceFn destroy_pen_ = nullptr;
};

}  // namespace

// Built on first call; its destructor removes the pen device at exit.
InputSystem& system_input() {
  static Win32InputSystem system;
  return system;
}

}  // namespace quorblend::input
