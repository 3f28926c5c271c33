// The virtual gamepad bus driver on Windows: found through its device interface with SetupAPI, opened
// for overlapped I/O, every request a DeviceIoControl on an event of the handle's own.

#include <windows.h>
#include <setupapi.h>

#include <cstdio>
#include <vector>

#include "platform/text.hpp"
#include "stream_pads/pad_bus.hpp"
#include "win32/unique_handle.hpp"

namespace quorblend::pads {
namespace {

using platform::win32::UniqueHandle;

// {96E42B22-F5E9-42F8-B043-ED0F932F014F}
constexpr GUID kBusInterface = {0x96E42B22, 0xF5E9, 0x42F8, {0xB0, 0x43, 0xED, 0x0F, 0x93, 0x2F, 0x01, 0x4F}};

// Turns a Windows error code into one line of text, falling back to "error " and the number when
// the system has no message for it.
std::string system_text(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and writes its address through the buffer
  // argument, hence the cast of a pointer to a pointer. IGNORE_INSERTS is needed because no
  // arguments are supplied for placeholders.
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer) {
    // System messages usually end in a line break, which the trim removes so the text can sit
    // inside a longer line.
    text = std::string(platform::trim(platform::from_wide_lossy(platform::WideStringView(
        reinterpret_cast<const platform::WideChar*>(buffer), n))));
  }
  if (buffer) ::LocalFree(buffer);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

// Prefixes the error text with the control code in at least six hex digits, so code 0x2A reads
// "0x00002A: ...". The error comes in as an argument because later calls could overwrite the
// thread's last error.
std::string request_fault(std::uint32_t code, DWORD error) {
  char head[16];
  std::snprintf(head, sizeof head, "0x%06X", static_cast<unsigned>(code));
  return std::string(head) + ": " + system_text(error);
}

// One overlapped request that outlives the call that started it. The kernel holds the addresses of
// overlapped_ and buffer_ while it runs, so the object must stay where it is until the request has
// finished or been cancelled.
class Win32Pending final : public PendingBusRequest {
 public:
  Win32Pending(HANDLE device, UniqueHandle event, std::vector<std::uint8_t> buffer)
      : device_(device), event_(std::move(event)), buffer_(std::move(buffer)) {
    // Read from the member: the parameter was emptied by the move above.
    overlapped_.hEvent = event_.get();
  }
  ~Win32Pending() override { cancel(); }

  bool issue(std::uint32_t code) {
    ::ResetEvent(event_.get());
    const DWORD size = static_cast<DWORD>(buffer_.size());
    // The same buffer serves as input and output, so the answer overwrites the request and cannot
    // be longer than it. ERROR_IO_PENDING is the normal start of an asynchronous request, not a
    // failure.
    if (!::DeviceIoControl(device_, code, buffer_.data(), size, buffer_.data(), size, nullptr, &overlapped_) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    running_ = true;
    return true;
  }

  // Without a limit it blocks until the request ends. A timeout leaves the request running, so
  // wait can be called again; once an outcome has been returned, further calls give Failed.
  Wait wait(std::optional<std::chrono::milliseconds> limit) override {
    if (!running_) return Wait::Failed;
    const DWORD ms = limit ? static_cast<DWORD>(limit->count()) : INFINITE;
    if (::WaitForSingleObject(event_.get(), ms) == WAIT_TIMEOUT) return Wait::Pending;
    DWORD done = 0;
    running_ = false;
    return ::GetOverlappedResult(device_, &overlapped_, &done, FALSE) ? Wait::Done : Wait::Failed;
  }
  std::span<const std::uint8_t> buffer() const override { return buffer_; }
  // Does nothing unless a request is running, so repeated calls and the one from the destructor
  // are harmless.
  void cancel() override {
    if (!running_) return;
    ::CancelIoEx(device_, &overlapped_);
    // CancelIoEx only asks for cancellation. The blocking call holds on until the request has
    // really ended, because the driver may write to buffer_ and overlapped_ up to then.
    DWORD done = 0;
    ::GetOverlappedResult(device_, &overlapped_, &done, TRUE);
    running_ = false;
  }

 private:
  // Borrowed from the bus handle that started the request, which must therefore stay open for as
  // long as this object exists.
  HANDLE device_;
  UniqueHandle event_;
  std::vector<std::uint8_t> buffer_;
  OVERLAPPED overlapped_{};
  bool running_ = false;
};

// An open bus device with one event for its blocking requests. That event is shared by every
// request() call, so two must not overlap on one handle; duplicate() gives another user a handle
// with its own event.
class Win32BusHandle final : public BusHandle {
 public:
  Win32BusHandle(UniqueHandle device, UniqueHandle event) : device_(std::move(device)), event_(std::move(event)) {}

  std::expected<std::uint32_t, std::string> request(std::uint32_t code, std::span<const std::uint8_t> in) override {
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    ::ResetEvent(event_.get());
    // The immediate answer says nothing the finished request does not; the outcome is read below.
    ::DeviceIoControl(device_.get(), code, const_cast<std::uint8_t*>(in.data()), static_cast<DWORD>(in.size()), nullptr,
                      0, nullptr, &ov);
    DWORD done = 0;
    // Blocks until the request finishes, which keeps the stack-held ov valid for the whole
    // operation.
    if (!::GetOverlappedResult(device_.get(), &ov, &done, TRUE)) return std::unexpected(request_fault(code, ::GetLastError()));
    return static_cast<std::uint32_t>(done);
  }

  std::expected<std::unique_ptr<PendingBusRequest>, std::string> start(std::uint32_t code,
                                                                       std::vector<std::uint8_t> buffer) override {
    // Manual-reset and initially unsignalled. Each pending request gets its own event, so several
    // can run beside each other and beside request().
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) return std::unexpected(system_text(::GetLastError()));
    auto pending = std::make_unique<Win32Pending>(device_.get(), std::move(event), std::move(buffer));
    if (!pending->issue(code)) return std::unexpected(request_fault(code, ::GetLastError()));
    return pending;
  }

  std::expected<std::unique_ptr<BusHandle>, std::string> duplicate() override {
    HANDLE copy = nullptr;
    const HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, device_.get(), self, &copy, GENERIC_READ | GENERIC_WRITE, FALSE, DUPLICATE_SAME_ACCESS)) {
      return std::unexpected(system_text(::GetLastError()));
    }
    // Owned before the event is created, so a failure there still closes the copy.
    UniqueHandle device(copy);
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) return std::unexpected(system_text(::GetLastError()));
    return std::make_unique<Win32BusHandle>(std::move(device), std::move(event));
  }

 private:
  UniqueHandle device_;
  UniqueHandle event_;
};

// Releases the device list on every way out of open(), including the returns inside its loop.
struct DevInfoList {
  HDEVINFO set;
  ~DevInfoList() {
    if (set != INVALID_HANDLE_VALUE) ::SetupDiDestroyDeviceInfoList(set);
  }
};

class Win32PadBusDriver final : public PadBusDriver {
 public:
  // Tries each present bus interface in turn and returns the first that opens. An interface that
  // cannot be described or opened is skipped; failing to create the event ends the search.
  std::expected<std::unique_ptr<BusHandle>, std::string> open() override {
    DevInfoList list{::SetupDiGetClassDevsW(&kBusInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)};
    if (list.set == INVALID_HANDLE_VALUE) return std::unexpected(system_text(::GetLastError()));
    // Doubles as a marker: if it is unchanged after the loop, no interface got as far as a failed
    // open, and the message says that the bus was not found. Otherwise the last open error is
    // reported.
    DWORD last_error = ERROR_NO_MORE_ITEMS;
    for (DWORD index = 0;; ++index) {
      SP_DEVICE_INTERFACE_DATA iface{};
      iface.cbSize = sizeof iface;
      if (!::SetupDiEnumDeviceInterfaces(list.set, nullptr, &kBusInterface, index, &iface)) break;
      DWORD needed = 0;
      ::SetupDiGetDeviceInterfaceDetailW(list.set, &iface, nullptr, 0, &needed, nullptr);
      // The call above passes no buffer and is made only to learn the size.
      if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
      std::vector<std::uint8_t> storage(needed);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
      // This must be the size of the fixed structure, not of the whole allocation, or the call is
      // refused.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      if (!::SetupDiGetDeviceInterfaceDetailW(list.set, &iface, detail, needed, nullptr, nullptr)) continue;
      // FILE_FLAG_OVERLAPPED is what lets requests on this handle run asynchronously, as start()
      // needs.
      UniqueHandle device(::CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH |
                                            FILE_FLAG_OVERLAPPED,
                                        nullptr));
      if (!device.valid()) {
        last_error = ::GetLastError();
        continue;
      }
      UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!event.valid()) return std::unexpected(system_text(::GetLastError()));
      return std::make_unique<Win32BusHandle>(std::move(device), std::move(event));
    }
    if (last_error == ERROR_NO_MORE_ITEMS) return std::unexpected(std::string("no se encuentra el bus de mandos virtuales"));
    return std::unexpected(system_text(last_error));
  }
};

}  // namespace

PadBusDriver& platform_pad_bus_driver() {
  // Built on the first call, which the language makes thread-safe, and kept until the program
  // exits.
  static Win32PadBusDriver driver;
  return driver;
}

}  // namespace quorblend::pads
