/*
 * Keeps small process-wide values, such as the server address, the pairing code and the attached
 * pad's ids, behind guards, and wakes those who wait for a change. Values are stored by one thread
 * and copied or moved out by another, and a slot that cannot be read mostly answers with an empty
 * or default value. An address change goes through its slot first and then through the link wake,
 * so a woken waiter finds the new address already in place.
 */
#include "zq/bus/slots.hpp"

#include <algorithm>
#include <new>

#include "zq/core/config.hpp"
#include "zq/core/text.hpp"
#include "zq/core/ui_settings.hpp"

namespace quorblend::zq {
namespace {

// One instance per process, never destroyed: pad and media threads may still touch a slot while static
// objects are torn down at exit.
template <class T>
T& process_wide() {
  alignas(T) static unsigned char storage[sizeof(T)];
  // The static is only a pointer into raw storage, so no destructor of T is registered for exit.
  // Its initialization runs once, with other first callers waiting for it.
  static T* const instance = ::new (storage) T();
  return *instance;
}

}  // namespace

// ---- LinkWake ----

LinkWake::Subscription::Subscription(Subscription&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), it_(other.it_) {}

LinkWake::Subscription& LinkWake::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The old registration moves into a local whose destructor removes it at the end of this
    // block. Overwriting the members without that would leave the old waiter in the list with
    // nothing to remove it.
    Subscription gone(std::move(*this));
    owner_ = std::exchange(other.owner_, nullptr);
    it_ = other.it_;
  }
  return *this;
}

LinkWake::Subscription::~Subscription() {
  if (!owner_) return;
  // This is the mutex notify_change holds while it calls the waiters, so once the destructor
  // returns the waiter is neither running nor called again. For the same reason a waiter must not
  // subscribe, unsubscribe or notify on the same LinkWake.
  std::lock_guard lock(owner_->waiters_mutex_);
  owner_->waiters_.erase(it_);
}

void LinkWake::notify_change() {
  std::lock_guard lock(waiters_mutex_);
  // The counter moves under the mutex, so a thread in wait_for_change cannot miss the step between
  // its check and its sleep.
  counter_.fetch_add(1, std::memory_order_acq_rel);
  for (const auto& waiter : waiters_) waiter();
  changed_.notify_all();
}

LinkWake::Subscription LinkWake::subscribe(Waiter waiter) {
  std::lock_guard lock(waiters_mutex_);
  waiters_.push_back(std::move(waiter));
  // The iterator is kept for the later erase, so waiters_ must be a container whose iterators
  // survive other inserts and erases.
  return Subscription(this, std::prev(waiters_.end()));
}

// Returns at once when the counter has already moved past the caller's value: with seen 4 and a
// counter of 5 it gives 5 without sleeping. A result equal to seen means the time ran out. Several
// changes between two calls show up as one.
std::uint32_t LinkWake::wait_for_change(std::uint32_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(waiters_mutex_);
  changed_.wait_for(lock, timeout, [&] { return current() != seen; });
  return current();
}

LinkWake& link_wake() {
  return process_wide<LinkWake>();
}

LinkWake& knock_signal() {
  static LinkWake wake;
  return wake;
}

LinkWake& choice_signal() {
  static LinkWake wake;
  return wake;
}

void raise_knock() { knock_signal().notify_change(); }

// ---- PhoneAddressSlot ----

std::string PhoneAddressSlot::current() { return address_.copy().value_or(std::string()); }

void PhoneAddressSlot::set(std::string_view address) { (void)address_.replace(std::string(trim(address))); }

PhoneAddressSlot::Change PhoneAddressSlot::change(std::string_view address) {
  const auto trimmed = trim(address);
  if (trimmed.empty()) return Change::Unchanged;
  // Comparing and storing under one lock lets only one of two threads that bring the same new
  // address report Stored.
  auto guard = address_.lock();
  if (guard.poisoned()) return Change::Broken;
  if (*guard == trimmed) return Change::Unchanged;
  *guard = std::string(trimmed);
  return Change::Stored;
}

PhoneAddressSlot& phone_address_slot() {
  return process_wide<PhoneAddressSlot>();
}

std::string current_server_address() { return phone_address_slot().current(); }

void set_server_address(std::string_view address) { phone_address_slot().set(address); }

void change_server_address(std::string_view address) {
  // Broken wakes the waiters too, though nothing was stored; only an empty or identical address
  // stays silent.
  if (phone_address_slot().change(address) != PhoneAddressSlot::Change::Unchanged) link_wake().notify_change();
}

void save_server_choice(std::string_view address) {
  const auto trimmed = trim(address);
  if (trimmed.empty()) return;
  // Only the address still in use is saved, so one that was replaced in the meantime does not
  // overwrite the newer choice.
  if (current_server_address() != trimmed) return;
  (void)update_user_config([&](UserConfig& config) {
    if (config.server == trimmed) return false;
    config.server = std::string(trimmed);
    // The list is checked first, so an address it already contains is not added again.
    if (!server_list_contains(config.servers, trimmed)) remember_server(config, trimmed);
    return true;
  });
}

// ---- ChosenDevice ----

DeviceChoice ChosenDeviceSlot::current() { return choice_.copy().value_or(DeviceChoice::none()); }

void ChosenDeviceSlot::store(DeviceChoice choice) { (void)choice_.replace(std::move(choice)); }

ChosenDeviceSlot& chosen_device_slot() {
  return process_wide<ChosenDeviceSlot>();
}

DeviceChoice current_device_choice() { return chosen_device_slot().current(); }

// ---- PairingCodeSlot ----

bool PairingCodeSlot::set(std::string_view code) {
  // A code that fails either check leaves an earlier one in place, while a valid code replaces one
  // not yet taken.
  if (code.size() != kPairingCodeLength) return false;
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return code_.replace(std::string(code));
}

std::optional<std::string> PairingCodeSlot::take() {
  // Reading and emptying happen in one locked step, so two takers cannot both get the same code.
  auto taken = code_.with([](std::optional<std::string>& code) { return std::exchange(code, std::nullopt); });
  return taken ? std::move(*taken) : std::nullopt;
}

PairingCodeSlot& pairing_code_slot() {
  return process_wide<PairingCodeSlot>();
}

bool set_pairing_code(PairingCodeSlot& slot, std::string_view code) { return slot.set(code); }

std::optional<std::string> take_pairing_code(PairingCodeSlot& slot) { return slot.take(); }

// ---- Running host ----

bool is_host_slot_filled(HostSlotText& text) {
  return text.with([](const std::optional<std::string>& t) { return t.has_value(); }).value_or(false);
}

bool send_three_value_request(const host::Sender<host::HostCommand>& commands, std::uint32_t first,
                              std::uint16_t second, std::uint8_t third) {
  return commands.send(host::host_command::StreamTweak{first, second, third});
}

// ---- HostStatusText ----

std::optional<std::string> host_status_text(HostStatusText& text) {
  auto copy = text.copy();
  return copy ? std::move(*copy) : std::nullopt;
}

// ---- SeenAddresses ----

platform::Guarded<SeenAddressTable>& seen_addresses() {
  return process_wide<platform::Guarded<SeenAddressTable>>();
}

// The result points into the table itself, so the caller must keep the table locked for as long as
// it uses the record.
const SeenRecord* lookup_seen_address(const SeenAddressTable& table, const IpAddress& ip) {
  const auto it = table.entries.find(ip);
  return it == table.entries.end() ? nullptr : &it->second;
}

// ---- StreamingClientSlot ----

void StreamingClientSlot::set(std::optional<IpAddress> ip) {
  // A dual-stack socket reports an IPv4 client in the mapped form ::ffff:a.b.c.d. Storing the
  // plain IPv4 form lets it compare equal to the same address seen elsewhere as IPv4.
  if (ip && ip->is_v6() && ip->to_v6().is_v4_mapped()) {
    ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip->to_v6());
  }
  (void)ip_.replace(ip);
}

std::optional<IpAddress> StreamingClientSlot::current() { return ip_.copy().value_or(std::nullopt); }

StreamingClientSlot& streaming_client_slot() {
  return process_wide<StreamingClientSlot>();
}

void set_streaming_client_addr(std::optional<IpAddress> ip) { streaming_client_slot().set(ip); }

std::optional<IpAddress> streaming_client_addr() { return streaming_client_slot().current(); }

// ---- AttachedPadSlot ----

void AttachedPadSlot::set(std::uint16_t vendor_id, std::uint16_t product_id) {
  (void)ids_.replace(AttachedPadIds{true, vendor_id, product_id});
}

AttachedPadIds AttachedPadSlot::current() { return ids_.copy().value_or(AttachedPadIds{}); }

AttachedPadSlot& attached_pad_slot() {
  return process_wide<AttachedPadSlot>();
}

void set_attached_pad_ids(std::uint16_t vendor_id, std::uint16_t product_id) {
  attached_pad_slot().set(vendor_id, product_id);
}

AttachedPadIds attached_pad_ids() { return attached_pad_slot().current(); }

// ---- PadKindTable ----

void PadKindTable::replace(std::vector<PadKindEntry> rows) { (void)rows_.replace(std::move(rows)); }

// The first row with both ids decides, even when its kind is not accepted: a row of kind 4 gives
// -1 and a later row for the same pad is not looked at. No match and an unreadable table give -1
// as well.
std::int32_t PadKindTable::lookup(std::uint16_t vendor_id, std::uint16_t product_id) {
  const auto kind = rows_.with([&](const std::vector<PadKindEntry>& rows) -> std::int32_t {
    for (const auto& row : rows) {
      if (row.vendor_id == vendor_id && row.product_id == product_id) {
        switch (row.kind) {
          case 1: case 2: case 3: case 5: case 6: return row.kind;
          default: return -1;
        }
      }
    }
    return -1;
  });
  return kind.value_or(-1);
}

PadKindTable& pad_kind_table() {
  return process_wide<PadKindTable>();
}

std::int32_t lookup_pad_kind(std::uint16_t vendor_id, std::uint16_t product_id) {
  return pad_kind_table().lookup(vendor_id, product_id);
}

// ---- Hook slots ----

GameInputCheckSlot& game_input_check_slot() { return process_wide<GameInputCheckSlot>(); }

GamepadTestHookSlot& gamepad_test_hook_slot() { return process_wide<GamepadTestHookSlot>(); }

WindowHookSlot& window_hook_slot() { return process_wide<WindowHookSlot>(); }

AutostartHookSlot& autostart_hook_slot() { return process_wide<AutostartHookSlot>(); }

// ---- Helpers ----

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // The high half comes first: 0xA5 gives 10 and then 5, written "a5".
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace quorblend::zq
