/*
 * Runs the streaming host: binds the RTSP, video, control and audio ports, then serves commands,
 * RTSP events, datagrams and timers as coroutines on one executor. Handlers change the shared
 * session state and, to end a session, only record a reason; finish_pass, called after each
 * handler, carries it out. Slow work such as display changes and preparation commands runs on a
 * small pool and posts its result back to the executor. A launched app and a pending display
 * restore can outlive their session, so a later launch can take them up again.
 */
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include "platform/folders.hpp"
#include "stream_host/session/rtsp.hpp"
#include "stream_host/session/session_state.hpp"
#include "core/tcp_listen.hpp"

namespace quorblend::host {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Awaits return the error code as the first value instead of throwing, so a cancelled timer is an
// ordinary wake-up for the loops below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Holds three areas side by side: control in bytes 0 to 4095, video in 4096 to 6143 and audio in
// 6144 to 8191. The offsets passed in run() must stay in step with this size.
constexpr std::size_t kReceiveBuffer = 8192;
constexpr int kSendBufferBytes = 4 * 1024 * 1024;

// The ping payloads and the ENet connect data are what tells the client's datagrams from anyone else's:
// they come from the CSPRNG. A host whose CSPRNG fails cannot stream safely at all, so it stops.
std::uint64_t random_u64() {
  std::uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
  return v;
}

std::string random_ping_payload() {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  std::uint64_t v = random_u64();
  // Digits come out lowest four bits first, so 0x1F gives "F1" followed by fourteen zeros. The
  // payload is always 16 characters long.
  for (int i = 0; i < 16; ++i, v >>= 4) out += hex[v & 0xF];
  return out;
}

// A rate as the control and key-repeat lines write it: whole when within 0.05 of a whole number, else one
// decimal with a comma.
std::string rate_text(double rate) {
  // For example 29.97 is written "30", while 12.5 is written "12,5".
  const double rounded = std::round(rate);
  if (std::fabs(rate - rounded) <= 0.05) return std::to_string(static_cast<long long>(rounded));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", rate);
  std::string s = buf;
  for (char& c : s) {
    if (c == '.') c = ',';
  }
  return s;
}

// The detail of a launch that failed, for the page and the log.
std::string launch_failure_text(std::string_view title, std::string_view reason) {
  return "no se pudo abrir «" + std::string(title) + "»: " + std::string(reason);
}

// A display preparation on the pool. The generation tells its completion from that of a later
// launch.
struct DisplayTask {
  std::uint64_t generation = 0;
  std::shared_future<std::expected<DisplayResult, std::string>> result;
  bool finished = false;
};

struct AppPrepResult {
  AppEntry app;
  std::expected<LaunchedApp, std::string> started;
};

// Keeps the launch request with the job, because the session that asked may be gone when the app
// opens and the request is then needed to publish the running app.
struct AppPrepTask {
  std::uint32_t app_id = 0;
  LaunchRequest launch;
  std::shared_future<AppPrepResult> result;
};

}  // namespace

// The members have no lock, so the executor must run these handlers one at a time; what the media
// threads share is guarded in their own control blocks. It has to be owned by a shared_ptr: the
// loops hold a strong reference while they run, and pool jobs a weak one, so a late result finds
// the runtime or is dropped.
class SessionRuntime : public std::enable_shared_from_this<SessionRuntime> {
 public:
  SessionRuntime(SessionRunArgs args, asio::any_io_executor executor)
      : args_(std::move(args)), executor_(std::move(executor)) {}

  asio::awaitable<std::expected<void, StreamError>> run();

 private:
  SessionServices& sv() { return args_.services; }
  SessionHost& host() { return *args_.services.host; }
  Instant now() { return sv().clock->now(); }
  void log(std::string text) { send_log(args_.events, std::move(text)); }

  asio::awaitable<std::expected<void, StreamError>> bind_all();
  asio::awaitable<void> command_loop();
  asio::awaitable<void> rtsp_loop();
  asio::awaitable<void> receive_loop(SharedUdpSocket socket, std::size_t offset, std::size_t size, int which);
  asio::awaitable<void> tick_loop(std::chrono::milliseconds every, bool fast);
  asio::awaitable<void> key_repeat_loop();

  void on_command(HostCommand command);
  void on_rtsp(RtspEvent event);
  void on_media_datagram(int which, std::span<const std::uint8_t> data, const UdpEndpoint& from);
  void on_control_datagram(std::span<const std::uint8_t> data, const UdpEndpoint& from);
  void on_fast_tick();
  void on_slow_tick();
  void on_launch(LaunchRequest request);
  // Tells the waiting launch answer how the app's start went; once per launch.
  void report_launch_start(std::optional<std::string> failure);
  void end_replaced_session();
  std::optional<DisplayResult> keep_or_restore_display(const LaunchRequest& request);
  std::unique_ptr<SessionState> new_session(const LaunchRequest& request);
  void set_session_input(SessionState& s, const LaunchRequest& request);
  bool start_session_app(std::unique_ptr<SessionState>& s, const AppEntry& app, const LaunchRequest& request);
  void resume_running_app(SessionState& s, const AppEntry& app);
  void start_app_preparation(const AppEntry& app, const LaunchRequest& request);
  bool start_app_now(std::unique_ptr<SessionState>& s, const AppEntry& app);
  void on_app_prepared(AppPrepResult result, const LaunchRequest& launch);
  void on_display_prepared(std::uint64_t generation);
  void wake_idle_ticks();
  void check_restore_timer();
  void check_key_repeat();
  void supervise_app();
  void control_line();
  void stats_and_report();
  // Only notes the reason; finish_pass acts on it, so a handler can go on using the session it is
  // in. If two reasons are set in one pass, the later one counts.
  void request_end(SessionEndReason reason) { end_request_ = reason; }
  void finish_pass();
  void end_current(SessionEndReason reason);
  RestorePlan end_now(std::unique_ptr<SessionState> s, SessionEndReason reason);
  void await_display_preparation(SessionState& s);
  void start_media(StreamParams params);
  void spawn_display_preparation(DisplayRequest request);
  void spawn_restore_now();
  void schedule_restore(RestorePlan plan);
  void flush_enet(SessionState& s);
  void shutdown();

  SessionRunArgs args_;
  asio::any_io_executor executor_;
  asio::thread_pool pool_{3};
  std::optional<tcp::acceptor> rtsp4_, rtsp6_;
  SharedUdpSocket video_, control_, audio_;
  std::shared_ptr<RtspServerContext> rtsp_ctx_;
  std::optional<Receiver<RtspEvent>> rtsp_events_;
  // One spare byte past the end: each area is read one byte longer than it is, so a datagram that is too
  // long shows in its length on every platform. Areas are read one at a time, on this task.
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kReceiveBuffer + 1, 0);
  SessionContext ctx_;

  std::unique_ptr<SessionState> session_;
  std::optional<SessionEndReason> end_request_;
  // Outlives the session on purpose: a client that returns can resume the app, and the slow tick
  // goes on watching it.
  std::optional<LaunchedApp> launched_;
  std::optional<AppPrepTask> app_prep_;
  std::optional<std::pair<std::uint32_t, AppEntry>> prepared_;
  // Set when a quit arrives while the app is still being prepared, so that the app is closed as
  // soon as it opens.
  bool cancel_during_prep_ = false;
  // The launch answer that waits for the start of the launch being handled.
  std::optional<OneShotSender<LaunchStart>> launch_started_;
  std::optional<DisplayTask> display_task_;
  std::uint64_t display_generation_ = 0;
  std::optional<PendingRestore> pending_restore_;
  std::shared_future<void> restore_task_;
  // Encoder settings asked for while no session exists; the next session takes them and leaves
  // this empty.
  EncoderTuning next_tuning_;
  bool stopping_ = false;
  // The key-repeat loop's timer while the loop runs, and whether it sleeps with no key held.
  asio::steady_timer* key_repeat_timer_ = nullptr;
  bool key_repeat_idle_ = false;
  // The two tick loops' timers while they run, and whether they sleep with nothing to look at.
  std::array<asio::steady_timer*, 2> tick_timers_{};
  bool ticks_idle_ = false;
  bool ticks_have_work() const { return session_ || launched_ || pending_restore_; }
  std::optional<StreamError> fatal_;
};

// IPv4 is required: a failure there ends the start with an error that names the port. IPv6 is an
// extra: its failures are collected, logged in one line, and the host goes on without it.
asio::awaitable<std::expected<void, StreamError>> SessionRuntime::bind_all() {
  const auto& ports = args_.ports;
  // RTSP: the IPv4 listener with the retry rule, then the IPv6 twin on the port it got.
  StreamError last;
  // Only a busy port is tried again, up to 12 times with the retry delay after each; other errors
  // return at once.
  for (int attempt = 0; attempt < 12; ++attempt) {
    tcp::acceptor a(executor_);
    boost::system::error_code ec;
    const tcp::endpoint at(args_.ipv4_bind, ports[0]);
    a.open(at.protocol(), ec);
    if (!ec) allow_rebind_over_time_wait(a, ec);
    if (!ec) a.bind(at, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      rtsp4_.emplace(std::move(a));
      break;
    }
    last = stream_error(StreamErrorKind::Bind, ec);
    // The page shows the detail: it names the port, so the owner knows which one another program holds.
    last.detail = "RTSP, puerto TCP " + std::to_string(ports[0]) + ": " + ec.message();
    if (ec != asio::error::address_in_use) co_return std::unexpected(last);
    asio::steady_timer t(executor_, args_.bind_retry_delay);
    co_await t.async_wait(kTuple);
  }
  if (!rtsp4_) co_return std::unexpected(last);
  std::vector<std::string> v6_failures;
  if (args_.ipv6_bind) {
    boost::system::error_code ec;
    // The port is read back from the IPv4 listener, so both families share a number even when the
    // configured port is 0 and the system picked one.
    const auto port = rtsp4_->local_endpoint(ec).port();
    tcp::acceptor a(executor_);
    const tcp::endpoint at(*args_.ipv6_bind, port);
    a.open(at.protocol(), ec);
    // Without this the IPv6 socket could claim the IPv4 side of the port too and collide with the
    // listener above.
    if (!ec) a.set_option(asio::ip::v6_only(true), ec);
    if (!ec) allow_rebind_over_time_wait(a, ec);
    if (!ec) a.bind(at, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      v6_failures.push_back("RTSP (" + ec.message() + ")");
    } else {
      rtsp6_.emplace(std::move(a));
    }
  }
  const std::pair<std::uint16_t, const char*> udp[] = {{ports[1], "vídeo"}, {ports[2], "control"}, {ports[3], "audio"}};
  SharedUdpSocket* slots[] = {&video_, &control_, &audio_};
  for (int i = 0; i < 3; ++i) {
    auto bound = co_await bind_udp_with_retry(UdpEndpoint(args_.ipv4_bind, udp[i].first), args_.bind_retry_delay);
    if (!bound) {
      StreamError error = bound.error();
      error.detail = std::string(udp[i].second) + ", puerto UDP " + std::to_string(udp[i].first) + ": " + error.text();
      co_return std::unexpected(error);
    }
    *slots[i] = add_companion_socket(std::move(*bound), udp[i].second, v6_failures, args_.ipv6_bind);
  }
  if (args_.ipv6_bind && !v6_failures.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < v6_failures.size(); ++i) joined += (i ? ", " : "") + v6_failures[i];
    log("IPv6: no se pudo escuchar en " + joined + "; esos van solo por IPv4");
  }
  host().publish_stream_sockets(std::array<SharedUdpSocket, 3>{video_, control_, audio_});
  video_->set_send_buffer(kSendBufferBytes);
  audio_->set_send_buffer(kSendBufferBytes);
  // The report carries the ports the sockets really got, which differ from the requested ones when
  // those were 0.
  PortReport report;
  boost::system::error_code ec;
  report.rtsp = rtsp4_->local_endpoint(ec).port();
  if (ec) co_return std::unexpected(stream_error(StreamErrorKind::Io, ec));
  for (auto [sock, out] : {std::pair{video_, &report.video}, std::pair{control_, &report.control},
                           std::pair{audio_, &report.audio}}) {
    auto port = sock->local_port();
    if (!port) co_return std::unexpected(port.error());
    *out = *port;
  }
  report.ipv4 = args_.ipv4_bind;
  report.ipv6 = args_.ipv6_bind;
  if (args_.port_report) args_.port_report->send(report);
  co_return std::expected<void, StreamError>{};
}

// Returns only when a Stop command arrives or the command channel ends, after shutdown() has put
// the displays back. A bind failure returns before any loop is started.
asio::awaitable<std::expected<void, StreamError>> SessionRuntime::run() {
  auto bound = co_await bind_all();
  if (!bound) co_return bound;
  // Filled after bind_all because the three sockets do not exist before it.
  ctx_ = SessionContext{sv(), args_.events, video_, control_, audio_};

  const auto& cfg = host().config();
  auto [tx, rx] = make_channel<RtspEvent>();
  rtsp_events_ = std::move(rx);
  rtsp_ctx_ = std::make_shared<RtspServerContext>();
  rtsp_ctx_->sdp = make_sdp_settings(SdpInputs{cfg.media_encryption, cfg.native_pen_touch, cfg.stream_gamepad,
                                               cfg.codec_modes, cfg.ref_pic_invalidation,
                                               sv().input ? sv().input->pen_touch_capability() : 0});
  rtsp_ctx_->encryption_mandatory_outside = cfg.encryption_mandatory_outside;
  // Captures the host pointer itself, not the runtime, so the host must outlive the RTSP context.
  rtsp_ctx_->map_peer = [h = sv().host](const tcp::endpoint& p) { return h->resolve_relayed_peer(p); };
  rtsp_ctx_->client_slot = std::make_shared<RtspClientSlot>();
  rtsp_ctx_->streams_slot = std::make_shared<RtspStreamsSlot>();
  rtsp_ctx_->events = std::move(tx);
  rtsp_ctx_->log = [events = args_.events](std::string_view line) { send_log(events, std::string(line)); };

  auto self = shared_from_this();
  asio::co_spawn(executor_, run_rtsp_accept_loop(*rtsp4_, rtsp_ctx_, true), asio::detached);
  if (rtsp6_) asio::co_spawn(executor_, run_rtsp_accept_loop(*rtsp6_, rtsp_ctx_, false), asio::detached);
  asio::co_spawn(executor_, rtsp_loop(), asio::detached);
  // The last argument chooses the handler and, for media, the stream: 0 is video, 1 is audio and 2
  // is control.
  asio::co_spawn(executor_, receive_loop(video_, 4096, 2048, 0), asio::detached);
  asio::co_spawn(executor_, receive_loop(audio_, 6144, 2048, 1), asio::detached);
  asio::co_spawn(executor_, receive_loop(control_, 0, 4096, 2), asio::detached);
  asio::co_spawn(executor_, tick_loop(50ms, true), asio::detached);
  asio::co_spawn(executor_, tick_loop(1s, false), asio::detached);
  asio::co_spawn(executor_, key_repeat_loop(), asio::detached);
  // Awaited here, while the other loops are detached: the command loop alone decides how long the
  // runtime lives.
  co_await command_loop();
  shutdown();
  co_return std::expected<void, StreamError>{};
}

asio::awaitable<void> SessionRuntime::command_loop() {
  for (;;) {
    auto [ec, command] = co_await args_.commands->async_receive(kTuple);
    // A failed receive and a closed channel are treated like Stop, so the host does not go on
    // running with nobody to command it.
    if (ec || !command || std::holds_alternative<host_command::Stop>(*command)) co_return;
    on_command(std::move(*command));
    finish_pass();
  }
}

asio::awaitable<void> SessionRuntime::rtsp_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, event] = co_await rtsp_events_->async_receive(kTuple);
    if (ec || !event || stopping_) co_return;
    on_rtsp(std::move(*event));
    finish_pass();
  }
}

// Reads one socket into its own part of the shared buffer and hands each datagram over before it
// reads the next. The handlers get a view, not a copy, so what they keep must be copied before
// they return.
asio::awaitable<void> SessionRuntime::receive_loop(SharedUdpSocket socket, std::size_t offset, std::size_t size, int which) {
  auto self = shared_from_this();
  const std::span<std::uint8_t> area(buffer_.data() + offset, size);
  const std::span<std::uint8_t> area_plus_one(buffer_.data() + offset, size + 1);
  while (!stopping_) {
    auto got = co_await socket->recv_from_both(area_plus_one);
    // Checked again after the wait, since shutdown may have run meanwhile.
    if (stopping_) co_return;
    if (!got) {
      // A failed receive only costs this pass; a closed socket ends the loop.
      if (got.error().code == asio::error::operation_aborted || got.error().code == asio::error::bad_descriptor) co_return;
      continue;
    }
    // The read allows one byte more than the area: a 2049-byte datagram on the 2048-byte video
    // area shows length 2049 and is dropped whole rather than handled cut short.
    if (got->truncated || got->length > size) continue;
    const auto data = area.first(got->length);
    if (which == 2) {
      on_control_datagram(data, got->sender);
    } else {
      on_media_datagram(which, data, got->sender);
    }
    finish_pass();
  }
}

// Ticks while a session, a launched app or a pending restore gives them something to look at. With
// none of them a tick does nothing, so the loop sleeps until a pass brings one (finish_pass wakes it):
// an idle host wakes for no timer at all.
asio::awaitable<void> SessionRuntime::tick_loop(std::chrono::milliseconds every, bool fast) {
  auto self = shared_from_this();
  asio::steady_timer timer(executor_);
  // A reference into the array, so that setting it below registers this loop's timer for
  // wake_idle_ticks.
  asio::steady_timer*& registered = tick_timers_[fast ? 0 : 1];
  registered = &timer;
  auto next = std::chrono::steady_clock::now();
  while (!stopping_) {
    if (!ticks_have_work()) {
      ticks_idle_ = true;
      timer.expires_at(asio::steady_timer::time_point::max());
      co_await timer.async_wait(kTuple);
      // Starts the schedule afresh after the long sleep. Otherwise every tick missed while idle
      // would be due at once and fire in a burst.
      next = std::chrono::steady_clock::now();
      continue;
    }
    // Counted from the last due time, not from now, so the time a tick's work takes does not add
    // up to a drift.
    next += every;
    timer.expires_at(next);
    co_await timer.async_wait(kTuple);
    if (stopping_) break;
    if (fast) {
      on_fast_tick();
    } else {
      on_slow_tick();
    }
    finish_pass();
  }
  // The timer dies with this coroutine, so its pointer must not stay behind for a later cancel.
  registered = nullptr;
}

// Sleeps to the held key's next repeat (the repeat interval is shorter than the fast tick), looking
// again at least every 50 ms while a key is held. With no key held it sleeps until a pass arms the
// repeat (finish_pass wakes it) or the runtime stops.
asio::awaitable<void> SessionRuntime::key_repeat_loop() {
  auto self = shared_from_this();
  asio::steady_timer timer(executor_);
  key_repeat_timer_ = &timer;
  while (!stopping_) {
    // Worked out anew in each round, because a pass may have armed or cleared the repeat during
    // the sleep.
    key_repeat_idle_ = !(session_ && session_->input.repeat_deadline);
    if (key_repeat_idle_) {
      timer.expires_at(asio::steady_timer::time_point::max());
    } else {
      // A deadline already past gives 1 ms, one 20 ms away gives 20 ms, and one 500 ms away gives
      // 50 ms and another look.
      timer.expires_after(std::clamp<std::chrono::nanoseconds>(*session_->input.repeat_deadline - now(), 1ms, 50ms));
    }
    co_await timer.async_wait(kTuple);
    if (stopping_) break;
    check_key_repeat();
  }
  key_repeat_timer_ = nullptr;
}

// Must follow every handler that may arm a key repeat, ask for an end or create work for the
// ticks; without it an end stays requested and the sleeping loops do not wake.
void SessionRuntime::finish_pass() {
  if (key_repeat_idle_ && key_repeat_timer_ && session_ && session_->input.repeat_deadline) {
    // Cleared before the cancel, so further passes do not cancel the timer again before the loop
    // has had its turn.
    key_repeat_idle_ = false;
    key_repeat_timer_->cancel();
  }
  if (end_request_) {
    const SessionEndReason reason = *end_request_;
    // Cleared whether or not a session exists: a reason left over from an earlier session must not
    // end the next one.
    end_request_.reset();
    if (session_) end_current(reason);
  }
  wake_idle_ticks();
}

void SessionRuntime::wake_idle_ticks() {
  // Also wakes them when the runtime is stopping, since otherwise a loop sleeping without a
  // deadline would never see the flag.
  if (!ticks_idle_ || !(stopping_ || ticks_have_work())) return;
  ticks_idle_ = false;
  for (asio::steady_timer* timer : tick_timers_) {
    if (timer) timer->cancel();
  }
}

void SessionRuntime::end_current(SessionEndReason reason) {
  // The RTSP slots are emptied first, so no client can set up streams for a session that is being
  // taken down.
  set_rtsp_streams(*rtsp_ctx_->streams_slot, std::nullopt);
  set_rtsp_client(*rtsp_ctx_->client_slot, std::nullopt);
  auto s = std::move(session_);
  // Has to come before end_now: end_session copies display_result into the restore plan, and a
  // preparation still running would leave its changes out of it.
  await_display_preparation(*s);
  schedule_restore(end_now(std::move(s), reason));
}

RestorePlan SessionRuntime::end_now(std::unique_ptr<SessionState> s, SessionEndReason reason) {
  return end_session(std::move(s), reason, launched_, ctx_, now());
}

// Blocks the executor until the pool job is done. The task is taken out first, so the completion
// posted later finds nothing and returns. A preparation that reports an error leaves
// display_result as it was.
void SessionRuntime::await_display_preparation(SessionState& s) {
  if (!display_task_) return;
  auto task = std::move(*display_task_);
  display_task_.reset();
  try {
    auto result = task.result.get();
    if (result) s.display_result = std::move(*result);
  } catch (const std::exception& e) {
    log(std::string("aviso: la preparación de la pantalla se interrumpió (") + e.what() +
        "); lo que quedara a medias lo recoge el próximo arranque por sus testigos");
  }
}

void SessionRuntime::spawn_display_preparation(DisplayRequest request) {
  // Without a display service no task is recorded, so an announced stream starts at once instead
  // of waiting.
  if (!sv().displays) return;
  const std::uint64_t generation = ++display_generation_;
  auto restore = restore_task_;
  auto promise = std::make_shared<std::promise<std::expected<DisplayResult, std::string>>>();
  // Recorded before the job is posted: while it is set, on_rtsp holds back a client's announce.
  display_task_ = DisplayTask{generation, promise->get_future().share(), false};
  std::weak_ptr<SessionRuntime> weak = shared_from_this();
  asio::post(pool_, [weak, promise, request = std::move(request), restore, displays = sv().displays,
                     events = args_.events, exec = executor_, generation] {
    // The new set-up waits for a restore still undoing the previous one.
    if (restore.valid()) restore.wait();
    try {
      promise->set_value(displays->prepare_display(request, events));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
    // Posted after the promise has its value or exception, so the get() in on_display_prepared
    // does not block.
    asio::post(exec, [weak, generation] {
      if (auto self = weak.lock()) {
        self->on_display_prepared(generation);
        self->finish_pass();
      }
    });
  });
}

// Starts the pending restore without looking at its timer. With no pending restore or no display
// service, it only clears the record.
void SessionRuntime::spawn_restore_now() {
  if (!pending_restore_ || !sv().displays) {
    pending_restore_.reset();
    return;
  }
  auto plan = std::move(pending_restore_->plan);
  pending_restore_.reset();
  // Each restore waits for the one spawned before it: the handle the next preparation waits for then
  // stands for every restore still running, not just the last one.
  auto previous = std::move(restore_task_);
  auto promise = std::make_shared<std::promise<void>>();
  restore_task_ = promise->get_future().share();
  asio::post(pool_, [promise, previous, plan = std::move(plan), displays = sv().displays, events = args_.events] {
    if (previous.valid()) previous.wait();
    // An exception is swallowed because the promise below must be fulfilled in any case: later
    // display jobs and shutdown() wait for it.
    try {
      displays->restore_display(plan, events);
    } catch (...) {
    }
    promise->set_value();
  });
}

// Chooses between three ways: hold the display while the game stays open, give it back after 3 s,
// or, with nothing to undo, run the restore at once. Only the last leaves nothing pending, so the
// other two let the next launch reuse the display.
void SessionRuntime::schedule_restore(RestorePlan plan) {
  // A restore still pending (held for its game, or waiting for its 3 s) starts now.
  spawn_restore_now();
  const bool changes = sv().displays && sv().displays->restore_has_changes(plan.changes);
  const bool hold = plan.resume_window_end.has_value();
  pending_restore_ = PendingRestore{plan, plan.restore_at, plan.resume_window_end, false};
  if (changes && hold) {
    log("pantalla: el aparato se fue con el juego abierto; se queda como está mientras siga abierto (hasta 15 min), "
        "para no mover el juego entre pantallas en cada reconexión");
  } else if (changes) {
    log("pantalla: se devuelve en 3 s si no se lanza otra cosa");
  } else {
    spawn_restore_now();
  }
}

void SessionRuntime::on_command(HostCommand command) {
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, host_command::Launch>) {
          // Stored before the launch is handled, so that a failure inside on_launch can answer
          // with its reason. The answer is given once, which makes the success report below do
          // nothing after a failure.
          launch_started_ = std::move(c.started);
          on_launch(std::move(c.request));
          // Nothing failed while the launch was handled: the app started, or starts after its preparation.
          report_launch_start(std::nullopt);
        } else if constexpr (std::is_same_v<C, host_command::Cancel>) {
          if (session_) {
            // The app may still open after the session has ended; the flag lets on_app_prepared
            // close it then. Without a session, the quit goes straight to the app left open.
            cancel_during_prep_ = app_prep_.has_value();
            request_end(SessionEndReason::Quit);
          } else if (sv().apps) {
            sv().apps->close_app_at_session_end(SessionEndReason::Quit, launched_, now(), args_.events);
          }
        } else if constexpr (std::is_same_v<C, host_command::StreamTweak>) {
          // The phone's bit rate (kbit/s), frame rate and repair percentage, where the video thread takes
          // them at its next frame (it applies the stream's own limits to the first two).
          if (session_ && session_->video && session_->video_running()) {
            // Zero leaves a value as it is. The repair percentage is kept between 5 and 60, so 2
            // becomes 5 and 80 becomes 60.
            if (c.first) session_->video->requested_bitrate_kbps = c.first;
            if (c.second) session_->video->requested_fps = c.second;
            if (c.third) session_->video->fec_percent = std::clamp<std::uint32_t>(c.third, 5, 60);
          }
        } else if constexpr (std::is_same_v<C, host_command::EncoderTuningRequest>) {
          if (session_) {
            // The session keeps the merged total of all requests, while the video thread is handed
            // only the new change.
            session_->tuning_request = merge_tuning(session_->tuning_request.value_or(EncoderTuning{}), c.tuning);
            if (session_->video && session_->video_running()) {
              std::lock_guard lock(session_->video->settings_mutex);
              session_->video->tuning_update = c.tuning;
            }
          } else {
            next_tuning_ = merge_tuning(next_tuning_, c.tuning);
          }
        } else if constexpr (std::is_same_v<C, host_command::Rumble>) {
          if (!session_ || !session_->peer_connected() || c.slot > 3) return;
          auto& s = *session_;
          if (!s.slots.is_present(c.slot)) return;
          const std::pair<std::uint16_t, std::uint16_t> pair{c.low_frequency, c.high_frequency};
          // The same pair again is not sent, so a game that repeats its rumble value causes no
          // control traffic.
          if (s.slots.last_rumble[c.slot] == pair) return;
          s.slots.last_rumble[c.slot] = pair;
          send_control_message(s, *control_, build_rumble_message(c.slot, c.low_frequency, c.high_frequency), now());
        } else if constexpr (std::is_same_v<C, host_command::Led>) {
          if (!session_ || !session_->peer_connected()) return;
          if (set_slot_led(session_->slots, c.slot, c.red, c.green, c.blue)) {
            send_control_message(*session_, *control_, build_led_message(c.slot, c.red, c.green, c.blue), now());
          }
        }
      },
      command);
}

// A client's launch, in its steps: the session it replaces ends; the display the last session left is
// kept for this one or put back; the new session is set up with its input settings; its app is resumed,
// prepared or started; and the display is prepared for it. A direct start that fails ends the new
// session at once, before any display is touched.
void SessionRuntime::on_launch(LaunchRequest request) {
  end_replaced_session();
  // If the session replaced just above left a restore waiting, this can already pick it up, so a
  // relaunch from the same device need not switch the display back and forth.
  std::optional<DisplayResult> carried = keep_or_restore_display(request);
  std::unique_ptr<SessionState> s = new_session(request);
  set_session_input(*s, request);
  // When this is false the session has been moved into session_ with an end requested, so s is
  // empty and must not be used any more.
  if (request.app && sv().apps && !start_session_app(s, *request.app, request)) return;
  DisplayRequest display{request.display, launch_display_mode(request), request.display_mode, request.hdr_mode,
                         request.sops, carried, request.paired_id};
  spawn_display_preparation(std::move(display));
  session_ = std::move(s);
}

void SessionRuntime::end_replaced_session() {
  if (!session_) return;
  // Only the client slot is emptied here, because new_session fills both slots again in the same
  // pass.
  set_rtsp_client(*rtsp_ctx_->client_slot, std::nullopt);
  auto old = std::move(session_);
  await_display_preparation(*old);
  schedule_restore(end_now(std::move(old), SessionEndReason::Replaced));
}

// The display the previous session left, when this launch asks for the same one (it is kept as it is);
// else the restore of that display starts now.
std::optional<DisplayResult> SessionRuntime::keep_or_restore_display(const LaunchRequest& request) {
  if (!pending_restore_) return std::nullopt;
  const RestorePlan& p = pending_restore_->plan;
  // Every setting that shaped the display has to match: the same client with HDR switched on, for
  // instance, gets a restore and a fresh preparation.
  const bool same = p.client_label == client_label(request, host().client_name(request.paired_id)) &&
                    p.mode == launch_display_mode(request) && p.desktop_layout == request.display_mode &&
                    p.hdr_requested == request.hdr_mode && p.resolution_follows_stream == request.sops &&
                    p.display_choice == request.display;
  if (!same) {
    spawn_restore_now();
    return std::nullopt;
  }
  log("pantalla: se reutiliza para el siguiente juego (mismo aparato y mismo modo)");
  // Copied before the reset, since p refers into pending_restore_.
  std::optional<DisplayResult> carried = p.changes;
  pending_restore_.reset();
  return carried;
}

// The new session: its keys, pings and limits, the RTSP slots opened to the client that launched it,
// and the Launched event.
std::unique_ptr<SessionState> SessionRuntime::new_session(const LaunchRequest& request) {
  auto s = std::make_unique<SessionState>();
  const Instant t = now();
  s->launch = request;
  s->app = request.app;
  // Rights, profiles and usage are kept under the paired record's key.
  s->client_key = request.paired_id.empty() ? request.uniqueid : request.paired_id;
  s->label = client_label(request, host().client_name(s->client_key));
  s->expected_ip = request.client_ip;
  s->video_ping = random_ping_payload();
  s->audio_ping = random_ping_payload();
  // The lowest bit is forced to 1, so the connect data is never zero.
  s->connect_data = static_cast<std::uint32_t>(random_u64()) | 1u;
  // The expected client is set before any stream secret is handed out, so no other peer can SETUP.
  set_rtsp_client(*rtsp_ctx_->client_slot, request.client_ip);
  set_rtsp_streams(*rtsp_ctx_->streams_slot,
                   RtspStreams{s->video_ping, s->audio_ping, s->connect_data, video_->local_port().value_or(0),
                               audio_->local_port().value_or(0), control_->local_port().value_or(0)});
  args_.events.send(session_event::Launched{request.app_id, s->client_key});
  s->enet = EnetHost{std::nullopt, new_enet_peer(s->connect_data, t), {}, {}};
  s->host_audio_state = "playing";
  s->input.effective = input_flags(host().config().input);
  if (args_.pads && s->input.effective.gamepad) s->pads = args_.pads;
  s->input_relay = args_.input_relay;
  if (next_tuning_ != EncoderTuning{}) s->tuning_request = std::exchange(next_tuning_, EncoderTuning{});
  // The silence clock starts at the launch: a client that never sends a control datagram is timed
  // out after 600 s like one that went quiet.
  s->launched_at = s->last_control = s->last_report = t;
  // Limits first, because they publish the input scope and create the record of played time. The
  // refresh then computes the effective input from settings, profile and rights together, and has
  // the last word.
  apply_session_limits(*s, host(), args_.events, t);
  refresh_session_permissions(*s, host(), args_.events);
  return s;
}

// The input settings of the PC that the session applies, each one logged.
void SessionRuntime::set_session_input(SessionState& s, const LaunchRequest& request) {
  const auto& cfg = host().config();
  {
    std::vector<std::string> off;
    if (!s.input.effective.mouse) off.push_back("ratón");
    if (!s.input.effective.keyboard) off.push_back("teclado");
    if (!s.input.effective.gamepad) off.push_back("mando");
    if (!off.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < off.size(); ++i) joined += (i ? " y " : "") + off[i];
      log("entrada del móvil: " + joined + " desactivado(s) por ajuste del PC");
    }
  }
  if (request.key_flags) {
    log("teclado: el aparato manda el teclado físico por posición (L-KEY); el carácter lo pone la distribución de este PC");
  }
  if (cfg.right_alt_win) log("teclado: Alt derecho hace de tecla Windows (ajuste del PC)");
  {
    // A setting of 0 means that the Windows keyboard value is used, for the delay and the rate
    // separately.
    const KeyRepeatTiming windows = sv().input ? sv().input->read_key_repeat_timing() : KeyRepeatTiming{};
    KeyRepeatTiming timing;
    timing.delay = cfg.key_repeat_delay_ms ? std::chrono::milliseconds(cfg.key_repeat_delay_ms) : windows.delay;
    // Whole milliseconds are enough for the timer, but not for the log: 30 per second gives 33 ms,
    // which would read back as 30,3. The line below keeps the exact interval for the text.
    timing.interval = cfg.key_repeat_per_s ? std::chrono::milliseconds(1000 / cfg.key_repeat_per_s) : windows.interval;
    const double interval_s =
        cfg.key_repeat_per_s ? 1.0 / cfg.key_repeat_per_s : std::chrono::duration<double>(windows.interval).count();
    const int set = (cfg.key_repeat_delay_ms ? 1 : 0) + (cfg.key_repeat_per_s ? 1 : 0);
    const char* source = set == 2 ? "ajuste del PC" : set == 1 ? "ajuste del PC y teclado de Windows" : "como el teclado de Windows";
    log("teclado: la tecla mantenida se repite a los " + std::to_string(timing.delay.count()) + " ms, " +
        rate_text(1.0 / std::max(interval_s, 0.001)) + " veces por segundo (" + source + ")");
    s.input.repeat = timing;
  }
  if (!cfg.hires_scroll) log("rueda: se junta en muescas enteras para los juegos que no entienden la rueda fina (ajuste del PC)");
  if (!cfg.native_pen_touch) log("toque y lápiz: llegan como ratón (ajuste del PC); al aparato no se le ofrecen nativos");
  s.input.keys_by_position = request.key_flags;
  s.input.right_alt_as_windows = cfg.right_alt_win;
  s.input.hires_scroll = cfg.hires_scroll;
  s.input.native_pen_touch = cfg.native_pen_touch;
}

// The session's app: resumed when it still runs from the last session, left to its preparation when that
// still runs, else prepared or started. False when the start failed and the launch stops there.
bool SessionRuntime::start_session_app(std::unique_ptr<SessionState>& s, const AppEntry& app,
                                       const LaunchRequest& request) {
  // An app in preparation is neither resumed nor started a second time; the running job opens it
  // and the new session simply waits for it.
  const bool preparing_same = app_prep_ && app_prep_->app_id == app.id;
  if (launched_ && launched_->app.id == app.id && !launched_->close_deadline && !preparing_same &&
      sv().apps->is_app_running(*launched_)) {
    resume_running_app(*s, app);
    return true;
  }
  if (preparing_same) {
    log("reanudar: «" + app.title + "» aún se está preparando; se abre al terminar");
    return true;
  }
  if (prepared_ && prepared_->first != app.id) {
    sv().apps->spawn_undo_thread(prepared_->second.title, prepared_->second.prep, args_.events);
    prepared_.reset();
  }
  if (launched_ && launched_->app.id != app.id) {
    log("aviso: «" + launched_->app.title + "» seguía abierto al lanzar «" + app.title + "»; se deja como está");
    // Only the record is dropped. The other app stays open, but from here on it is no longer
    // watched or closed by this runtime.
    launched_.reset();
  }
  if (prepared_ && prepared_->first == app.id) {
    log("«" + app.title + "» sigue preparado: no se repiten sus órdenes");
    return start_app_now(s, app);
  }
  // Entries without a command to run are not counted. If none is left, the app starts right here
  // instead of going through the pool.
  const auto steps = std::count_if(app.prep.begin(), app.prep.end(), [](const PrepCmd& p) { return !p.do_.empty(); });
  if (steps == 0) return start_app_now(s, app);
  start_app_preparation(app, request);
  log("«" + app.title + "»: " + std::to_string(steps) + " orden(es) antes de abrir");
  return true;
}

// The app that still runs from the last session: a link target opens again, a program is brought back
// (its windows moved onto the stream's display).
void SessionRuntime::resume_running_app(SessionState& s, const AppEntry& app) {
  // A target with "://" in it is treated as a link, unless the app comes from a library.
  const bool url = !app.library_origin && (app.target.find("://") != std::string::npos);
  if (url) {
    // If the link fails to open, the earlier record is kept.
    if (auto reopened = sv().apps->launch_app(app)) launched_ = std::move(*reopened);
    log("reanudar: «" + app.title + "» se vuelve a abrir (" + app.target + ")");
  } else {
    // The windows cannot move yet, as the stream's display may still be in preparation;
    // on_display_prepared sees the flag and moves them.
    s.resume_move_windows = true;
    // Used for the log line only. For a library app the first process found in its folder is shown
    // instead of the launched one.
    std::uint32_t pid = launched_->process_id;
    if (app.library_origin && !app.library_origin->install_dir.empty()) {
      const auto pids = sv().apps->find_processes_in_folder(platform::path_to_utf8(app.library_origin->install_dir));
      if (!pids.empty()) pid = pids.front();
    }
    log("reanudar: se vuelve a «" + app.title + "», que seguía abierto (pid " + std::to_string(pid) + "); no se abre otro");
  }
}

// The app's preparation commands on the pool, one after the other; the app starts when they all pass,
// and on_app_prepared takes the result back on the session's executor.
void SessionRuntime::start_app_preparation(const AppEntry& app, const LaunchRequest& request) {
  // The job gets copies of the app and the services it needs, so it does not touch the runtime's
  // members from the pool thread.
  auto promise = std::make_shared<std::promise<AppPrepResult>>();
  app_prep_ = AppPrepTask{app.id, request, promise->get_future().share()};
  cancel_during_prep_ = false;
  std::optional<AppEntry> earlier;
  if (prepared_) earlier = prepared_->second;
  prepared_.reset();
  std::weak_ptr<SessionRuntime> weak = shared_from_this();
  asio::post(pool_, [weak, promise, app, earlier, apps = sv().apps, events = args_.events, exec = executor_] {
    // Starts out as a failure, so the result counts as started only if launch_app really succeeds.
    AppPrepResult r{app, std::unexpected(std::string())};
    try {
      if (earlier) apps->run_undo_commands(earlier->title, earlier->prep, events);
      bool ok = true;
      for (std::size_t i = 0; i < app.prep.size() && ok; ++i) {
        if (app.prep[i].do_.empty()) continue;
        const auto start = std::chrono::steady_clock::now();
        const CommandOutcome out = apps->run_command_with_timeout(app.prep[i].do_, 15);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        send_log(events, "antes de abrir «" + app.title + "»: «" + app.prep[i].do_ + "» → " + out.text() + " (" +
                             std::to_string(ms) + " ms)");
        if (out.kind != CommandOutcome::Kind::Exited || out.code != 0) {
          // Undoes just the entries before the failing one: if the entry at index 2 fails, those
          // at 0 and 1 are undone.
          apps->run_undo_commands(app.title, std::span(app.prep).first(i), events);
          r.started = std::unexpected("la orden antes de abrir «" + app.prep[i].do_ + "» falló: " + out.text());
          ok = false;
        }
      }
      if (ok) {
        auto launched = apps->launch_app(app);
        if (launched) {
          r.started = std::move(*launched);
        } else {
          // Every preparation command has passed by now, so all of them are undone when the app
          // itself does not open.
          apps->run_undo_commands(app.title, app.prep, events);
          r.started = std::unexpected(app_error_text(launched.error()));
        }
      }
      promise->set_value(std::move(r));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
    asio::post(exec, [weak, promise] {
      if (auto self = weak.lock()) {
        if (!self->app_prep_) return;
        auto task = std::move(*self->app_prep_);
        self->app_prep_.reset();
        try {
          // get() rethrows whatever the job caught, and the handler below turns it into a log
          // line.
          self->on_app_prepared(task.result.get(), task.launch);
        } catch (const std::exception& e) {
          send_log(self->args_.events, std::string("aviso: la preparación de la aplicación se interrumpió (") +
                                           e.what() + ")");
        }
        self->finish_pass();
      }
    });
  });
}

// The app started now, with no preparation. A start the system refuses ends the session at once.
bool SessionRuntime::start_app_now(std::unique_ptr<SessionState>& s, const AppEntry& app) {
  auto started = sv().apps->launch_app(app);
  if (!started) {
    // The waiting launch answer gets the reason here, before on_command reports a success.
    report_launch_start(app_error_text(started.error()));
    args_.events.send(session_event::Error{apps_error_key(started.error().kind),
                                           launch_failure_text(app.title, app_error_text(started.error()))});
    if (prepared_) {
      sv().apps->spawn_undo_thread(prepared_->second.title, prepared_->second.prep, args_.events);
      prepared_.reset();
    }
    // The failed session ends through the normal path, which also empties the RTSP slots.
    session_ = std::move(s);
    request_end(SessionEndReason::AppExited);
    return false;
  }
  args_.events.send(session_event::AppStarted{app.id, started->process_id});
  launched_ = std::move(*started);
  launched_->close_deadline.reset();
  return true;
}

// The sender is taken out and the slot cleared before the reply, so a second call in the same
// launch does nothing.
void SessionRuntime::report_launch_start(std::optional<std::string> failure) {
  if (!launch_started_) return;
  auto reply = std::move(*launch_started_);
  launch_started_.reset();
  (void)std::move(reply).send(LaunchStart{std::move(failure)});
}

void SessionRuntime::on_app_prepared(AppPrepResult r, const LaunchRequest& launch) {
  if (!r.started) {
    args_.events.send(session_event::Error{"host.apps.error.spawn", launch_failure_text(r.app.title, r.started.error())});
    // Ends the session only if it is for this same app; another session may have begun while the
    // commands ran.
    if (session_ && session_->app && session_->app->id == r.app.id) {
      request_end(SessionEndReason::AppExited);
    } else {
      const bool held = launched_.has_value();
      // Nothing else runs and nobody is connected, so the published running app is cleared. If an
      // app is still closing, the published state is moved on instead.
      if (!held && !session_) host().clear_running_app();
      if (held && launched_->close_deadline) host().advance_running_app_state();
    }
    return;
  }
  args_.events.send(session_event::AppStarted{r.app.id, r.started->process_id});
  // The app's own undo (its preparation's undo commands included) runs when the app ends; no prepared
  // record is kept for it, so the undo can never run twice.
  launched_ = std::move(*r.started);
  launched_->close_deadline.reset();
  // The quit came before the app existed, so the close that belongs to it is carried out now.
  if (cancel_during_prep_) {
    cancel_during_prep_ = false;
    sv().apps->close_app_at_session_end(SessionEndReason::Quit, launched_, now(), args_.events);
  } else if (!session_) {
    // The client left during the preparation but did not quit: the app is published with its
    // original request.
    host().set_running_app(launch);
  }
}

void SessionRuntime::on_display_prepared(std::uint64_t generation) {
  // A completion that comes late is ignored: if launch 2 has replaced launch 1, generation 1 no
  // longer matches the task and its result was already collected.
  if (!display_task_ || display_task_->generation != generation) return;
  auto task = std::move(*display_task_);
  display_task_.reset();
  if (!session_) return;
  SessionState& s = *session_;
  try {
    // An error value, unlike an exception, is passed over without a log line here; in both cases
    // display_result stays as it was and the stream still starts.
    auto result = task.result.get();
    if (result) s.display_result = std::move(*result);
  } catch (const std::exception& e) {
    log(std::string("aviso: la preparación de la pantalla se interrumpió (") + e.what() +
        "); se transmite la pantalla de siempre");
  }
  if (s.resume_move_windows && s.display_result && s.display_result->display && launched_ && s.app) {
    // Cleared before the attempt, so the windows are moved once per resume, whether or not the
    // move succeeds.
    s.resume_move_windows = false;
    const std::string& name = *s.display_result->display;
    const auto rect = sv().displays->current_display_placement(name);
    if (!rect) {
      log("reanudar: no se sabe dónde está " + name + " en el escritorio; las ventanas de «" + s.app->title +
          "» se quedan donde estén");
    } else {
      const auto [moved, already] = sv().apps->move_app_windows_to_display(*launched_, *rect);
      if (moved > 0) {
        log("reanudar: " + std::to_string(moved) + " ventana(s) de «" + s.app->title + "» llevadas a " + name +
            (already > 0 ? " (" + std::to_string(already) + " ya estaban)" : ""));
      } else if (already > 0) {
        log("reanudar: las " + std::to_string(already) + " ventana(s) de «" + s.app->title + "» ya estaban en " + name);
      } else {
        log("reanudar: «" + s.app->title + "» no tiene ventanas visibles que llevar a " + name +
            " (pantalla completa exclusiva o minimizado)");
      }
    }
  }
  // The client announced while the display was still being prepared; its stream starts now, after
  // the display result is stored, so that start_session can see it.
  if (s.held_announce) {
    auto params = std::move(*s.held_announce);
    s.held_announce.reset();
    start_media(std::move(params));
  }
}

void SessionRuntime::start_media(StreamParams params) {
  try {
    start_session(*session_, std::move(params), ctx_);
  } catch (const std::system_error&) {
    // The error went out as an event; the session ends through its normal path.
    request_end(SessionEndReason::PipelineFailed);
  }
}

// Turns what the RTSP connections report into changes of the session. An announce without a
// session is ignored.
void SessionRuntime::on_rtsp(RtspEvent event) {
  if (auto* a = std::get_if<rtsp_event::Announced>(&event)) {
    if (!session_) return;
    if (display_task_) {
      log("vídeo: el aparato ya ha anunciado; la tubería arranca en cuanto la pantalla esté lista");
      // If the client announces again before the display is ready, the later parameters replace
      // these.
      session_->held_announce = std::move(a->params);
      return;
    }
    start_media(std::move(a->params));
  } else if (std::holds_alternative<rtsp_event::ForeignPeer>(event)) {
    if (session_) session_->foreign++;
  } else if (auto* r = std::get_if<rtsp_event::EncryptionRefused>(&event)) {
    log(std::string("cifrado: rechazado (403) un aparato que llega desde fuera de casa sin cifrar vídeo y audio (vídeo ") +
        (r->video_encrypted ? "sí" : "no") + ", audio " + (r->audio_encrypted ? "sí" : "no") +
        "); este PC lo exige con «Cifrado obligatorio fuera de casa»");
  }
}

// Learns where to send a stream from the client's pings: it checks the sender, matches the ping,
// and stores the address when it is new. The address is needed because the client's media ports
// are known only from the datagrams it sends.
void SessionRuntime::on_media_datagram(int which, std::span<const std::uint8_t> data, const UdpEndpoint& from) {
  if (!session_) return;
  SessionState& s = *session_;
  if (s.expected_ip && !same_ip(*s.expected_ip, from.address())) {
    s.foreign++;
    return;
  }
  const std::string& payload = which == 0 ? s.video_ping : s.audio_ping;
  // Compares just the beginning, so a ping that carries more bytes after the payload also matches.
  const bool by_payload = data.size() >= payload.size() && std::equal(payload.begin(), payload.end(), data.begin());
  static constexpr std::uint8_t kPing[] = {'P', 'I', 'N', 'G'};
  std::optional<UdpEndpoint>& stored = which == 0 ? s.video_peer : s.audio_peer;
  // A bare "PING" proves only the sender's IP, which any host on the path can forge from any port: it
  // may name a stream's first destination for a client that does not send the payload it was handed,
  // but never moves a stream that already has one.
  const bool by_control_ip = !stored && data.size() == 4 && std::equal(data.begin(), data.end(), kPing) &&
                             s.enet.peer_address && same_ip(s.enet.peer_address->address(), from.address());
  if (!by_payload && !by_control_ip) return;
  // Repeated pings from the known address end here, before any lock is taken or event sent.
  if (stored && same_socket_address(*stored, from)) return;
  // A ping with the right payload from a new address moves the stream there, so it follows a
  // client whose port changes in mid-session.
  stored = from;
  if (which == 0) {
    if (s.video && s.video_running()) {
      std::lock_guard lock(s.video->address_mutex);
      if (!s.video->client_address || !same_socket_address(*s.video->client_address, from)) {
        s.video->client_address = from;
        // A receiver at a new address may have missed earlier frames and needs one that decodes on
        // its own.
        s.video->keyframe_wanted = true;
      }
    }
    args_.events.send(session_event::VideoPeer{from});
  } else {
    if (s.audio) {
      std::lock_guard lock(s.audio->address_mutex);
      s.audio->client_address = from;
    }
    args_.events.send(session_event::AudioPeer{from});
  }
  // Compares address and port: both streams arriving from one socket is reported as an error, once
  // per session.
  if (!s.shared_socket_reported && s.video_peer && s.audio_peer && same_socket_address(*s.video_peer, *s.audio_peer)) {
    s.shared_socket_reported = true;
    args_.events.send(session_event::Error{"host.error.sharedStreamSocket",
                                           "video and audio pinged from " + endpoint_text(*s.video_peer)});
  }
}

// Sends what the protocol code has queued. Without a peer address the datagrams are dropped, and
// the queue is emptied either way.
void SessionRuntime::flush_enet(SessionState& s) {
  for (auto& d : s.enet.outgoing) {
    if (s.enet.peer_address) (void)control_->send_to_any_family(*s.enet.peer_address, d);
  }
  s.enet.outgoing.clear();
}

// Feeds one datagram to the ENet state, sends its answers, then handles the events it produced and
// the requests left in the session.
void SessionRuntime::on_control_datagram(std::span<const std::uint8_t> data, const UdpEndpoint& from) {
  if (!session_) return;
  SessionState& s = *session_;
  if (s.expected_ip && !same_ip(*s.expected_ip, from.address())) {
    s.foreign++;
    return;
  }
  const Instant t = now();
  // Any datagram from the expected address counts as a sign of life, even one that cannot be used.
  // Pause, timeout and key repeat all measure silence from here.
  s.last_control = t;
  // Read before the datagram is handled, so the step from unconnected to connected can be noticed
  // at the end and published once.
  const bool was_connected = s.peer_connected();
  handle_datagram(s.enet, data, from, t);
  flush_enet(s);
  // The list is moved out first, so events added while these are handled do not disturb the loop.
  auto events = std::exchange(s.enet.events, {});
  for (auto& e : events) {
    if (std::holds_alternative<enet_event::Connected>(e)) {
      args_.events.send(session_event::ControlConnected{*s.enet.peer_address});
      notify_hdr_mode(s, *control_, args_.events, t);
    } else if (auto* r = std::get_if<enet_event::Received>(&e)) {
      s.packet_reliable = r->reliable;
      handle_control_packet(s, r->data, now());
    } else if (std::holds_alternative<enet_event::Disconnected>(e)) {
      request_end(SessionEndReason::ClientLeft);
    } else if (std::holds_alternative<enet_event::TimedOut>(e)) {
      request_end(SessionEndReason::ClientTimedOut);
    } else if (std::holds_alternative<enet_event::Refused>(e)) {
      s.enet.peer_address.reset();
    }
  }
  take_pc_command_request(s, ctx_);
  if (s.requested_display_id) {
    // Taken out at once, so a display that is unknown or virtual is not looked up again on each
    // datagram.
    const std::string id = std::exchange(s.requested_display_id, std::nullopt).value();
    const auto entries = sv().displays ? sv().displays->collect_display_entries() : std::vector<DisplayEntry>{};
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const DisplayEntry& d) { return d.id == id; });
    if (it == entries.end()) {
      log("monitor: el aparato pidió " + id + ", que no está entre los de este PC; se sigue con el de ahora");
    } else if (it->is_virtual) {
      log("monitor: el aparato pidió la pantalla virtual (" + it->name + "); esa se elige al lanzar, se sigue con la de ahora");
    } else {
      // Remembered even when video is not running yet, so the choice is still there when the
      // stream starts.
      s.requested_display = it->gdi_name;
      if (s.video && s.video_running()) {
        std::lock_guard lock(s.video->settings_mutex);
        s.video->switch_display = it->gdi_name;
        log("monitor: el aparato pide «" + it->name + "» (" + id + "); se cambia sin cortar la sesión");
      } else {
        log("monitor: el aparato pide «" + it->name + "» (" + id + "); la imagen arrancará con él");
      }
    }
  }
  if (s.peer_connected() && !was_connected) host().snapshot_client_connected(host().client_fingerprint(s.client_key), host().unix_now());
  if (s.message_flag) {
    s.message_flag = false;
    host().snapshot_message_seen();
  }
}

// Decides what to do once the restore's time has come. A game held open is looked at every 2 s
// until its 15 minutes are over, and an app that is closing every 500 ms. After such a wait one
// more pause of 3 s follows before the restore, which leaves time for a new launch. A restore that
// never had to wait starts directly.
void SessionRuntime::check_restore_timer() {
  if (!pending_restore_ || now() < pending_restore_->fire_at) return;
  PendingRestore& p = *pending_restore_;
  const bool running = launched_ && !launched_->close_deadline && sv().apps && sv().apps->is_app_running(*launched_);
  const bool closing = launched_ && launched_->close_deadline.has_value();
  if (running && p.hold_limit && now() < *p.hold_limit) {
    p.recheck = true;
    p.fire_at = now() + 2s;
  } else if (closing) {
    p.recheck = true;
    p.fire_at = now() + 500ms;
  } else if (p.recheck) {
    p.recheck = false;
    p.fire_at = now() + 3s;
  } else {
    spawn_restore_now();
  }
}

void SessionRuntime::check_key_repeat() {
  if (!session_ || !session_->input.repeat_deadline || !session_->input.held_key) return;
  SessionState& s = *session_;
  const Instant t = now();
  // After 1.5 s without control traffic the release of the key may have been lost, so the repeat
  // stops rather than typing on without end.
  if (t - s.last_control > 1500ms) {
    s.input.repeat_deadline.reset();
    return;
  }
  if (t < *s.input.repeat_deadline) return;
  // Counting from the deadline keeps the rate even. With a 33 ms interval and a deadline at 100, a
  // look at 105 sets 133; a look at 200 sets 233, so missed repeats are skipped and not sent in a
  // burst.
  Instant next = *s.input.repeat_deadline + s.input.repeat.interval;
  if (next < t) next = t + s.input.repeat.interval;
  s.input.repeat_deadline = next;
  if (s.input_relay) s.input_relay->send(*s.input.held_key);
}

// The 50 ms work. The restore timer is looked at first because it also matters without a session;
// the rest needs one.
void SessionRuntime::on_fast_tick() {
  check_restore_timer();
  if (!session_) return;
  SessionState& s = *session_;
  const Instant t = now();
  collect_pc_command(s, ctx_, t);
  notify_hdr_mode(s, *control_, args_.events, t);
  send_motion_requests(s, *control_, t);
  // Whole seconds, rounded down: the pause begins at a full 10 s of silence, and 9.9 s still
  // counts as 9.
  const auto silent_s = std::chrono::duration_cast<std::chrono::seconds>(t - s.last_control).count();
  if (s.video && s.video_running()) {
    const bool pause = silent_s >= 10;
    if (pause && !s.paused) {
      s.paused = true;
      s.video->pause = true;
      log("sesión en pausa: " + std::to_string(silent_s) + " s sin señal del cliente; se deja de capturar y enviar");
    } else if (!pause && s.paused) {
      s.paused = false;
      s.video->pause = false;
      // A separate flag from pause: it tells the video thread that it has just come back, not
      // merely that it may run.
      s.video->resume = true;
      log("sesión reanudada: vuelve la señal del cliente");
    }
  }
  // Even with video paused, a client silent for ten minutes loses its session.
  if (silent_s >= 600) request_end(SessionEndReason::ClientTimedOut);
  service_tick(s.enet, t);
  flush_enet(s);
  for (auto& e : std::exchange(s.enet.events, {})) {
    if (std::holds_alternative<enet_event::TimedOut>(e)) {
      request_end(SessionEndReason::ClientTimedOut);
      return;
    }
  }
  if (s.video && s.video_running()) {
    // The video thread stopped while the session still counts it as running, so the pipeline has
    // failed.
    if (s.video->stopped) {
      request_end(SessionEndReason::PipelineFailed);
      return;
    }
    if (!s.video_ready_reported && s.video->ready) {
      // Marks the event as sent: the thread's flag stays set, and each later tick would send it
      // again.
      s.video_ready_reported = true;
      args_.events.send(
          session_event::VideoReady{s.video->ready_values[0], s.video->ready_values[1], s.video->capture_method.load()});
    }
    if (!s.first_frame_reported && s.video->first_frame != 0) {
      s.first_frame_reported = true;
      args_.events.send(session_event::FirstFrame{s.video->first_frame_value,
                                                  s.media_start ? t - *s.media_start : std::chrono::nanoseconds(0)});
    }
  }
  // Only the app this session launched or resumed can end it by closing.
  if (launched_ && launched_->follows_session && s.app && launched_->app.id == s.app->id && sv().apps &&
      !sv().apps->is_app_running(*launched_)) {
    request_end(SessionEndReason::AppExited);
  }
}

// Runs with or without a session. An app still running is left alone until its close deadline
// passes and is then terminated; one that has gone is only logged. Both cases then share the
// clean-up below.
void SessionRuntime::supervise_app() {
  if (!launched_ || !sv().apps) return;
  const Instant t = now();
  if (sv().apps->is_app_running(*launched_)) {
    if (!launched_->close_deadline || t < *launched_->close_deadline) return;
    sv().apps->terminate_app(*launched_);
    log("«" + launched_->app.title + "» no se cerró en 10 s: se cierra a la fuerza");
  } else if (launched_->close_deadline) {
    log("«" + launched_->app.title + "» se cerró: el PC queda libre");
  } else {
    log("«" + launched_->app.title + "» se cerró en el PC");
  }
  // The record is cleared before the undo thread gets it, so the next tick cannot start the undo a
  // second time.
  auto app = std::move(*launched_);
  launched_.reset();
  sv().apps->spawn_app_undo_thread(std::move(app), args_.events);
  if (!session_) host().clear_running_app();
}

// Writes one log line about the control channel since the last one. It needs a session, which the
// slow tick has checked.
void SessionRuntime::control_line() {
  SessionState& s = *session_;
  const Instant t = now();
  // The floor of 1 ms keeps the rates below from dividing by zero.
  const double elapsed = std::max(std::chrono::duration<double>(t - s.last_report).count(), 0.001);
  s.last_report = t;
  EnetStats& st = s.enet.peer.stats;
  std::string rtt = st.rtt_samples ? "mín " + std::to_string(st.rtt_min_ms) + " · medio " +
                                         std::to_string(st.rtt_sum_ms / st.rtt_samples) + " · máx " +
                                         std::to_string(st.rtt_max_ms) + " ms (" + std::to_string(st.rtt_samples) + " muestras)"
                                   : "sin muestras";
  auto per_s = [&](double v) { return std::to_string(static_cast<long long>(std::round(static_cast<float>(v / elapsed)))); };
  std::string kinds;
  const char* names[] = {"mando", "puntero", "resto"};
  for (int k = 0; k < 3; ++k) {
    const auto rel = s.input_counts[k][0], unrel = s.input_counts[k][1];
    if (rel == 0 && unrel == 0) continue;
    kinds += std::string(" · ") + names[k] + " " + per_s(static_cast<double>(rel + unrel)) + "/s (" + std::to_string(rel) +
             " fiables, " + std::to_string(unrel) + " no)";
  }
  log("control: ida y vuelta " + rtt + " · " + per_s(st.datagrams_connected) + " datagramas/s (hasta " +
      std::to_string(st.most_commands_in_datagram) + " órdenes en uno) · fiables con hueco: " +
      std::to_string(st.delivered_after_hold) + " esperaron (máx " + std::to_string(st.longest_hold_ms) + " ms), " +
      std::to_string(st.sequences_given_up) + " huecos saltados sin llegar nunca" + kinds);
  // Reset so that the next line covers its own interval and not the whole session.
  st = EnetStats{};
  s.input_counts = {};
}

// Publishes the counters for the page and drains the figures for the client's report. It needs a
// session whose video is running.
void SessionRuntime::stats_and_report() {
  SessionState& s = *session_;
  VideoControl& v = *s.video;
  session_event::Stats stats;
  // The positions are fixed by the receiver of the event: 0 to 4 and 7 to 8 come from the video
  // thread's counters 0 to 6, 12 to 17 from its 7 to 12, and 18 to 21 from audio. A new counter
  // must not shift these.
  for (int i = 0; i < 5; ++i) stats.counters[i] = v.counters[i];
  stats.counters[5] = s.idr_requests;
  stats.counters[6] = s.ref_invalidations;
  stats.counters[7] = v.counters[5];
  stats.counters[8] = v.counters[6];
  stats.counters[9] = s.bad_packets;
  stats.counters[10] = s.replayed_packets;
  stats.counters[11] = s.foreign;
  for (int i = 0; i < 6; ++i) stats.counters[12 + i] = v.counters[7 + i];
  if (s.audio) {
    for (int i = 0; i < 4; ++i) stats.counters[18 + i] = s.audio->counters[i];
  }
  args_.events.send(stats);
  host().snapshot_host_audio(s.host_audio_state);
  {
    std::optional<PublishedTuning> tuning;
    std::optional<encode::BackendKind> encoder;
    std::string display;
    {
      // Values are copied under each lock in turn, and the host is called after both are released,
      // so the video thread is not kept waiting.
      std::lock_guard lock(v.settings_mutex);
      tuning = v.published_tuning;
      encoder = v.encoder_kind;
    }
    {
      std::lock_guard lock(v.captured_mutex);
      display = v.captured_display;
    }
    if (tuning) host().snapshot_video(*tuning, encoder, display);
  }
  StreamReportFigures f;
  // exchange reads and resets in one step, so a sample the video thread adds in between is not
  // lost. The minimum goes back to the largest value, so that the next sample replaces it.
  f.frame_time_min_us = v.frame_time_min_us.exchange(0xFFFFFFFF);
  f.frame_time_max_us = v.frame_time_max_us.exchange(0);
  f.frame_time_sum_us = v.frame_time_sum_us.exchange(0);
  f.frame_time_samples = v.frame_time_samples.exchange(0);
  f.late_frames = v.late_frames.exchange(0);
  f.stage_time_max_us = v.stage_time_max_us.exchange(0);
  f.stage_time_sum_us = v.stage_time_sum_us.exchange(0);
  f.stage_time_samples = v.stage_time_samples.exchange(0);
  f.bytes_produced = v.bytes_produced.exchange(0);
  f.bytes_on_wire = v.bytes_on_wire.exchange(0);
  f.sends = v.sends.exchange(0);
  f.longest_send_us = v.longest_send_us.exchange(0);
  f.encoder_bitrate_kbps = v.encoder_bitrate_kbps;
  f.fec_percent = v.fec_percent_in_force;
  // Read every second like the others, sent or not: a report after a quiet spell covers one second.
  f.extra_packets = v.extra_packets.exchange(0);
  f.loop_events = v.loop_events.exchange(0);
  if (s.telemetry && s.peer_connected() && s.enet.peer_address) {
    send_control_message(s, *control_, build_stream_report(f), now());
  }
}

// The once-a-second work. The app is supervised even without a session.
void SessionRuntime::on_slow_tick() {
  supervise_app();
  if (!session_) return;
  SessionState& s = *session_;
  const Instant t = now();
  notify_hdr_mode(s, *control_, args_.events, t);
  apply_session_limits(s, host(), args_.events, t);
  // Comes after apply_session_limits, which creates the record this step counts in. The end is
  // only requested, so the lines below can still use the session.
  if (auto end = parental_step(s, ctx_, launched_, t)) request_end(*end);
  refresh_session_permissions(s, host(), args_.events);
  // An average over the samples since the last control line. With none yet, the previous value is
  // kept instead of dividing by zero.
  if (s.video && s.enet.peer.stats.rtt_samples > 0) {
    s.video->control_rtt_ms = static_cast<std::uint32_t>(s.enet.peer.stats.rtt_sum_ms / s.enet.peer.stats.rtt_samples);
  }
  if (t - s.last_report >= 10s) control_line();
  if (s.video && s.video_running()) stats_and_report();
}

// Stops the loops, ends the session, puts the displays back and only then closes the sockets,
// because the goodbye to the client still needs the control socket.
void SessionRuntime::shutdown() {
  // Set before the timers are cancelled: a loop that wakes must find the flag, or it would go back
  // to sleep.
  stopping_ = true;
  if (key_repeat_timer_) key_repeat_timer_->cancel();
  wake_idle_ticks();
  boost::system::error_code ec;
  if (rtsp4_) rtsp4_->close(ec);
  if (rtsp6_) rtsp6_->close(ec);
  if (session_) {
    set_rtsp_streams(*rtsp_ctx_->streams_slot, std::nullopt);
    set_rtsp_client(*rtsp_ctx_->client_slot, std::nullopt);
    auto s = std::move(session_);
    await_display_preparation(*s);
    // This may leave the restore pending for its 3 s, but no tick will come to fire it, which is
    // why it is started by hand below.
    schedule_restore(end_now(std::move(s), SessionEndReason::Cancelled));
  }
  // The displays are back before the runtime returns.
  spawn_restore_now();
  if (restore_task_.valid()) restore_task_.wait();
  // Withdrawn before the sockets are closed, so that nobody picks up a closed one from the host.
  host().publish_stream_sockets(std::nullopt);
  for (auto* sock : {&video_, &control_, &audio_}) {
    if (*sock) {
      (*sock)->ipv4().close(ec);
      if ((*sock)->ipv6()) (*sock)->ipv6()->close(ec);
    }
  }
  rtsp_ctx_->events = Sender<RtspEvent>{};
  args_.events = SessionEventSender{};
}

// The local shared_ptr is needed before run() is called, since run() uses shared_from_this. It
// keeps the runtime alive until run() has returned, and detached loops that finish later hold
// their own reference.
asio::awaitable<std::expected<void, StreamError>> session_run(SessionRunArgs args) {
  auto executor = co_await asio::this_coro::executor;
  auto runtime = std::make_shared<SessionRuntime>(std::move(args), executor);
  co_return co_await runtime->run();
}

}  // namespace quorblend::host
