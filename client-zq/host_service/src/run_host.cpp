#include <limits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "request_log_limit.hpp"
#include "platform/memory.hpp"
#include "session_view.hpp"
#include "stream_host/signalling/control_service.hpp"
#include "stream_host/pc/nvidia_profile.hpp"
#include "core/tcp_listen.hpp"
#include "stream_host/state/parental_store.hpp"
#include "zq/core/config.hpp"
#include "zq/host_service/host_service.hpp"
#include "zq/core/log.hpp"
#include "zq/bus/slots.hpp"
#include "zq/core/text.hpp"

namespace quorblend::zq {
namespace {

// Everything the loop waits for arrives through one queue, in the order it happened: a wake-up, or an
// item of one of the running host's channels tagged with the start it belongs to. One queue keeps
// every source fair and never loses an item to a wait that another source ended first.
struct WakeItem {};
struct PromptItem {
  std::uint64_t start = 0;
  host::PinRequest prompt;
};
struct HostEventItem {
  std::uint64_t start = 0;
  host::HostEvent event;
};
struct SessionEventItem {
  std::uint64_t start = 0;
  host::SessionEvent event;
};
// The session runtime's task has ended.
struct SessionEndItem {
  std::uint64_t start = 0;
};
using LoopItem = std::variant<WakeItem, PromptItem, HostEventItem, SessionEventItem, SessionEndItem>;

// Client texts reach the log without control characters, so no client can forge or break a line.
void log_client_text(std::string_view line) {
  log_message(strip_control_chars(line, std::numeric_limits<std::size_t>::max()));
}

template <class T, class Wrap>
asio::awaitable<void> pump(host::Receiver<T> receiver, host::Sender<LoopItem> inbox, std::uint64_t start) {
  for (;;) {
    auto [ec, value] = co_await receiver.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !value) co_return;
    inbox.send(Wrap{start, std::move(*value)});
  }
}

asio::awaitable<void> watch_session_end(TaskHandle session, host::Sender<LoopItem> inbox, std::uint64_t start) {
  co_await session.join();
  inbox.send(SessionEndItem{start});
}

asio::awaitable<void> pump_wakes(std::shared_ptr<HostControl> control, host::Sender<LoopItem> inbox) {
  for (;;) {
    co_await control->wake.wait();
    inbox.send(WakeItem{});
  }
}

// Cancels the tasks it holds when it goes, so nothing of the loop outlives it.
struct TaskSet {
  std::vector<TaskHandle> tasks;
  ~TaskSet() {
    for (auto& t : tasks) t.cancel();
  }
};

class HostLoop {
 public:
  HostLoop(std::shared_ptr<UiBus> bus, HostServiceOptions options, host::Receiver<LoopItem> inbox,
           host::Sender<LoopItem> inbox_sender)
      : bus_(std::move(bus)),
        control_(bus_->host),
        options_(std::move(options)),
        inbox_(std::move(inbox)),
        inbox_sender_(std::move(inbox_sender)) {}

  asio::awaitable<void> run() {
    const auto executor = co_await asio::this_coro::executor;
    wake_pump_.tasks.push_back(TaskHandle::spawn(executor, pump_wakes(control_, inbox_sender_)));
    std::exception_ptr ended;
    try {
      co_await loop();
    } catch (...) {
      ended = std::current_exception();
    }
    // The loop never ends in the program; when it is dropped (tests do), a running host is stopped the
    // orderly way and the loop's own tasks are ended before it goes.
    co_await asio::this_coro::reset_cancellation_state();
    if (started_) co_await stop();
    co_await end_tasks(retry_);
    co_await end_tasks(wake_pump_);
    if (ended) std::rethrow_exception(ended);
  }

 private:
  asio::awaitable<void> loop() {
    // A host that is off at start never runs the bring-up, which would start the driver profile step.
    if (!control_->enabled.load()) host::spawn_nvidia_thread(load_user_config().host_nv_max_perf);
    for (;;) {
      if (!control_->enabled.load()) {
        publish(stopped_host_view());
        co_await next_wake();
        continue;
      }
      // A restart asked for while the host was off is answered by this very start.
      control_->restart_requested.store(false);
      // The start runs to its end even when the loop is cancelled meanwhile: once it has started
      // listeners and the session runtime, only the loop's stop below ends them, and a start dropped
      // halfway would leave them running with nothing to stop them.
      HostStartResult started = co_await asio::co_spawn(co_await asio::this_coro::executor, options_.start(),
                                                        asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                                                     asio::use_awaitable));
      if (!started) {
        const HostStartError& error = started.error();
        log_lasting("host de streaming: no arranca: " + error.key + (error.detail.empty() ? "" : ": " + error.detail));
        HostView failed = stopped_host_view();
        failed.error = HostView::Error{error.key, error.detail};
        publish(failed);
        if (error.key == host::kBindErrorKey) {
          co_await wait_to_retry_bind();
          continue;
        }
        control_->enabled.store(false);
        control_->wake.signal();
        co_await next_wake();
        continue;
      }
      started_.emplace(std::move(*started));
      const host::HostConfig& cfg = started_->host->shared->config;
      const StreamPorts ports{cfg.rtsp_port, cfg.video_port, cfg.control_port, cfg.audio_port};
      if (co_await run_started() == Stopped::PortTaken) {
        // The error stays on the page until the stream ports are free again; only then does the host
        // start again, so it does not come up only to fail the same way.
        do {
          co_await wait_to_retry_bind();
        } while (control_->enabled.load() && !control_->restart_requested.load() && !stream_ports_free(ports));
      }
    }
  }

  struct StreamPorts {
    std::uint16_t rtsp, video, control, audio;
  };

  // Whether each stream port binds now (each is let go at once). The host's own sockets are closed.
  static bool stream_ports_free(const StreamPorts& ports) {
    asio::io_context io;
    boost::system::error_code ec;
    asio::ip::tcp::acceptor rtsp(io);
    rtsp.open(asio::ip::tcp::v4(), ec);
    if (!ec) host::allow_rebind_over_time_wait(rtsp, ec);
    if (!ec) rtsp.bind({asio::ip::address_v4::any(), ports.rtsp}, ec);
    if (ec) return false;
    for (const std::uint16_t port : {ports.video, ports.control, ports.audio}) {
      asio::ip::udp::socket socket(io);
      socket.open(asio::ip::udp::v4(), ec);
      if (!ec) socket.bind({asio::ip::address_v4::any(), port}, ec);
      if (ec) return false;
    }
    return true;
  }

  // A port taken by another program may free at any time: the host stays on, shows the error (which
  // names the port) and tries again after the wait; a wake-up (the switch, a setting) ends the wait
  // early. Nothing is announced meanwhile, as nothing of the host runs.
  asio::awaitable<void> wait_to_retry_bind() {
    const auto executor = co_await asio::this_coro::executor;
    retry_.tasks.push_back(TaskHandle::spawn(executor, wake_after(options_.bind_retry_wait, inbox_sender_)));
    co_await next_wake();
    co_await end_tasks(retry_);
  }

  static asio::awaitable<void> wake_after(std::chrono::steady_clock::duration wait, host::Sender<LoopItem> inbox) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    inbox.send(WakeItem{});
  }

  static asio::awaitable<void> end_tasks(TaskSet& set) {
    for (auto& task : set.tasks) {
      task.cancel();
      co_await task.join();
    }
    set.tasks.clear();
  }

  asio::awaitable<LoopItem> next_item() {
    auto [ec, item] = co_await inbox_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !item) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::move(*item);
  }

  // Items of a host that has stopped are dropped on the way.
  asio::awaitable<void> next_wake() {
    for (;;) {
      LoopItem item = co_await next_item();
      if (std::holds_alternative<WakeItem>(item)) co_return;
    }
  }

  void publish(const HostView& view) { publish_host_event(*bus_, host_snapshot_json(view)); }

  void refresh() {
    view_.clients = count_paired_clients(*started_->host->shared);
    if (!pairing_prompt_pending(*started_->host)) view_.pairing.reset();
    publish(view_);
  }

  // How a running host ended: asked to (a wake-up with the host off or a setting changed), or by its
  // session runtime failing to bind a stream port.
  enum class Stopped { Asked, PortTaken };

  asio::awaitable<Stopped> run_started() {
    const auto executor = co_await asio::this_coro::executor;
    const std::uint64_t start = ++starts_;
    StartedHost& started = *started_;
    if (started.pairing_prompts) {
      pumps_.tasks.push_back(TaskHandle::spawn(
          executor, pump<host::PinRequest, PromptItem>(std::move(*started.pairing_prompts), inbox_sender_, start)));
      started.pairing_prompts.reset();
    }
    if (started.host_events) {
      pumps_.tasks.push_back(TaskHandle::spawn(
          executor, pump<host::HostEvent, HostEventItem>(std::move(*started.host_events), inbox_sender_, start)));
      started.host_events.reset();
    }
    if (started.session_events) {
      pumps_.tasks.push_back(TaskHandle::spawn(
          executor,
          pump<host::SessionEvent, SessionEventItem>(std::move(*started.session_events), inbox_sender_, start)));
      started.session_events.reset();
    }
    if (started.session_task) {
      pumps_.tasks.push_back(
          TaskHandle::spawn(executor, watch_session_end(started.session_task, inbox_sender_, start)));
    }
    view_ = started.view;
    control_->running_host.publish(started.host);
    publish(view_);
    log_lasting("host de streaming: escuchando en " + view_.address);

    for (;;) {
      LoopItem item = co_await next_item();
      if (std::holds_alternative<WakeItem>(item)) {
        if (control_->enabled.load() && !control_->restart_requested.exchange(false)) {
          refresh();
          continue;
        }
        co_await stop();
        co_return Stopped::Asked;
      }
      if (auto* prompt = std::get_if<PromptItem>(&item)) {
        if (prompt->start != start) continue;
        on_prompt(std::move(prompt->prompt));
        continue;
      }
      if (auto* event = std::get_if<HostEventItem>(&item)) {
        if (event->start != start) continue;
        co_await on_host_event(event->event);
        continue;
      }
      if (auto* event = std::get_if<SessionEventItem>(&item)) {
        if (event->start != start) continue;
        apply_session_event(view_, event->event, [this](const std::string& id) { return client_name(id); });
        publish(view_);
        continue;
      }
      if (auto* ended = std::get_if<SessionEndItem>(&item)) {
        if (ended->start != start) continue;
        if (auto error = on_session_end(); error && error->key == host::kBindErrorKey) {
          // Without its stream ports the host cannot serve a session: it stops (the announcement goes
          // with it), keeps the error on the page and binds again after the wait.
          co_await stop();
          HostView failed = stopped_host_view();
          failed.error = std::move(*error);
          view_ = failed;
          publish(view_);
          co_return Stopped::PortTaken;
        }
      }
    }
  }

  // The paired device's name for a launching client, else its unique id.
  std::string client_name(const std::string& unique_id) {
    auto clients = started_->host->shared->paired_clients.lock();
    if (!clients.poisoned()) {
      auto it = clients->by_unique_id.find(unique_id);
      if (it != clients->by_unique_id.end() && !it->second.device_name.empty()) return it->second.device_name;
    }
    return unique_id;
  }

  // A runtime that ended while the host runs leaves it without streaming: the page shows why. Gives
  // the error shown.
  std::optional<HostView::Error> on_session_end() {
    const std::exception_ptr outcome = started_->session_task.outcome();
    if (!outcome) return std::nullopt;
    try {
      std::rethrow_exception(outcome);
    } catch (const SessionRuntimeEnded& ended) {
      view_.error = HostView::Error{ended.key, ended.detail};
    } catch (const std::exception& e) {
      view_.error = HostView::Error{"host.error.session", e.what()};
    } catch (...) {
      // A cancellation, or an end the task did not say: nothing to show.
      return std::nullopt;
    }
    publish(view_);
    return view_.error;
  }

  void on_prompt(host::PinRequest prompt) {
    StartedHost& started = *started_;
    HostView::Pairing pairing{prompt.uniqueid, prompt.device_name, prompt.from,
                              prompt.replaces ? prompt.replaces->name : std::string(), prompt.relayed};
    std::optional<host::PinRequest> older;
    {
      auto slot = started.host->pending_prompt.lock();
      // A broken slot cannot hold the prompt: dropping it closes its answer cell, so the pairing
      // handler sees no answer at once.
      if (slot.poisoned()) return;
      older = std::exchange(*slot, std::move(prompt));
    }
    // The older prompt is answered with no answer by letting its answer cell go.
    older.reset();
    view_.pairing = std::move(pairing);
    publish(view_);
  }

  asio::awaitable<void> on_host_event(const host::HostEvent& event) {
    for (const std::string& line : request_log_limit_.lines_for(event, options_.clock->now())) log_client_text(line);
    if (const auto* ended = std::get_if<host::host_event::PairingEnded>(&event)) {
      view_.pairing_end = HostView::PairingEnd{++pairing_ends_, ended->device_name, ended->from,
                                               host::pairing_outcome_name(ended->outcome), ended->phone};
    }
    if (const auto* request = std::get_if<host::host_event::Request>(&event)) {
      KnockOutcome knock = apply_knock_rule(*request, *options_.clock, options_.link);
      if (knock.save_as_chosen) {
        const std::string address = *knock.save_as_chosen;
        try {
          auto save = [address] { save_knock_switch(address); };
          co_await options_.blocking->run(std::move(save));
        } catch (const std::exception&) {
          // The switch stays in memory; config.ini keeps the old choice.
        }
      }
    }
    refresh();
  }

  asio::awaitable<void> stop() {
    StartedHost& started = *started_;
    control_->running_host.publish(nullptr);
    if (started.mdns) {
      try {
        auto withdraw = [&started] { return host::withdraw_mdns(*started.mdns); };
        auto withdrawn = co_await options_.blocking->run(std::move(withdraw));
        if (withdrawn) {
          log_message("mDNS: anuncio retirado");
        } else {
          log_message("mDNS: no se pudo retirar el anuncio (" + host::mdns_error_text(withdrawn.error()) + ")");
        }
      } catch (const std::exception&) {
        // A blocking task that failed says nothing about the announcement.
      }
    }
    {
      std::optional<host::PinRequest> waiting;
      {
        auto slot = started.host->pending_prompt.lock();
        if (!slot.poisoned()) waiting = std::exchange(*slot, std::nullopt);
      }
      // Answered with no answer.
      waiting.reset();
    }
    started.host->commands.send(host::HostCommand{host::host_command::Stop{}});
    if (started.session_task) {
      if (!co_await started.session_task.join_for(options_.session_stop_wait)) {
        log_message("host de streaming: la sesión anterior no terminó a tiempo; se corta para liberar sus puertos");
        started.session_task.cancel();
        co_await started.session_task.join();
      }
    }
    for (auto& task : started.tasks) {
      task.cancel();
      co_await task.join();
    }
    co_await end_tasks(pumps_);
    // The play time counted since the last usage save would otherwise go with the host record.
    host::save_parental_store(started.host->shared->parental);
    started_.reset();
    // The old host's record, stores and buffers are gone: their pages go back to the system before the
    // next start asks for its own.
    try {
      auto release = [] { platform::release_free_heap_memory(); };
      co_await options_.blocking->run(std::move(release));
    } catch (const std::exception&) {
      // Only memory stays resident longer.
    }
    log_message("host de streaming: parado");
    view_ = stopped_host_view();
    publish(view_);
  }

  std::shared_ptr<UiBus> bus_;
  std::shared_ptr<HostControl> control_;
  HostServiceOptions options_;
  host::Receiver<LoopItem> inbox_;
  host::Sender<LoopItem> inbox_sender_;
  HostView view_;
  std::uint64_t starts_ = 0;
  std::uint64_t pairing_ends_ = 0;
  std::optional<StartedHost> started_;
  TaskSet pumps_;
  TaskSet wake_pump_;
  TaskSet retry_;
  RequestLogLimit request_log_limit_;
};

}  // namespace

bool pairing_prompt_pending(RunningHost& host) {
  std::optional<host::PinRequest> ended;
  {
    auto slot = host.pending_prompt.lock();
    if (slot.poisoned() || !slot->has_value()) return false;
    // The request that asked has stopped waiting (timed out, or its client went away): the prompt goes.
    if ((*slot)->reply && (*slot)->reply->receiver_alive()) return true;
    ended = std::exchange(*slot, std::nullopt);
  }
  return false;
}

HostView stopped_host_view() { return HostView{}; }

std::uint64_t count_paired_clients(host::HostShared& shared) {
  auto clients = shared.paired_clients.lock();
  if (clients.poisoned()) return 0;
  return host::list_paired_clients(*clients).size();
}

asio::awaitable<void> run_host(std::shared_ptr<UiBus> bus, HostServiceOptions options) {
  auto [sender, receiver] = host::make_channel<LoopItem>();
  HostLoop loop(std::move(bus), std::move(options), std::move(receiver), std::move(sender));
  co_await loop.run();
}

}  // namespace quorblend::zq
