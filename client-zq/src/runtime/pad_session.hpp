#pragma once
// The pad session's shared context and its tasks (the runtime's own; the session loop runs it).

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <map>
#include <unordered_map>

#include "runtime_internal.hpp"
#include "stream_pads/gip_state.hpp"
#include "stream_pads/pad_mouse.hpp"

namespace quorblend::zq {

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

inline constexpr std::uint32_t kFirstSyntheticSeqnum = 0xF0000000;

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

// Completion notices of the PC's own requests: low half the link sequence, high half the status.
class CompletionBus {
 public:
  void publish(std::uint64_t notice) {
    std::lock_guard lock(mutex_);
    for (auto& l : listeners_) l(notice);
  }
  void listen(std::function<void(std::uint64_t)> fn) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(fn));
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void(std::uint64_t)>> listeners_;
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
  // The phone's other control records (input events, microphone, pad speed): the session's handling.
  std::function<asio::awaitable<void>(std::span<const std::uint8_t>)> on_other;
  std::shared_ptr<pads::PadMouseShare> mouse = std::make_shared<pads::PadMouseShare>();

  // The pad input task's own state.
  std::uint32_t failed_in = 0;
  pads::GipState gip;
  bool first_report_logged = false;
  std::uint16_t last_buttons = 0;
  std::uint64_t last_other_count = 0;
  void read_pad_input(std::vector<std::uint8_t>& data);
};

UiBus& bus_of(PadSession& ps);

asio::awaitable<RuntimeResult<void>> relay_usbip_commands(PadSession& ps);
// False when the pad stopped answering (90 failed input completions in a row).
asio::awaitable<RuntimeResult<bool>> complete_pending_urb(PadSession& ps, std::span<const std::uint8_t> record);
asio::awaitable<RuntimeResult<void>> pad_input_task(PadSession& ps);
asio::awaitable<RuntimeResult<PadSessionEnd>> start_pad_session(PadSession& ps, std::uint32_t captured);
// "Ok(Driver)", "Ok(Server)", "Ok(Switch)" or "Err(...)".
std::string pad_session_end_text(const RuntimeResult<PadSessionEnd>& end);

}  // namespace quorblend::zq
