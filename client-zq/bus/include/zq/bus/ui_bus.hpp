#pragma once
// The UI event hub: the one process-wide broadcast of page events, with the newest body of each lasting
// state kept for pages that connect late, and the host control record the page and the streaming host's
// loop share.
//
// Publishers are runtime tasks and plain threads alike; every member is safe to use from any thread.
// Each slot's lock is held only for the copy in or out, never across a send and never two at once.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "platform/guarded.hpp"
#include "core/channel.hpp"
#include "zq/bus/async.hpp"
#include "zq/link/key_store.hpp"
#include "zq/bus/slots.hpp"

namespace quorblend::zq {

inline constexpr std::size_t kUiEventSlots = 64;

namespace ui_bus_detail {
struct BroadcastState;
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}  // namespace ui_bus_detail

// One page event: a name of the catalogue ("host", "info", "status", "devices", "meta", "pad", "haptic",
// "latency", "action", "pairing") and its body, one complete JSON value on one line.
struct UiEvent {
  std::string_view name;
  std::string data;
};

// A fixed ring of 64 events. Each send reaches every subscriber that exists at that moment; a send with no
// subscriber is dropped. A subscriber that falls more than 64 events behind loses the oldest it missed and
// is told how many.
class UiBroadcast {
 public:
  struct Lagged {
    std::uint64_t skipped = 0;
  };
  struct Closed {};
  using Received = std::variant<UiEvent, Lagged, Closed>;

  class Subscription {
   public:
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept = default;
    ~Subscription();

    // The next event sent after subscribing; Lagged when events fell out of the ring first (the next
    // receive continues with the oldest still held); Closed once the hub is gone.
    asio::awaitable<Received> receive();

   private:
    friend class UiBroadcast;
    Subscription() = default;
    std::shared_ptr<ui_bus_detail::BroadcastState> state_;
    std::shared_ptr<ui_bus_detail::WakeChannel> wake_;
    std::uint64_t next_ = 0;
  };

  UiBroadcast();
  UiBroadcast(const UiBroadcast&) = delete;
  UiBroadcast& operator=(const UiBroadcast&) = delete;
  ~UiBroadcast();

  // False when nobody listens (the event is dropped).
  bool send(UiEvent event);

  // The subscription's waits run on `executor`.
  Subscription subscribe(asio::any_io_executor executor);

  std::size_t subscriber_count() const;

 private:
  std::shared_ptr<ui_bus_detail::BroadcastState> state_;
};

// The running streaming host's handle; the streaming host service defines it.
struct RunningHost;

// Shared by the UI bridge and the streaming host's loop.
struct HostControl {
  explicit HostControl(asio::any_io_executor executor, bool host_enabled)
      : wake(std::move(executor)), enabled(host_enabled) {}

  // Signalled by page calls that change something the host must notice; the host's loop waits on it.
  WakeNotify wake;
  // The newest "host" body (`HostView` as JSON): what the page and "/__host" show.
  HostStatusText last_host;
  // The running host while one runs; empty otherwise.
  RunningHostSlot<RunningHost> running_host;
  // The in-memory copy of the host_enabled setting.
  std::atomic<bool> enabled;
  // A host_ setting other than host_enabled changed; the loop takes it with an exchange to false.
  std::atomic<bool> restart_requested{false};
};

// One request on the running pad session's haptics channel, answered by the session's haptics task:
// success with an information text, or failure with an error text; a request dropped unanswered closes
// the reply cell.
struct HapticsRequest {
  enum Kind : std::uint8_t { Pattern = 0, Levels = 1 };
  std::string motor;
  std::string pattern;
  host::OneShotSender<std::expected<std::string, std::string>> reply;
  std::uint8_t kind = Pattern;
  std::array<std::uint8_t, 4> levels{};  // lt, rt, lm, rm in percent, for Levels
};
using HapticsSender = host::Sender<HapticsRequest>;

// What the phone-link runtime offers the page's calls about the phone and its pad. The runtime installs
// it while it runs; a call that finds none answers as when no runtime is there.
struct PhoneLinkCalls {
  // {"off","pinned","items":[{"addr","name","current","linked"},...]}
  std::function<std::string()> devices_json;
  // Makes the (trimmed, not blank) address the chosen phone and wakes the runtime.
  std::function<void(std::string_view address)> choose_device;
  // The user disconnected: nobody is connected to until a phone is chosen.
  std::function<void()> disconnect_by_user;
  // The USB device chosen in the page.
  std::function<void(std::uint16_t vendor_id, std::uint16_t product_id)> select_pad_device;
};

// The shared bundle the bridge loop creates once and every long-lived task gets a reference to.
struct UiBus {
  UiBus(asio::any_io_executor executor, bool host_enabled)
      : host(std::make_shared<HostControl>(std::move(executor), host_enabled)) {}

  UiBroadcast events;
  // Newest bodies of the lasting states, sent first to a new page.
  platform::Guarded<std::optional<std::string>> last_info;
  platform::Guarded<std::optional<std::string>> last_devices;
  platform::Guarded<std::optional<std::string>> last_meta;
  platform::Guarded<std::optional<std::string>> last_status;
  // The pairing code the owner typed in the page, until the phone link takes it.
  platform::Guarded<std::optional<std::string>> pairing_code;
  // The phone link's key store, loaded on first use and kept for the run.
  link::LinkStoreHandle link_store = link::make_link_store_handle();
  // The running pad session's haptics channel, while it exists. (The page's panel lines go to the pad
  // session's own panel line slot.)
  SenderSlot<HapticsSender> haptics_slot;
  // Installed by the phone-link runtime; none while it does not run.
  platform::Guarded<std::shared_ptr<const PhoneLinkCalls>> link_calls;
  std::shared_ptr<HostControl> host;
};

// Publishing: the body is kept first (skipped when the slot is poisoned), then sent.
void publish_host_event(UiBus& bus, std::string body);
void publish_info_event(UiBus& bus, std::string body);
void publish_status_event(UiBus& bus, std::string body);
void publish_devices_event(UiBus& bus, std::string body);
void publish_meta_event(UiBus& bus, std::string body);
// Sent, never kept.
void publish_pad_event(UiBus& bus, std::string body);
void publish_pairing_done(UiBus& bus);

// {"text":T,"online":O,"key":K,"vars":{...}} with the pairs in the order given, then published as
// "status".
void send_status(UiBus& bus, std::string_view key, const std::vector<std::pair<std::string, std::string>>& vars,
                 std::string_view text, bool online);

// Completes when the host control's wake-up is signalled (or at once when a signal is pending).
asio::awaitable<void> wait_ui_notify(UiBus& bus);

// A copy of the newest "host" body; nothing when none was published or its slot is poisoned.
std::optional<std::string> host_status_text(HostControl& control);

// What the page is shown about the streaming host; the body of "host" and of "/__host".
struct HostView {
  struct Session {
    std::string client;
    std::string_view phase;       // "launched", "announced" or "streaming"
    std::string_view codec;       // "H.264", "HEVC", "AV1" or empty
    std::string host_audio;       // what the session does with the PC's sound, or empty
    std::string capture;          // "wgc" or "gdi" where desktop duplication did not open, else empty
    std::uint64_t since = 0;      // Unix seconds of the launch
    std::optional<std::uint64_t> first_frame_ms;
    // The session's 22 running counters, 1-based in the session's numbering: frames 1st, bytes 2nd, idr
    // 3rd, repeats 4th, rfi 7th, audio_frames 19th, audio_silence 21st.
    std::array<std::uint64_t, 22> counters{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate_kbps = 0;
    std::uint32_t audio_channels = 0;
    bool control = false;
  };
  struct Pairing {
    std::string id;
    std::string device;  // the name the device gives itself
    std::string from;    // its address
    // The name of the paired device it may take the place of (a reinstalled client); empty for none.
    std::string replaces;
    bool relayed = false;  // through the meeting point: `from` is only what that says
  };
  struct Error {
    std::string key;
    std::string detail;
  };
  // How the last pairing the owner was asked about ended, for the page to show where it was answered.
  struct PairingEnd {
    std::uint64_t seq = 0;  // counts the ends since the app started, so the page tells a new one apart
    std::string name;       // the name the device gave itself
    std::string from;
    std::string_view outcome;  // "paired", "wrong_pin", "refused" or "timed_out"
    bool phone = false;        // the phone app's pairing (let in) rather than a typed PIN
  };

  std::optional<Session> session;
  std::string address;   // local address, ':' and the HTTP port; empty when stopped
  std::string hostname;  // empty when stopped
  std::optional<Pairing> pairing;
  std::optional<PairingEnd> pairing_end;
  std::optional<Error> error;
  std::uint64_t clients = 0;
  bool on = false;
};

// {"on","address","hostname","clients","pairing","pairing_end" (only once a pairing ended),"session","error"} with
// every text quoted.
std::string host_snapshot_json(const HostView& view);

}  // namespace quorblend::zq
