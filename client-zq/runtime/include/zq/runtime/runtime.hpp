#pragma once
// The phone-link runtime: which phone the bridge goes for, one session at a time with it, and what the
// phone's records do on this PC (pointer and keyboard, microphone, clipboard, encoder wishes, offered
// pads). The bridge loop starts `bridge_runtime` once and it runs for the life of the bridge; the page
// reaches it only through the choice operations below and the events it publishes.
//
// Trust: a phone is pinned only through its pairing code or the owner's approval in the page (which
// shows the server id and its key's fingerprint); a pinned phone that proves another key is an error
// until the owner approves the new key or types the code. Pointer, keyboard and clipboard are served only
// to a pinned phone over the encrypted link.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/clock.hpp"
#include "platform/guarded.hpp"
#include "stream_input/input_event.hpp"
#include "stream_input/phone_gate.hpp"
#include "zq/bus/async.hpp"
#include "zq/bus/phone_outbox.hpp"
#include "zq/core/config.hpp"
#include "zq/link/frames.hpp"
#include "zq/link/handshake.hpp"
#include "zq/link/records.hpp"
#include "zq/bus/slots.hpp"
#include "zq/bus/ui_bus.hpp"

namespace quorblend::input {
class Injector;
class KeyRepeat;
}  // namespace quorblend::input
namespace quorblend::audio {
class PhoneMicState;
}

namespace quorblend::zq {

// ---- Errors of the runtime: a text and the chain of its causes, outermost first ---------------------

struct RuntimeFailure {
  std::string text;
  std::vector<std::string> causes;

  // The text and each cause after ": ".
  std::string chain() const;
  // The innermost cause (the text itself when there is none).
  const std::string& root() const { return causes.empty() ? text : causes.back(); }
  // This failure as the cause of a new one.
  RuntimeFailure within(std::string context) const;
};

template <class T>
using RuntimeResult = std::expected<T, RuntimeFailure>;

// ---- Signals and flags shared by the phone-link tasks --------------------------------------------------

// DeviceChange is the app's LinkWake (`link_wake()`), KnockSignal and ChoiceSignal its wake-alls
// (zq/bus/slots.hpp).

// Completes when `wake` moves away from `seen`. Register-then-compare: a move between the capture of
// `seen` and the wait is not lost.
asio::awaitable<std::uint32_t> wait_wake_change(LinkWake& wake, std::uint32_t seen);
asio::awaitable<void> wait_device_change(std::uint32_t seen);

std::atomic<bool>& phone_linked();      // a session with a phone is established
std::atomic<bool>& backing_off();       // the runtime waits before its next attempt
std::atomic<bool>& link_encrypted();    // the established link runs over Noise with a pinned phone

// ---- Known devices and the chosen device ------------------------------------------------------------

inline constexpr std::string_view kChosenDeviceFileName = "aparato-elegido.txt";
inline constexpr std::string_view kKnownDevicesFileName = "aparatos.ini";
inline constexpr std::uint16_t kDefaultSelectedVendor = 0x3285;
inline constexpr std::uint16_t kDefaultSelectedProduct = 0x0689;

// An address from the page: host:port with an IPv4 literal, a bracketed IPv6 literal or a DNS name
// (letters, digits, '-', '.'), a decimal port 1..65535; nothing else (no blanks inside, no control
// characters, '|' or '='). Gives the trimmed address, or nothing.
std::optional<std::string> validate_phone_address(std::string_view address);

// The folder of config.ini (the app data folder), or nothing.
std::optional<std::filesystem::path> runtime_files_dir();

struct SelectedPad {
  std::uint16_t vendor_id = kDefaultSelectedVendor;
  std::uint16_t product_id = kDefaultSelectedProduct;
  friend bool operator==(const SelectedPad&, const SelectedPad&) = default;
};

struct OfferedDevice {
  std::string name;
  std::string detail;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  bool in_use = false;
};

// False (nothing changed) when the address is not a valid phone address.
bool choose_device(std::string_view address);
void disconnect_by_user();
void select_pad_device(std::uint16_t vendor_id, std::uint16_t product_id);
std::string devices_json();
void write_chosen_device(const DeviceChoice& choice);
std::optional<std::string> lookup_device_name(std::string_view address);
void merge_known_device(std::string_view name);
SelectedPad current_selected_pad();
void devices_event(UiBus& bus, const link::PadRecord& record);
void clear_offered_devices();

// aparatos.ini both ways.
std::map<std::string, std::string> parse_known_devices(std::string_view text);
std::string render_known_devices(const std::map<std::string, std::string>& devices);
// The map is read from aparatos.ini again on its next use (tests, after changing the folder).
void forget_known_devices_for_test();
std::vector<OfferedDevice> offered_devices();

// ---- The owner's approval of a phone ---------------------------------------------------------------

struct PendingPhone {
  std::string server_id;
  std::string address;      // as the runtime reached it
  std::string host;         // the pin's label
  link::Key32 presented_static{};
  std::string fingerprint;  // key_fingerprint of presented_static
  bool identity_changed = false;  // a pinned phone proved another key
  friend bool operator==(const PendingPhone&, const PendingPhone&) = default;
};

std::optional<PendingPhone> pending_phone();
void set_pending_phone_for_test(std::optional<PendingPhone> pending);
// The "pairing" body: {"needed":true,"id":..,"addr":..,"fingerprint":..,"changed":..}.
std::string pending_phone_json(const PendingPhone& pending);
// Pins the waiting phone's key when both the id and the fingerprint match what the page showed; then
// clears the request and wakes the runtime. False when nothing matching waits or the store refuses.
bool approve_phone(UiBus& bus, std::string_view server_id, std::string_view fingerprint);

// ---- Shared handles of the runtime ------------------------------------------------------------------

// The USB/IP server's listener as the runtime keeps it between phone sessions (see bridge_runtime).
struct UsbipListenerSlot;

struct RuntimeHandles {
  std::shared_ptr<UiBus> bus;
  std::shared_ptr<BlockingPool> blocking;  // clipboard and other blocking calls; none: on the caller
  input::Injector* injector = nullptr;     // none: the system's
  // The login's status texts for the phone go to the app's outbox, which the phone session empties.
  link::HelloServices hello{
      .pad_bus_available = {}, .find_virtual_audio_cable = {}, .queue_text_for_phone = queue_text_for_phone};
  // Tests on loopback decide what counts as the home network.
  std::function<bool(const boost::asio::ip::address&)> is_home_network;
  // Silence limit of the link's reads.
  std::chrono::milliseconds frame_limit = link::kFrameSilenceLimit;
  // Limit for the whole connect, handshake and login.
  std::chrono::milliseconds connect_limit{15'000};
  // The monotonic clock of the top loop's attempt lengths and of the pad input's rate limits; tests
  // hand in a manual one to stand exactly on an edge.
  const platform::SteadyClock* clock = &platform::system_steady_clock();
  // Where the sessions keep the USB/IP listener from one to the next; bridge_runtime makes it for its
  // life. None: each session binds its own.
  std::shared_ptr<UsbipListenerSlot> usbip_listener;
};

// The phone-link runtime's own state as the knock rule reads it (what the program installs): the link
// up, its back-off, the pad attached through USB/IP, the phone's pad reports, and the pinned phones of
// `store`.
struct PhoneLinkState;  // zq/host_service/host_service.hpp
PhoneLinkState runtime_phone_link_state(const link::LinkStoreHandle& store);

// ---- Connecting --------------------------------------------------------------------------------------

inline constexpr std::string_view kProductText = "Quorblend";

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
// Split at the last ':'; the port is decimal with one optional leading '+', at most 65535.
std::optional<HostPort> split_server_address(std::string_view address);

struct ConnectedLink {
  link::PhoneLink link;
  std::string name;        // what came with the login; may be empty
  bool encrypted = false;  // Noise with a pinned (or just pinned) phone
};

asio::awaitable<RuntimeResult<ConnectedLink>> connect_server(const std::string& address, const std::string& pc_name,
                                                             const RuntimeHandles& handles);

// ---- Phone input: allowance, conversion, injection --------------------------------------------------

struct InputAllowance {
  bool pointer = false;
  bool keyboard = false;
  friend bool operator==(const InputAllowance&, const InputAllowance&) = default;
};

InputAllowance phone_input_allowance();
// Tests: the cache is read afresh on the next call.
void reset_input_allowance_cache();

struct ConvertedInput {
  input::InputEvent event;
  std::uint32_t value = 0;
  std::uint16_t sequence = 0;
};
std::optional<ConvertedInput> convert_phone_input(const link::PhoneInputEvent& event, InputAllowance allowance);

void flush_pending_input(input::PhoneInputGate& gate, input::Injector& injector);
std::string pad_status_key(std::string_view base, std::uint8_t index);

// The phone's encoder wish (subtype 9): forwarded to a running host and logged; false for other events.
bool describe_encoder_request(const link::PhoneInputEvent& event, UiBus& bus);

// ---- Clipboard ----------------------------------------------------------------------------------------

// The PC's clipboard as the exchange needs it; win32/ is the Windows clipboard, sim/ the simulated PC's.
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  virtual bool open() = 0;
  virtual void close() = 0;
  // The Unicode text block's units (its whole size), or nothing when there is no text or it cannot be
  // locked.
  virtual std::optional<std::u16string> get_text_units() = 0;
  // Empties the clipboard and hands it the text with its terminating zero unit; false when any step
  // failed (the block is freed then).
  virtual bool set_text(const std::u16string& text_with_nul) = 0;
};

ClipboardBackend& system_clipboard();

// The simulated PC's clipboard (the sim back end, not in the Windows build; tests read and set it).
struct SimClipboard {
  std::optional<std::u16string> units;  // the block as stored, zero unit included
  int busy_opens = 0;                    // the next n opens fail
  bool refuse_set = false;
  int opens = 0;
};
platform::Guarded<SimClipboard>& sim_clipboard();

inline constexpr std::uint8_t kClipboardRecordType = 0x51;
platform::Bytes build_clipboard_record(std::string_view text, bool cut);

struct ClipboardContext {
  bool trusted_link = false;  // a pinned phone over the encrypted link
  bool serve_pc_text = false; // the owner lets the phone read the PC's clipboard
  ClipboardBackend* backend = nullptr;  // none: the system's
  std::function<void(std::chrono::milliseconds)> sleep;  // none: the thread sleeps
};

// True when the event was a clipboard event and was dealt with (refusals included).
bool clipboard_exchange(const link::PhoneInputEvent& event, const ClipboardContext& context);
bool open_clipboard_with_retry(ClipboardBackend& backend, const std::function<void(std::chrono::milliseconds)>& sleep);

// ---- The session and the top loop ------------------------------------------------------------------

asio::awaitable<RuntimeResult<void>> server_session(const std::string& address, const std::string& pc_name,
                                                    RuntimeHandles handles, std::uint16_t usbip_port);

struct BridgeRuntimeOptions {
  RuntimeHandles handles;
  std::uint16_t usbip_port = 3240;
  // Tests shorten the waits.
  std::chrono::milliseconds backoff_start{3000};
  std::chrono::milliseconds backoff_max{8000};
  std::chrono::milliseconds long_session{60'000};
  std::chrono::milliseconds return_period{20'000};
  std::chrono::milliseconds probe_limit{500};
  std::chrono::milliseconds return_probe_limit{2000};
  // Start-up restore of what an earlier run left behind; none in tests.
  std::function<void()> restore_leftovers;
};

// "COMPUTERNAME", or "windows".
std::string runtime_pc_name();

// Never completes on its own.
asio::awaitable<void> bridge_runtime(BridgeRuntimeOptions options);

asio::awaitable<bool> wait_for_knock();
asio::awaitable<std::optional<std::string>> probe_device(std::string address, std::chrono::milliseconds limit);
std::string device_label(std::string_view address);

// The back-off status of a failed attempt: the key for known classes, or the root cause's text.
struct ErrorClass {
  std::string key;   // "refused", "timeout", "unreachable" or empty
  std::string text;
};
ErrorClass classify_link_error(const RuntimeFailure& failure);

// The next recent phone to try after `address` failed three times; nothing with fewer than two.
std::optional<std::string> rotation_next(const std::vector<std::string>& servers, std::string_view address);

// The address the fallback un-pinned, so that the return timer goes back to it (not to whatever the
// fallback session saved).
platform::Guarded<std::optional<std::string>>& fallback_return_slot();

}  // namespace quorblend::zq
