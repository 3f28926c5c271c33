#pragma once
// The virtual pad bus: the only way this program makes a gamepad appear in Windows without hardware.
// It plugs virtual Xbox 360 and DualShock 4 pads into the virtual gamepad bus driver, feeds them
// states, reads back what games ask of them (rumble, the DualShock 4 light bar) and withdraws them.
//
// The OS seam is `PadBusDriver`: it opens the bus and carries the driver's requests (IOCTL code and
// buffer). Windows finds the bus through its device interface and issues overlapped DeviceIoControl
// calls; the simulated PC's driver (stream_pads/sim/sim_pad_bus.hpp) records every request and lets
// tests answer with rumble and light. Everything above the seam (the serial search, the request
// buffers, the report, the rumble threads) is one code path.
//
// A `PadTarget` is used by one thread at a time (its holder); a `SharedPadTarget` serialises its users.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/guarded.hpp"
#include "stream_pads/ds4_report.hpp"
#include "stream_pads/pad_state.hpp"

namespace quorblend::pads {

// The driver's request codes.
namespace bus_ioctl {
inline constexpr std::uint32_t kPlug = 0x2AA004;
inline constexpr std::uint32_t kUnplug = 0x2AA008;
inline constexpr std::uint32_t kWaitReady = 0x2AA010;
inline constexpr std::uint32_t kXusbSubmit = 0x2AA808;
inline constexpr std::uint32_t kDs4Submit = 0x2AA80C;
inline constexpr std::uint32_t kXusbNotification = 0x2AE804;
inline constexpr std::uint32_t kDs4AwaitOutput = 0x2AE820;
}  // namespace bus_ioctl

// Target types in the plug request.
inline constexpr std::uint32_t kTargetXbox360 = 0, kTargetDualShock4 = 2;
inline constexpr std::uint16_t kX360VendorId = 0x045E, kX360ProductId = 0x028E;
inline constexpr std::uint16_t kDs4VendorId = 0x054C, kDs4ProductId = 0x05C4;
inline constexpr std::uint32_t kDs4SerialLimit = 64;
// The Xbox 360 search goes beyond the DualShock 4's 64 (other programs' pads may hold low serials) but
// not through the bus's whole serial space: a bus that refuses every plug would cost one blocking call
// per serial.
inline constexpr std::uint32_t kX360SerialLimit = 256;

// ---- The OS seam --------------------------------------------------------------------------------

// A request whose buffer the driver fills (an output or notification wait), still running or ended.
class PendingBusRequest {
 public:
  enum class Wait { Done, Pending, Failed };
  virtual ~PendingBusRequest() = default;
  // Waits at most `limit` (none: without a limit) for the end of the request.
  virtual Wait wait(std::optional<std::chrono::milliseconds> limit) = 0;
  // The in/out buffer as the driver left it (valid after Done).
  virtual std::span<const std::uint8_t> buffer() const = 0;
  // Cancels a request still running and waits for it to finish.
  virtual void cancel() = 0;
};

// One open handle on the bus. Its requests are overlapped; each one here is waited to its end.
class BusHandle {
 public:
  virtual ~BusHandle() = default;
  // A request with an input buffer and no output: the bytes transferred, or the text
  // "0x{:06X}: {}" with the code and the system's message.
  virtual std::expected<std::uint32_t, std::string> request(std::uint32_t code,
                                                            std::span<const std::uint8_t> in) = 0;
  // Starts a request whose buffer goes in and comes back filled (same size both ways).
  virtual std::expected<std::unique_ptr<PendingBusRequest>, std::string> start(std::uint32_t code,
                                                                               std::vector<std::uint8_t> buffer) = 0;
  // A second handle on the same bus whose requests live independently of this one.
  virtual std::expected<std::unique_ptr<BusHandle>, std::string> duplicate() = 0;
};

class PadBusDriver {
 public:
  virtual ~PadBusDriver() = default;
  // Opens the bus; the error text describes why it cannot be opened.
  virtual std::expected<std::unique_ptr<BusHandle>, std::string> open() = 0;
};

// The driver in use: the platform's, unless a test installed another.
PadBusDriver& pad_bus_driver();
// Installs a driver for the whole process (tests); none goes back to the platform's.
void set_pad_bus_driver(std::shared_ptr<PadBusDriver> driver);

// Whether the bus can be opened (opened and closed again).
bool pad_bus_available();

// ---- Targets ------------------------------------------------------------------------------------

struct PadBusError {
  enum class Kind { Missing, Refused };
  Kind kind = Kind::Missing;
  std::string detail;
  // "falta el controlador de mandos virtuales en este PC ({})" or
  // "el controlador de mandos virtuales no aceptó el mando ({})".
  std::string text() const;
};

struct Ds4Target {
  std::chrono::nanoseconds plugged_at{};  // origin of the report timestamps (steady clock)
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<BusHandle> bus;
  TouchTracker touch;
  std::uint32_t serial = 0;  // 1 to 64 once plugged
  Ds4Report report = neutral_ds4_report();
};

struct X360Target {
  std::unique_ptr<BusHandle> bus;
  std::uint32_t serial = 0;  // 0: not plugged
};

// One plugged virtual pad, owned by one holder. Moving it moves the pad; it is withdrawn only through
// drop_pad_target / release_pad_target (dropping it unreleased withdraws it too, without the neutral
// state: every caller releases it first).
class PadTarget {
 public:
  explicit PadTarget(Ds4Target ds4);
  explicit PadTarget(X360Target x360);
  PadTarget(PadTarget&&) noexcept;
  PadTarget& operator=(PadTarget&&) noexcept;
  PadTarget(const PadTarget&) = delete;
  PadTarget& operator=(const PadTarget&) = delete;
  ~PadTarget();

  PadKind kind() const;
  std::uint32_t serial() const;
  // The DualShock 4 record; null for an Xbox 360 target.
  Ds4Target* ds4();
  X360Target* x360();
  BusHandle* bus();

 private:
  friend void drop_pad_target(PadTarget target);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::expected<PadTarget, PadBusError> plug_pad_target(bool is_ds4);

// Xbox 360: the state as the XUSB report; DualShock 4: the state written into the target's report,
// then the whole report. Failures are dropped.
void submit_pad_state(PadTarget& target, const PadState& state);
// Stamps the timestamp and sends the 71-byte request: bytes transferred or the request's error text.
std::expected<std::uint32_t, std::string> submit_ds4_report(Ds4Target& target);

// Withdraws and frees the target (no neutral state).
void drop_pad_target(PadTarget target);
// The neutral state, then the withdrawal.
void release_pad_target(PadTarget target);
void release_pad_target_if_any(std::optional<PadTarget> target);

// A pad that several threads may withdraw (a phone pad, its watchdog, the streaming pads thread). When
// the last strong reference goes, a target still inside gets the neutral state and is withdrawn.
class SharedPadCell {
 public:
  SharedPadCell() = default;
  SharedPadCell(const SharedPadCell&) = delete;
  SharedPadCell& operator=(const SharedPadCell&) = delete;
  ~SharedPadCell();
  platform::Guarded<std::optional<PadTarget>> target;
};
using SharedPadTarget = std::shared_ptr<SharedPadCell>;
using WeakPadTarget = std::weak_ptr<SharedPadCell>;
SharedPadTarget make_shared_pad_target();

// ---- Rumble and light back from Windows ----------------------------------------------------------

// Where a target's rumble and light go: called on the target's wait thread, only when the value differs
// from the one this thread passed on last. An empty `light` leaves the light bar unread.
struct RumbleSink {
  std::function<void(std::uint8_t large, std::uint8_t small)> rumble;
  std::function<void(std::uint8_t red, std::uint8_t green, std::uint8_t blue)> light;
};

// Starts the target's wait thread ("ds4-salida" for a DualShock 4; an unnamed one for an Xbox 360) on
// a duplicate of its bus handle; the thread ends by itself once the target is withdrawn. False when it
// could not be started (the pad then has no rumble back).
bool start_rumble_back(PadTarget& target, RumbleSink sink);

// The instant source of the targets (tests of the DualShock 4 timestamp install a manual clock).
void set_pad_bus_clock(const platform::SteadyClock* clock);

}  // namespace quorblend::pads
