#pragma once
// Attaching the exported pad to Windows with usbip-win2's usbip.exe, and detaching it: the program is
// run by its full path with an argument vector, without a console window, its output captured, and
// killed when it has not ended within 15 s, so a hung child never stalls the phone link.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/captured_process.hpp"

namespace quorblend::zq {

struct UiBus;
class BlockingPool;

inline constexpr std::chrono::seconds kUsbipTimeLimit{15};
inline constexpr std::string_view kUsbipVersion = "0.9.7.5";

// The vhci port of the attached pad; 0 none. One per session loop.
using AttachedPort = std::shared_ptr<std::atomic<std::uint32_t>>;
// Set while the pad is attached through USB/IP (process-wide): Windows holds the phone's USB pad.
std::atomic<bool>& usbip_attached();

// Where usbip.exe is looked for, and how it is run (tests give their own).
struct UsbipEnvironment {
  std::vector<std::filesystem::path> fixed_paths = {"C:\\Program Files\\USBip\\usbip.exe",
                                                    "C:\\Program Files (x86)\\USBip\\usbip.exe"};
  std::optional<std::string> path_variable;  // none: the process's PATH
  bool read_process_path = true;
  std::function<platform::Result<platform::CapturedOutput>(const platform::CapturedRun&)> run;  // none: the platform's
  std::chrono::milliseconds time_limit = kUsbipTimeLimit;
};
UsbipEnvironment& usbip_environment();

// The first candidate that exists and is not a folder.
std::optional<std::filesystem::path> find_usbip_exe(const UsbipEnvironment& env);
std::optional<std::filesystem::path> find_usbip_exe();

// A bus id in the form USB/IP clients take, as usbip lists devices: the bus number (1 to 64), a dash,
// then the port path from the root hub, one to six port numbers (1 to 31) joined by dots ("1-1",
// "3-2.1.4"); decimal, no leading zeros, at most 31 bytes.
bool usbip_busid_form_ok(std::string_view busid);

// The stale ports of a "port" listing: ports whose entry points at this server with bus id 1-1, a
// per-attach id of this program (a bus id in the form above with six ports), or the "1-1.{n}" of older
// versions.
std::vector<std::uint32_t> stale_usbip_ports(std::string_view listing, std::uint16_t server_port);

// One attach against the local server.
struct UsbipAttachRequest {
  std::uint16_t server_port = 0;
  std::string busid{"1-1"};  // the id this attach alone is told
  // The attach's process id, as soon as usbip.exe runs.
  std::function<void(std::uint32_t)> on_started;
};

// The whole attach: wait, stale ports detached, attach; its outcome shows in the log, in `port`,
// usbip_attached() and, on failure, one "main.bst.attachFailed" status. Blocks its caller.
void usbip_attach_task(const UsbipAttachRequest& request, std::shared_ptr<UiBus> ui, AttachedPort port,
                       std::chrono::milliseconds delay);
// Clears usbip_attached(), then detaches the port (0: nothing). Blocks its caller.
void usbip_detach(std::uint32_t port);
// Takes the port; when it held one, detaches it on the pool (never lost: see BlockingPool::post), or
// here without a pool. Nothing of it outlives the pool's stop.
void release_usbip_port(const AttachedPort& port, BlockingPool* pool);

// What an attach that may end after its guard calls once it is done: when the guard has let go
// meanwhile, the port the attach got is released here, on the attach's own thread. The guard raises its
// flag before it takes the port and the attach stores its port before it reads the flag, so at least one
// of the two sees the port; both take it with an exchange, so it is detached exactly once.
struct LateAttachRelease {
  AttachedPort port;
  std::shared_ptr<const std::atomic<bool>> guard_gone;
  void operator()() const {
    if (guard_gone && guard_gone->load()) release_usbip_port(port, nullptr);
  }
};

// Held by the session loop: its release detaches whatever the attach left in `port`, and a port that
// an attach still running stores later is detached by that attach (see late_release).
class AttachGuard {
 public:
  AttachGuard(AttachedPort port, std::shared_ptr<UiBus> ui, std::shared_ptr<BlockingPool> pool = {})
      : port_(std::move(port)), ui_(std::move(ui)), pool_(std::move(pool)) {}
  AttachGuard(const AttachGuard&) = delete;
  AttachGuard& operator=(const AttachGuard&) = delete;
  ~AttachGuard() {
    gone_->store(true);
    release_usbip_port(port_, pool_.get());
  }

  // For each attach started on this guard's port: its call once it has ended.
  LateAttachRelease late_release() const { return {port_, gone_}; }

 private:
  AttachedPort port_;
  std::shared_ptr<UiBus> ui_;
  std::shared_ptr<BlockingPool> pool_;
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quorblend::zq
