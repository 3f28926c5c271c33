#pragma once
// The app's process-wide slots: small values that the page's bridge, the phone-link runtime and its pad
// tasks, the virtual pads, the streaming host's event loop and main share. Each slot is one value
// behind its own lock, held only to copy or replace it; nothing else runs under it, so a slot can be
// used from any thread and while holding locks of one's own.
//
// A slot whose holder threw is broken for the rest of the process: its operations never fail towards
// the caller, a reader gets the empty value and a writer's value is dropped, unless an operation below
// says otherwise.
//
// Each slot is a class so that tests can make their own; the process has one of each, reached through
// the free functions.

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guarded.hpp"
#include "core/channel.hpp"
#include "stream_host/state/host_command.hpp"

namespace quorblend::zq {

using IpAddress = boost::asio::ip::address;

// ---- LinkWake: the change counter that wakes the phone-link runtime -------------------------------

// A u32 counter moved by every change the phone-link runtime must react to (the phone address, the
// chosen device, the selected pad, the user's disconnect). A reader keeps the last value it saw and
// compares. Every move wakes every waiter registered at that moment.
class LinkWake {
 public:
  using Waiter = std::function<void()>;

  // Removes its waiter when it goes.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class LinkWake;
    Subscription(LinkWake* owner, std::list<Waiter>::iterator it) : owner_(owner), it_(it) {}
    LinkWake* owner_ = nullptr;
    std::list<Waiter>::iterator it_{};
  };

  std::uint32_t current() const { return counter_.load(std::memory_order_acquire); }

  // Adds 1 (wrapping), then calls every waiter and wakes every blocked wait_for_change.
  void notify_change();

  // Registers a waiter, called after each move of the counter on the thread that moved it, while the
  // waiter list is locked: it must be quick (post to an executor, cancel a timer) and must not touch
  // this LinkWake. Register first, then compare current() with the value last seen, so a move between
  // the two is not missed.
  [[nodiscard]] Subscription subscribe(Waiter waiter);

  // Blocks until the counter differs from `seen` or the time is up; gives the counter then.
  std::uint32_t wait_for_change(std::uint32_t seen, std::chrono::milliseconds timeout);

 private:
  std::atomic<std::uint32_t> counter_{0};
  std::mutex waiters_mutex_;
  std::list<Waiter> waiters_;
  std::condition_variable changed_;
};

LinkWake& link_wake();

// KnockSignal and ChoiceSignal: wake-alls of the same kind as `link_wake()`, for the phone-link runtime
// and the knock rule; a raise wakes whoever waits at that moment and is not remembered.
LinkWake& knock_signal();
LinkWake& choice_signal();
void raise_knock();

// ---- PhoneAddressSlot: the phone's address, host:port -----------------------------------------------

class PhoneAddressSlot {
 public:
  enum class Change { Unchanged, Stored, Broken };

  // A copy; the empty text when broken.
  std::string current();
  // Stores the trimmed text, the empty one included; a broken slot is left as it is.
  void set(std::string_view address);
  // Stores the trimmed text unless it is empty or equal to the stored one.
  Change change(std::string_view address);

  platform::Guarded<std::string>& slot() { return address_; }

 private:
  platform::Guarded<std::string> address_;
};

PhoneAddressSlot& phone_address_slot();

std::string current_server_address();
void set_server_address(std::string_view address);
// Stores the trimmed address when it is new and not empty, then moves LinkWake. On a broken slot the
// address is lost but LinkWake still moves, so the runtime looks again.
void change_server_address(std::string_view address);

// Remembers in config.ini the phone address the link reached: only when it is still the current phone
// address (a choice another change has overtaken is not saved) and not already config.ini's server.
// A write failure is dropped.
void save_server_choice(std::string_view address);

// ---- ChosenDevice: the user's choice of phone --------------------------------------------------------

struct DeviceChoice {
  enum class Kind : std::uint8_t {
    None,     // no choice made
    Off,      // the user disconnected the link
    Address,  // this device's address
  };
  Kind kind = Kind::None;
  std::string address;  // Address only

  static DeviceChoice none() { return {}; }
  static DeviceChoice off() { return {Kind::Off, {}}; }
  static DeviceChoice device(std::string address) { return {Kind::Address, std::move(address)}; }
  friend bool operator==(const DeviceChoice&, const DeviceChoice&) = default;
};

class ChosenDeviceSlot {
 public:
  // A copy; none when broken.
  DeviceChoice current();
  // For the device choice, the disconnect and the runtime's start, which move LinkWake themselves; a
  // broken slot keeps nothing.
  void store(DeviceChoice choice);

  platform::Guarded<DeviceChoice>& slot() { return choice_; }

 private:
  platform::Guarded<DeviceChoice> choice_;
};

ChosenDeviceSlot& chosen_device_slot();
DeviceChoice current_device_choice();

// ---- PairingCodeSlot: the six-digit code the owner typed for the link's pairing handshake ----------

inline constexpr std::size_t kPairingCodeLength = 6;

class PairingCodeSlot {
 public:
  // Keeps a copy of a code of exactly six ASCII digits, replacing an earlier one; false (nothing kept)
  // for any other text and on a broken slot.
  bool set(std::string_view code);
  // The code, leaving the slot empty; none when empty or broken.
  std::optional<std::string> take();

  platform::Guarded<std::optional<std::string>>& slot() { return code_; }

 private:
  platform::Guarded<std::optional<std::string>> code_;
};

PairingCodeSlot& pairing_code_slot();
bool set_pairing_code(PairingCodeSlot& slot, std::string_view code);
std::optional<std::string> take_pairing_code(PairingCodeSlot& slot);

// ---- Sender slots of a pad session (vibration settings, haptics) -------------------------------------

// Holds the sending end of one of the running pad session's channels. `Sender` is copyable; its last
// copy going closes the channel, which the session's receiver sees as the end.
template <class Sender>
class SenderSlot {
 public:
  // Stores the sender, releasing the one held before; none empties the slot. On a broken slot the given
  // sender is released at once.
  void set(std::optional<Sender> sender) { (void)sender_.replace(std::move(sender)); }

  // Another copy of the held sender; none when empty or broken.
  std::optional<Sender> clone() {
    auto copy = sender_.copy();
    if (!copy) return std::nullopt;
    return std::move(*copy);
  }

  platform::Guarded<std::optional<Sender>>& slot() { return sender_; }

 private:
  platform::Guarded<std::optional<Sender>> sender_;
};

template <class Sender>
void set_vibration_settings_sender(SenderSlot<Sender>& slot, std::optional<Sender> sender) {
  slot.set(std::move(sender));
}

template <class Sender>
void set_haptics_sender(SenderSlot<Sender>& slot, std::optional<Sender> sender) {
  slot.set(std::move(sender));
}

// ---- The running host slot ---------------------------------------------------------------------------

// A shared reference to the running streaming host's handle, held only while the host runs. The handle
// itself is the host service's.
template <class Handle>
class RunningHostSlot {
 public:
  // Stores the handle (none empties the slot), releasing the previous reference; on a broken slot the
  // given reference is released.
  void publish(std::shared_ptr<Handle> handle) { (void)handle_.replace(std::move(handle)); }

  // A new reference; none when no host runs or the slot is broken.
  std::shared_ptr<Handle> current() { return handle_.copy().value_or(nullptr); }

  platform::Guarded<std::shared_ptr<Handle>>& slot() { return handle_; }

 private:
  platform::Guarded<std::shared_ptr<Handle>> handle_;
};

template <class Handle>
void publish_host_handle(RunningHostSlot<Handle>& slot, std::shared_ptr<Handle> handle) {
  slot.publish(std::move(handle));
}

template <class Handle>
std::shared_ptr<Handle> running_host_handle(RunningHostSlot<Handle>& slot) {
  return slot.current();
}

// The optional text behind the running host handle's own lock.
using HostSlotText = platform::Guarded<std::optional<std::string>>;

// Whether the handle's text is present: false when absent or its lock is broken.
bool is_host_slot_filled(HostSlotText& text);

// Sends the phone's three live values (as its record carried them, the u16 widened) to the session
// runtime over the handle's command channel, without a lock and without waiting, from any thread.
// False when the channel is closed (the values are then dropped).
bool send_three_value_request(const host::Sender<host::HostCommand>& commands, std::uint32_t first,
                              std::uint16_t second, std::uint8_t third);

// ---- HostStatusText: the last host status line, for the page ---------------------------------------

using HostStatusText = platform::Guarded<std::optional<std::string>>;

// A copy; none when absent or broken.
std::optional<std::string> host_status_text(HostStatusText& text);

// ---- SeenAddresses: when each client address was last seen by the host ----------------------------

// Readings of the monotonic clock (platform::SteadyClock).
struct SeenRecord {
  std::chrono::nanoseconds first{};  // start of the address's current run of requests
  std::chrono::nanoseconds last{};   // its latest request
};

struct SeenAddressTable {
  // IPv4 and IPv6 keys are distinct: an IPv4-mapped IPv6 address is another key than its IPv4 one.
  std::map<IpAddress, SeenRecord> entries;
  // When the host's event loop last moved the phone link to a knocking device.
  std::optional<std::chrono::nanoseconds> last_switch;
};

// Only the host's event loop uses it; it holds the lock around lookups and uses of a record.
platform::Guarded<SeenAddressTable>& seen_addresses();

// The record for `ip`, or none. The caller holds the table's lock while it looks and while it uses the
// record.
const SeenRecord* lookup_seen_address(const SeenAddressTable& table, const IpAddress& ip);

// ---- StreamingClientSlot: the address of the device that is streaming -------------------------------

class StreamingClientSlot {
 public:
  // Stores the address, an IPv4-mapped IPv6 one as its IPv4 address; none clears. A broken slot is left.
  void set(std::optional<IpAddress> ip);
  // A copy; none when empty or broken.
  std::optional<IpAddress> current();

  platform::Guarded<std::optional<IpAddress>>& slot() { return ip_; }

 private:
  platform::Guarded<std::optional<IpAddress>> ip_;
};

StreamingClientSlot& streaming_client_slot();
void set_streaming_client_addr(std::optional<IpAddress> ip);
std::optional<IpAddress> streaming_client_addr();

// ---- AttachedPadSlot: the USB pad the phone registered -----------------------------------------------

struct AttachedPadIds {
  bool present = false;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  friend bool operator==(const AttachedPadIds&, const AttachedPadIds&) = default;
};

class AttachedPadSlot {
 public:
  // Stores both ids as present; a broken slot is left as it is.
  void set(std::uint16_t vendor_id, std::uint16_t product_id);
  // A copy; not present when nothing was registered or the slot is broken.
  AttachedPadIds current();

  platform::Guarded<AttachedPadIds>& slot() { return ids_; }

 private:
  platform::Guarded<AttachedPadIds> ids_;
};

AttachedPadSlot& attached_pad_slot();
void set_attached_pad_ids(std::uint16_t vendor_id, std::uint16_t product_id);
AttachedPadIds attached_pad_ids();

// ---- PadKindTable: which kind of pad the phone says each USB device is ----------------------------

struct PadKindEntry {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t kind = 0;
  friend bool operator==(const PadKindEntry&, const PadKindEntry&) = default;
};

class PadKindTable {
 public:
  // Replaces the rows whole; a broken table is left as it is.
  void replace(std::vector<PadKindEntry> rows);
  // The kind of the first row with both ids when it is 1, 2, 3, 5 or 6; -1 for any other kind (4
  // included), no row, or a broken table.
  std::int32_t lookup(std::uint16_t vendor_id, std::uint16_t product_id);

  platform::Guarded<std::vector<PadKindEntry>>& slot() { return rows_; }

 private:
  platform::Guarded<std::vector<PadKindEntry>> rows_;
};

PadKindTable& pad_kind_table();
std::int32_t lookup_pad_kind(std::uint16_t vendor_id, std::uint16_t product_id);

// ---- Hook slots: callables that main installs for the bridge ---------------------------------------

// One optional shared callable, filled once by main at start-up. A caller copies the reference out and
// calls it outside the slot's lock.
template <class Signature>
class HookSlot {
 public:
  using Hook = std::function<Signature>;

  // Replaces (and releases) any hook already there; a broken slot keeps nothing.
  void set(std::shared_ptr<const Hook> hook) { (void)hook_.replace(std::move(hook)); }
  // A reference to call; none when empty or broken.
  std::shared_ptr<const Hook> current() { return hook_.copy().value_or(nullptr); }

  platform::Guarded<std::shared_ptr<const Hook>>& slot() { return hook_; }

 private:
  platform::Guarded<std::shared_ptr<const Hook>> hook_;
};

// Whether Windows has taken the pad as a game input device.
using GameInputCheckSlot = HookSlot<bool()>;
// Runs the pad vibration test with a motor and a pattern name: nothing on success, else an error text.
using GamepadTestHookSlot = HookSlot<std::optional<std::string>(std::string_view motor, std::string_view pattern)>;
// Brings the main window to the front (a second start of the program asks for it).
using WindowHookSlot = HookSlot<void()>;
// Turns starting with Windows on or off; true when that worked.
using AutostartHookSlot = HookSlot<bool(bool on)>;

GameInputCheckSlot& game_input_check_slot();
GamepadTestHookSlot& gamepad_test_hook_slot();
WindowHookSlot& window_hook_slot();
AutostartHookSlot& autostart_hook_slot();

// ---- Helpers -----------------------------------------------------------------------------------------

// Two lower-case hexadecimal digits per byte, no separator.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace quorblend::zq
