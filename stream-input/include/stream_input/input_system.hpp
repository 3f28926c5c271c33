#pragma once
// The OS seam of input injection: what Windows offers to inject keyboard, mouse, touch and pen input,
// to read the virtual screen and the keyboard settings, and to swap cursors. The records are the
// portable images of Windows' own structures (INPUT, POINTER_TOUCH_INFO, the pen's POINTER_TYPE_INFO),
// built by the portable core; the win32 back end copies them field by field, the simulated PC keeps
// them for tests. Every method may be called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorblend::input {

// INPUT record flags (winuser.h values).
namespace input_flag {
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kLeftDown = 0x0002, kLeftUp = 0x0004;
inline constexpr std::uint32_t kRightDown = 0x0008, kRightUp = 0x0010;
inline constexpr std::uint32_t kMiddleDown = 0x0020, kMiddleUp = 0x0040;
inline constexpr std::uint32_t kXDown = 0x0080, kXUp = 0x0100;
inline constexpr std::uint32_t kWheel = 0x0800, kHWheel = 0x1000;
inline constexpr std::uint32_t kVirtualDesk = 0x4000, kAbsolute = 0x8000;
inline constexpr std::uint32_t kKeyExtended = 0x0001, kKeyUp = 0x0002, kKeyUnicode = 0x0004, kKeyScanCode = 0x0008;
}  // namespace input_flag

// One INPUT record: a mouse record (dx, dy, mouse_data, flags) or a keyboard record (vk, scan, flags).
struct InputRecord {
  enum class Type : std::uint8_t { Mouse = 0, Keyboard = 1 } type = Type::Mouse;
  std::int32_t dx = 0, dy = 0;
  std::int32_t mouse_data = 0;
  std::uint16_t vk = 0, scan = 0;
  std::uint32_t flags = 0;
  bool operator==(const InputRecord&) const = default;
};

// The records of one event, all for one SendInput call (at most four: a surrogate pair's downs and ups).
struct InputRecords {
  std::array<InputRecord, 4> items{};
  std::size_t count = 0;
  void push(const InputRecord& r) { items[count++] = r; }
  std::span<const InputRecord> span() const { return {items.data(), count}; }
};

struct VirtualScreen {  // SM_X/Y/CX/CYVIRTUALSCREEN
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// Pointer flags and masks (winuser.h values).
namespace pointer_flag {
inline constexpr std::uint32_t kInRange = 0x2, kInContact = 0x4;
inline constexpr std::uint32_t kSecondButton = 0x20, kThirdButton = 0x40;
inline constexpr std::uint32_t kCanceled = 0x8000, kDown = 0x10000, kUpdate = 0x20000, kUp = 0x40000;
inline constexpr std::uint32_t kTouchMaskContactArea = 0x1, kTouchMaskOrientation = 0x2, kTouchMaskPressure = 0x4;
inline constexpr std::uint32_t kPenBarrel = 0x1, kPenInverted = 0x2, kPenEraser = 0x4;
inline constexpr std::uint32_t kPenMaskPressure = 0x1, kPenMaskRotation = 0x2, kPenMaskTiltX = 0x4, kPenMaskTiltY = 0x8;
}  // namespace pointer_flag

// One contact of a touch frame (POINTER_TOUCH_INFO; every field not here is 0).
struct TouchPointer {
  std::uint32_t pointer_id = 0;
  std::uint32_t pointer_flags = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t touch_mask = 0;
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;  // rcContact
  std::uint32_t orientation = 0;
  std::uint32_t pressure = 0;
  bool operator==(const TouchPointer&) const = default;
};

// One pen report (POINTER_TYPE_INFO of type PT_PEN, pointer id 0; every field not here is 0).
struct PenPointer {
  std::uint32_t pointer_flags = 0;
  std::uint32_t pen_flags = 0;
  std::uint32_t pen_mask = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t pressure = 0;
  std::int32_t tilt_x = 0, tilt_y = 0;
  bool operator==(const PenPointer&) const = default;
};

// A cursor made by the program: n x n, the colour of each pixel as a GDI COLORREF (0x00BBGGRR, black
// where transparent) row by row, and the monochrome AND mask with word-aligned rows.
struct CursorImage {
  std::uint32_t size = 0;
  std::vector<std::uint32_t> colours;
  std::vector<std::uint8_t> mask;
  std::uint32_t mask_row_bytes = 0;
};

class InputSystem {
 public:
  virtual ~InputSystem() = default;
  // SendInput with every record in one call; the number of records Windows took.
  virtual std::uint32_t send_input(std::span<const InputRecord> records) = 0;
  // MapVirtualKeyW(vk, MAPVK_VK_TO_VSC); 0 when the key has no scan code.
  virtual std::uint32_t map_virtual_key(std::uint32_t virtual_key) = 0;
  virtual VirtualScreen virtual_screen() = 0;
  // InitializeTouchInjection(max_contacts, TOUCH_FEEDBACK_DEFAULT).
  virtual bool initialize_touch_injection(std::uint32_t max_contacts) = 0;
  // InjectTouchInput with the whole frame.
  virtual bool inject_touch(std::span<const TouchPointer> frame) = 0;
  // CreateSyntheticPointerDevice(PT_PEN, 1, POINTER_FEEDBACK_DEFAULT); false when there is no device.
  virtual bool create_pen_device() = 0;
  // InjectSyntheticPointerInput(device, report, 1).
  virtual bool inject_pen(const PenPointer& report) = 0;
  // SPI_GETKEYBOARDDELAY (0..3) and SPI_GETKEYBOARDSPEED (0..31); nothing when the call failed.
  virtual std::optional<std::uint32_t> keyboard_delay() = 0;
  virtual std::optional<std::uint32_t> keyboard_speed() = 0;
  // SM_CXCURSOR.
  virtual std::int32_t cursor_size() = 0;
  // Builds the cursor and SetSystemCursor(cursor, id); false on any failure.
  virtual bool set_system_cursor(const CursorImage& image, std::uint32_t cursor_id) = 0;
  // SystemParametersInfoW(SPI_SETCURSORS).
  virtual bool reload_system_cursors() = 0;
  // The current cursor is the I-beam (GetCursorInfo against LoadCursorW(NULL, IDC_IBEAM)).
  virtual bool cursor_is_ibeam() = 0;
};

// This PC's input system: Windows in the Windows build, the simulated PC's in the Linux build.
InputSystem& system_input();

}  // namespace quorblend::input
