#pragma once
// The simulated PC's virtual pad bus: a driver that speaks the bus's request codes and buffers, records
// every request it is given, keeps the pads plugged into it with every report they were sent, and lets
// a test (or the simulated PC's games) send rumble and light back. The Linux build uses one for the
// whole process (present from the start); tests on both targets install their own with
// set_pad_bus_driver.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "stream_pads/pad_bus.hpp"

namespace quorblend::pads::sim {

class SimPadBus final : public PadBusDriver, public std::enable_shared_from_this<SimPadBus> {
 public:
  struct Request {
    std::uint32_t code = 0;
    std::vector<std::uint8_t> in;  // the buffer as it was handed to the driver
  };
  struct Pad {
    std::uint32_t serial = 0;
    std::uint32_t type = 0;  // kTargetXbox360 or kTargetDualShock4
    std::uint16_t vendor_id = 0, product_id = 0;
    bool plugged = true;
    // Every report submitted: 12 bytes for an Xbox 360, the 63-byte report for a DualShock 4.
    std::vector<std::vector<std::uint8_t>> reports;
  };

  std::expected<std::unique_ptr<BusHandle>, std::string> open() override;

  // ---- the test's side ----
  void set_present(bool present);
  // Plug requests for these serials fail (taken by another program).
  void refuse_serials(std::set<std::uint32_t> serials);
  // Every plug request fails.
  void refuse_all(bool refuse);
  // The next n report submissions fail.
  void fail_next_submits(std::uint32_t n);
  // Handle duplication fails (the pads then have no rumble back).
  void fail_duplicate(bool fail);

  std::vector<Request> requests() const;
  // Every pad ever plugged, in plugging order (withdrawn ones with plugged false).
  std::vector<Pad> pads() const;
  std::vector<Pad> plugged_pads() const;
  std::size_t open_handles() const;
  // Reports submitted to every pad so far.
  std::size_t submitted_reports() const;
  // Output waits and notification requests the driver holds now.
  std::size_t pending_waits() const;

  // What a game asks of a DualShock 4 pad: the 64-byte output report (id 5, flags, motors, colour).
  // Answers the pad's pending output wait, or the next one. False when no such pad is plugged.
  bool send_ds4_output(std::uint32_t serial, std::array<std::uint8_t, 64> output);
  bool send_ds4_rumble(std::uint32_t serial, std::uint8_t large, std::uint8_t small);
  bool send_ds4_light(std::uint32_t serial, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
  // What a game asks of an Xbox 360 pad.
  bool send_x360_rumble(std::uint32_t serial, std::uint8_t large, std::uint8_t small);

  // Waits (at most `limit`) until `done` holds for the recorded state; true when it did.
  bool wait_until(const std::function<bool(const SimPadBus&)>& done, std::chrono::milliseconds limit) const;

  // ---- the driver's side (used by its handles) ----
  struct Waiter;
  std::expected<std::uint32_t, std::string> handle_request(std::uint32_t code, std::span<const std::uint8_t> in);
  std::expected<std::shared_ptr<Waiter>, std::string> start_wait(std::uint32_t code, std::vector<std::uint8_t> buffer);
  void cancel_wait(const std::shared_ptr<Waiter>& waiter);
  void handle_opened(int delta);
  bool duplicate_allowed() const;
  struct Waiter {
    std::uint32_t code = 0;
    std::uint32_t serial = 0;
    std::vector<std::uint8_t> buffer;
    enum class State { Pending, Done, Failed } state = State::Pending;
  };
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Pending requests wait here: a driver's pending request is woken by its own answer (or its pad's
  // unplug, or its cancel), never by another pad's report.
  mutable std::condition_variable answered;

 private:
  Pad* plugged_pad(std::uint32_t serial);
  void answer_locked(std::uint32_t serial, std::uint32_t code);

  bool present_ = true;
  bool refuse_all_ = false;
  bool fail_duplicate_ = false;
  std::set<std::uint32_t> refused_;
  std::uint32_t failing_submits_ = 0;
  std::vector<Request> requests_;
  std::vector<Pad> pads_;
  std::size_t handles_ = 0;
  std::uint64_t generation_ = 0;  // moves with every change a test may wait for
  std::vector<std::shared_ptr<Waiter>> waiters_;
  // Answers not yet taken by a wait, per serial and request code.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::deque<std::vector<std::uint8_t>>> queued_;
};

// The simulated PC's bus (Linux builds use it unless a test installs another).
std::shared_ptr<SimPadBus> simulated_pad_bus();

}  // namespace quorblend::pads::sim
