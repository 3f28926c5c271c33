/*
 * Passes page events from publishers to subscribers through a ring of numbered entries. A
 * publisher stores a lasting body in its slot, then send appends the event under the lock and
 * signals the subscribers, and receive compares its own position with the ring to decide what to
 * return. The wake channels carry no data, only the hint to look again. Subscriptions share the
 * ring's state, so they can outlive the hub and still read what is left.
 */
#include "zq/bus/ui_bus.hpp"

#include <algorithm>
#include <deque>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorblend::zq {

namespace ui_bus_detail {

// Numbers in the ring are consecutive, so an entry's index is its number minus that of the front
// entry; receive depends on this.
struct BroadcastState {
  std::mutex mutex;
  // (sequence number, event), oldest first, at most kUiEventSlots.
  std::deque<std::pair<std::uint64_t, UiEvent>> ring;
  std::uint64_t next_seq = 0;
  std::vector<std::weak_ptr<WakeChannel>> subscribers;
  bool closed = false;

  void wake_all_locked() {
    for (auto& weak : subscribers) {
      // A channel that already holds a signal refuses another, which loses nothing because the
      // woken receiver rereads the ring. The caller must hold the mutex.
      if (auto wake = weak.lock()) wake->try_send(boost::system::error_code{});
    }
  }
};

}  // namespace ui_bus_detail

using ui_bus_detail::BroadcastState;

UiBroadcast::UiBroadcast() : state_(std::make_shared<BroadcastState>()) {}

UiBroadcast::~UiBroadcast() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->wake_all_locked();
}

bool UiBroadcast::send(UiEvent event) {
  std::lock_guard lock(state_->mutex);
  if (state_->subscribers.empty()) return false;
  state_->ring.emplace_back(state_->next_seq++, std::move(event));
  if (state_->ring.size() > kUiEventSlots) state_->ring.pop_front();
  state_->wake_all_locked();
  return true;
}

UiBroadcast::Subscription UiBroadcast::subscribe(asio::any_io_executor executor) {
  Subscription sub;
  sub.state_ = state_;
  sub.wake_ = std::make_shared<ui_bus_detail::WakeChannel>(std::move(executor), 1);
  std::lock_guard lock(state_->mutex);
  // Position and registration are taken under one lock, so no send can fall between them and be
  // missed.
  sub.next_ = state_->next_seq;
  state_->subscribers.push_back(sub.wake_);
  return sub;
}

std::size_t UiBroadcast::subscriber_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->subscribers.size();
}

UiBroadcast::Subscription::~Subscription() {
  // A moved-from subscription has no state and nothing to unregister.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  auto& subs = state_->subscribers;
  subs.erase(std::remove_if(subs.begin(), subs.end(),
                            [&](const std::weak_ptr<ui_bus_detail::WakeChannel>& w) {
                              auto p = w.lock();
                              return !p || p == wake_;
                            }),
             subs.end());
}

asio::awaitable<UiBroadcast::Received> UiBroadcast::Subscription::receive() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      auto& ring = state_->ring;
      // A subscriber at 0 after 70 sends finds entries 6 to 69: it gets Lagged with 6 skipped, and
      // its next receive returns entry 6.
      if (!ring.empty() && next_ < ring.front().first) {
        const std::uint64_t skipped = ring.front().first - next_;
        next_ = ring.front().first;
        co_return Lagged{skipped};
      }
      if (next_ < state_->next_seq) {
        const auto& entry = ring[static_cast<std::size_t>(next_ - ring.front().first)];
        ++next_;
        co_return entry.second;
      }
      // Checked last, so events still in the ring are delivered before Closed.
      if (state_->closed) co_return Closed{};
    }
    boost::system::error_code ec;
    // The lock is already released here. A send before the wait begins leaves its signal in the
    // channel, so the wait completes at once; a stale signal just costs one more pass.
    co_await wake_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

namespace {

void keep_and_send(UiBus& bus, platform::Guarded<std::optional<std::string>>& slot, std::string_view name,
                   std::string body) {
  // Storing before sending means that a page which subscribes first and reads the slot afterwards
  // may see a body twice but does not miss it.
  slot.replace(body);
  bus.events.send(UiEvent{name, std::move(body)});
}

}  // namespace

void publish_host_event(UiBus& bus, std::string body) { keep_and_send(bus, bus.host->last_host, "host", std::move(body)); }
void publish_info_event(UiBus& bus, std::string body) { keep_and_send(bus, bus.last_info, "info", std::move(body)); }
void publish_status_event(UiBus& bus, std::string body) {
  keep_and_send(bus, bus.last_status, "status", std::move(body));
}
void publish_devices_event(UiBus& bus, std::string body) {
  keep_and_send(bus, bus.last_devices, "devices", std::move(body));
}
void publish_meta_event(UiBus& bus, std::string body) { keep_and_send(bus, bus.last_meta, "meta", std::move(body)); }

void publish_pad_event(UiBus& bus, std::string body) { bus.events.send(UiEvent{"pad", std::move(body)}); }

void publish_pairing_done(UiBus& bus) { bus.events.send(UiEvent{"pairing", "{\"needed\":false}"}); }

asio::awaitable<void> wait_ui_notify(UiBus& bus) {
  // The local copy keeps the control record alive while the coroutine is suspended, even if the
  // bus goes away.
  auto control = bus.host;
  co_await control->wake.wait();
}

std::optional<std::string> host_status_text(HostControl& control) { return host_status_text(control.last_host); }

}  // namespace quorblend::zq
