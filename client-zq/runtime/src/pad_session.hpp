#pragma once
// The pad session's shared context and its tasks (the runtime's own; the session loop runs it).

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>

#include "runtime_internal.hpp"
#include "core/channel.hpp"
#include "zq/pads/link_pad_mouse.hpp"
#include "stream_pads/gip_state.hpp"
#include "stream_pads/pad_mouse.hpp"

namespace quorblend::zq {

// The phone's input during a pad session, counted in windows of five whole seconds.
struct PhoneInputWindow {
  std::chrono::nanoseconds since{};  // start of the window, on the steady clock
  std::uint32_t received = 0, applied = 0, late = 0, unreadable = 0, moves = 0;
  std::uint64_t move_px = 0;
};

// When five whole seconds have passed since the window began: the window's lines (the late or unreadable
// count, and pointer moves while the pad drives the mouse), then a new window from `now`. Otherwise nothing.
std::vector<std::string> close_input_window(PhoneInputWindow& window, std::chrono::nanoseconds now, bool pad_mouse_on);

// An asynchronous lock with one holder at a time; waiting never blocks a worker.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor executor) : token_(std::move(executor), 1) {}
  asio::awaitable<void> lock() { co_await token_.async_send(boost::system::error_code{}, asio::use_awaitable); }
  void unlock() { token_.try_receive([](boost::system::error_code) {}); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> token_;
};

// Releases a lock taken just before it, on every way out of the scope.
class AsyncGuard {
 public:
  explicit AsyncGuard(AsyncMutex& m) : m_(m) {}
  AsyncGuard(const AsyncGuard&) = delete;
  AsyncGuard& operator=(const AsyncGuard&) = delete;
  ~AsyncGuard() { m_.unlock(); }

 private:
  AsyncMutex& m_;
};

struct PadSession;

inline constexpr std::uint32_t kFirstSyntheticSeqnum = 0xF0000000;
inline constexpr std::array<std::uint8_t, 8> kSetConfiguration1{0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
// Failed input completions in a row after which the pad counts as gone.
inline constexpr std::uint32_t kFailedInLimit = 90;

inline std::string seq_error_debug(std::uint32_t seqnum) { return "DuplicateSeqnum(" + std::to_string(seqnum) + ")"; }

// The correlation the next record this writer sends gets (under the writer's lock).
inline std::uint64_t next_record_correlation(const link::LinkWriter& writer) {
  return (std::uint64_t{link::kCorrelationTag} << 32) | writer.next_sequence();
}

// One request that went to the phone and awaits its completion.
struct PendingUrb {
  std::uint64_t correlation = 0;
  std::uint32_t usbip_seqnum = 0;
  std::uint32_t link_seq = 0;
  std::uint32_t direction = 0;  // 0 OUT, 1 IN
};

struct PendingUrbTable {
  std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint64_t>> by_seqnum;
  std::map<std::pair<std::uint32_t, std::uint64_t>, PendingUrb> by_link;
  // The seqnum when it is still pending (nothing changed), else nothing.
  std::optional<std::uint32_t> track(const PendingUrb& urb);
  std::optional<PendingUrb> complete(std::uint64_t correlation);
};

// The PC's own request numbers: 0xF0000000 up to 0xFFFFFFFF, then round again.
std::uint32_t next_synthetic_seqnum();

// A 0x0E or 0x13 record from the phone.
struct Completion {
  std::uint64_t correlation = 0;
  std::int32_t status = 0;
  std::uint32_t count = 0;  // 0x13 with a count
  std::vector<std::uint8_t> data;
};
std::optional<Completion> decode_completion(std::span<const std::uint8_t> record);

// Completion notices of the PC's own requests: low half the link sequence, high half the status. Every
// subscriber sees every notice published after it subscribed; a notice nobody listens for is lost.
class CompletionBus {
 public:
  void publish(std::uint64_t notice) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const host::Sender<std::uint64_t>& l) { return !l.send(notice); });
  }
  host::Receiver<std::uint64_t> subscribe() {
    auto [sender, receiver] = host::make_channel<std::uint64_t>();
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(sender));
    return std::move(receiver);
  }
  void close() {
    std::lock_guard lock(mutex_);
    listeners_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<host::Sender<std::uint64_t>> listeners_;
};

// A link write the phone has not taken within `limit` (it stopped reading): nothing. The pad session then
// ends; a write cut short leaves the stream unusable anyway.
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> write) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto raced = co_await (std::move(write) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}
// "el móvil no lee: una escritura lleva {n} s parada".
std::string link_write_stalled_text(std::chrono::milliseconds limit);

// The status of the completion of link record `link_seq`, or nothing after `wait` or when the bus
// closed.
asio::awaitable<std::optional<std::int32_t>> wait_transfer_completion(host::Receiver<std::uint64_t>& notices,
                                                                      std::uint32_t link_seq,
                                                                      std::chrono::milliseconds wait);

// One request to the phone, Windows' (its USB/IP number) or the PC's own: under the writer's lock it is
// tracked by the correlation its record will get (`on_tracked` then sees the link sequence), the table is
// let go, and `write` sends the record within the link's limit. The link sequence, or why not; `what`
// names the request in the duplicate error.
using TrackedWrite = std::function<asio::awaitable<link::IoResult<std::uint64_t>>(link::LinkWriter&)>;
asio::awaitable<RuntimeResult<std::uint32_t>> send_tracked(PadSession& ps, std::uint32_t usbip_seqnum,
                                                          std::uint32_t direction, std::string_view what,
                                                          TrackedWrite write,
                                                          std::function<void(std::uint32_t)> on_tracked = {});

// A vibration asked for by the phone (a 0x41 record).
struct HapticRequest {
  std::uint32_t token = 0;
  std::uint32_t request = 0;
  std::uint8_t mask = 0;
  std::array<std::uint8_t, 4> levels{};
  std::uint16_t on_ms = 0, off_ms = 0;
  std::uint8_t repeat = 0;
  std::uint8_t mode = 0;
};
// From a 0x41 record of at least 48 bytes.
std::optional<HapticRequest> parse_haptic_request(std::span<const std::uint8_t> record);
// The 13-byte GIP rumble command.
std::array<std::uint8_t, 13> gip_rumble_packet(std::uint8_t sequence, std::uint8_t mask,
                                               const std::array<std::uint8_t, 4>& levels);
// The 48-byte 0x42 answer to a request.
std::vector<std::uint8_t> haptic_result_record(std::uint32_t token, std::uint32_t request, std::int32_t status,
                                               const std::array<std::uint8_t, 4>& levels, std::uint8_t step, bool last);
// What the haptics task plays: the page's commands and the phone's requests, in arrival order.
using HapticWork = std::variant<HapticsRequest, HapticRequest>;

// ---- Latency from the pad to Windows -------------------------------------------------------------------

// Microseconds since the process first read this clock.
std::uint64_t latency_clock_us();

struct LatencyState {
  bool clock_valid = false;
  std::uint64_t clock_at = 0, clock_rtt = 0;
  std::int64_t clock_offset = 0;  // PC time minus phone time
  std::deque<std::pair<std::uint64_t, std::uint64_t>> delivered;  // (key, time), at most 16
  std::deque<std::pair<std::uint64_t, std::uint32_t>> window;     // (time, latency)
  std::uint32_t delivered_count = 0;
};

// The 16 bytes of a 0x44 echo (probe time, phone time); the clock value read.
std::uint64_t update_clock_offset(LatencyState& state, std::span<const std::uint8_t, 16> echo, std::uint64_t now);
void record_latency_sample(LatencyState& state, std::uint64_t key, std::uint64_t phone_time, std::uint64_t now);
void note_delivered_report(LatencyState& state, std::uint64_t key, std::uint64_t now);

struct LatencyStats {
  std::uint32_t median = 0, p95 = 0, max = 0;
  std::size_t samples = 0;
};
// Over the samples younger than 5 s at `now` (older ones are dropped); nothing without any.
std::optional<LatencyStats> latency_statistics(LatencyState& state, std::uint64_t now);
std::vector<std::uint8_t> latency_report_record(std::uint32_t token, const LatencyStats& stats, std::uint64_t rtt,
                                                std::int64_t offset, std::uint32_t delivered);

// The attached pad's input may come at the USB polling rate; the page and the log take it at a human
// pace: at most one "pad" event per frame time (a button change always goes at once), and one button
// line per burst of changes (the changes folded into it counted).
inline constexpr std::chrono::milliseconds kPadEventInterval{16};
inline constexpr std::chrono::milliseconds kButtonLineInterval{250};
struct PadInputLimits {
  std::optional<std::chrono::nanoseconds> last_event, last_button_line;
  std::uint64_t events_dropped = 0;   // reports not shown to the page
  std::uint64_t changes_folded = 0;   // button changes since the last line that got none of their own
  std::uint64_t lines_folded = 0;     // in all
  // Whether this report goes to the page.
  bool admit_event(std::chrono::nanoseconds now, bool buttons_changed);
  // A button change: the count of changes folded since the last line when a line is written now, or
  // nothing (this change folded into the next line).
  std::optional<std::uint64_t> admit_button_line(std::chrono::nanoseconds now);
};

enum class PadSessionEnd { Driver, Server, Switch };

struct SetConfigSlot {
  bool present = false;
  std::uint32_t link_seq = 0;
};

struct PadSession {
  PadSession(asio::any_io_executor executor, link::AsyncLinkReader& reader, link::LinkWriter& writer,
             asio::ip::tcp::socket connection, UiBus& bus, std::uint32_t token)
      : link_reader(reader),
        link_writer(writer),
        link_lock(executor),
        usbip(std::move(connection)),
        usbip_lock(executor),
        pending_lock(executor),
        bus(bus),
        token(token) {}

  link::AsyncLinkReader& link_reader;
  link::LinkWriter& link_writer;
  AsyncMutex link_lock;
  asio::ip::tcp::socket usbip;
  AsyncMutex usbip_lock;
  AsyncMutex pending_lock;
  PendingUrbTable pending;
  std::mutex set_config_mutex;
  SetConfigSlot set_config;
  CompletionBus completions;
  UiBus& bus;
  std::uint32_t token = 0;
  std::chrono::milliseconds frame_limit = link::kFrameSilenceLimit;
  // The clock of the input's rate limits (the runtime's).
  const platform::SteadyClock* clock = &platform::system_steady_clock();
  // The phone's other control records (input events, microphone, pad speed): the session's handling.
  std::function<asio::awaitable<void>(std::span<const std::uint8_t>)> on_other;
  // Each ping from the phone: the session closes a microphone that fell silent.
  std::function<void()> on_ping;
  std::shared_ptr<pads::PadMouseShare> mouse = std::make_shared<pads::PadMouseShare>();
  // The thread of `mouse`, when the session started one; joined when the pad session goes.
  std::unique_ptr<LinkPadMouse> mouse_thread;

  // Frames the reading side has to send (pongs, the outbox), written by the output task so that the
  // reading never waits on a phone that stopped reading.
  host::Sender<std::vector<std::uint8_t>> link_out;
  host::Receiver<std::vector<std::uint8_t>> link_out_rx;

  // The haptics task's work: the phone's requests (queued by the pad input task) and the page's
  // commands (forwarded from the haptics slot's channel).
  host::Sender<HapticWork> haptic_work;
  host::Receiver<HapticWork> haptic_work_rx;
  std::uint8_t haptic_sequence = 0;

  std::mutex latency_mutex;
  LatencyState latency;

  // The pad input task's own state.
  std::uint32_t failed_in = 0;
  pads::GipState gip;
  bool first_report_logged = false;
  std::uint16_t last_buttons = 0;
  std::uint64_t last_other_count = 0;
  PadInputLimits limits;
  void read_pad_input(std::vector<std::uint8_t>& data);
};

UiBus& bus_of(PadSession& ps);

asio::awaitable<RuntimeResult<void>> relay_usbip_commands(PadSession& ps);
// An OUT transfer of the PC's own on endpoint 1: the link sequence number of its record.
asio::awaitable<RuntimeResult<std::uint32_t>> send_synthetic_transfer(PadSession& ps, std::span<const std::uint8_t> data);
asio::awaitable<void> haptics_task(PadSession& ps);
// What the vibration panel shares with the haptics task.
struct Motor {
  std::string_view name;
  std::size_t level;
  std::uint8_t mask;
};
inline constexpr Motor kMotors[] = {{"lt", 0, 0x08}, {"rt", 1, 0x04}, {"lm", 2, 0x02}, {"rm", 3, 0x01}};
// A pattern's steps (level, then milliseconds before the next); nothing for an unknown name.
std::optional<std::vector<std::pair<std::uint8_t, std::uint32_t>>> pattern_steps(std::string_view name);
// One packet and its completion: 0 done, -1 not sent, -2 refused by the pad, -3 no completion.
asio::awaitable<std::int32_t> play_step(PadSession& ps, host::Receiver<std::uint64_t>& notices, std::uint8_t mask,
                                        const std::array<std::uint8_t, 4>& levels, std::chrono::milliseconds wait,
                                        std::string* error, std::uint8_t* sequence = nullptr);
// The 0x42 answer of one step.
asio::awaitable<void> send_haptic_result(PadSession& ps, std::uint32_t request, std::int32_t status,
                                         const std::array<std::uint8_t, 4>& levels, std::uint8_t step, bool last);
asio::awaitable<void> sleep_ms(std::uint32_t ms);
asio::awaitable<void> latency_task(PadSession& ps);
// QUORBLEND_ANNOUNCE_KICK (else KJ_ANNOUNCE_KICK) is exactly "1".
bool announce_switch_on();
// After Windows' own SET_CONFIGURATION(1) completed: five control requests of the PC's own, each
// waited for (5 s).
asio::awaitable<RuntimeResult<void>> driver_control_sequence(PadSession& ps, host::Receiver<std::uint64_t> notices);
// The line's key=value pairs ("a=1;b = 2"), both halves trimmed; parts without "=" are left out.
std::vector<std::pair<std::string, std::string>> line_pairs(std::string_view line);
// The value of the first pair with exactly this key.
std::optional<std::string> line_value(std::string_view line, std::string_view key);
asio::awaitable<void> vibration_settings_task(PadSession& ps, host::Receiver<PanelLine> lines);
// False when the pad stopped answering (90 failed input completions in a row).
asio::awaitable<RuntimeResult<bool>> complete_pending_urb(PadSession& ps, std::span<const std::uint8_t> record);
asio::awaitable<RuntimeResult<void>> pad_input_task(PadSession& ps);
// Writes what the reading side queued; ends the session (an error) when a write stalls.
asio::awaitable<RuntimeResult<void>> link_output_task(PadSession& ps);
// A pad session whose awaiting coroutine is cancelled (the session dropped by its caller) ends with
// this error, whichever of its tasks the cancellation ended first.
inline constexpr std::string_view kPadSessionCancelled = "cancelado";
asio::awaitable<RuntimeResult<PadSessionEnd>> start_pad_session(PadSession& ps, std::uint32_t captured);
// "Ok(Driver)", "Ok(Server)", "Ok(Switch)" or "Err(...)".
std::string pad_session_end_text(const RuntimeResult<PadSessionEnd>& end);

}  // namespace quorblend::zq
