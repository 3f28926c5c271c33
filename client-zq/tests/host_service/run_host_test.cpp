/*
 * Runs the run_host loop against a fake starter and checks what the page would be shown, what the
 * log says and in which order things happen. A test changes flags on the shared UiBus and signals
 * its wake, or sends prompts and events through the channels of the latest fake start. The loop
 * reacts on the io threads, so tests poll for results instead of reading them at once. Log checks
 * are relative to a marker written just before the action, which keeps lines of earlier starts
 * out. Where something must not happen, the test sleeps briefly and then checks that the start
 * counter stayed put.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "../../ui/tests/loopback_client.hpp"
#include "../../ui/tests/loopback_ui_server.hpp"
#include "qbtest/wait.hpp"
#include "zq/core/config.hpp"
#include "qbtest/app_data_sandbox.hpp"
#include "stream_host/state/parental_session.hpp"
#include "stream_host/signalling/sim/mdns_registrar.hpp"
#include "zq/host_service/host_service.hpp"
#include "zq/core/log.hpp"

namespace quorblend::zq {
namespace {

using namespace std::chrono_literals;

using qbtest::wait_until;

// Writes a marker line; log_index then counts from it (the tail keeps only the last 60 lines, so
// positions move as lines come in).
int mark_log() {
  // The counter lives as long as the process, so each marker text is unique even when several
  // tests write to the same log tail.
  static int n = 0;
  log_message("prueba: marca " + std::to_string(++n));
  return n;
}

// Position, counted from the marker (or from the start of the tail), of the first log line after it
// that ends with `text`; -1 when none. Counted from the marker, positions read at different times stay
// comparable while new lines push old ones out of the tail.
int log_index(const std::string& text, int marker = 0) {
  // Works on one copy of the tail, so the marker and the text are looked up in the same set of
  // lines. Matching is by ending, which leaves room for a prefix on the line.
  const auto lines = log_tail().lines();
  int from = 0;
  if (marker > 0) {
    const std::string mark = "prueba: marca " + std::to_string(marker);
    // Stays -1 until the marker is found. Example: with the marker at index 10 and the text at
    // index 13, from becomes 11 and the result is 2. Comparing the whole marker text at the line's
    // end also keeps marker 1 from matching marker 11.
    from = -1;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
      if (lines[static_cast<std::size_t>(i)].ends_with(mark)) from = i + 1;
    }
    // A marker already pushed out of the tail gives the same -1 as a missing text, so callers
    // should mark shortly before the action they check.
    if (from < 0) return -1;
  }
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    if (lines[static_cast<std::size_t>(i)].ends_with(text)) return i - from;
  }
  return -1;
}

// Starts "hosts" made of the shared record, a session stand-in that reads the command channel and one
// accept-loop stand-in, each start announced on the simulated registrar.
class FakeHosts {
 public:
  explicit FakeHosts(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // The returned function keeps a bare pointer to this object, so the object must outlive the loop
  // that calls it. The fixture ensures that by ending the loop in TearDown.
  std::function<asio::awaitable<HostStartResult>()> starter() {
    return [this]() -> asio::awaitable<HostStartResult> { co_return start(); };
  }

  // Builds one host without suspending, or returns an error if a test has asked for one. The error
  // checks come before anything is created, so a failed start leaves no tasks, no announcement and
  // the previous last_shared_ in place.
  HostStartResult start() {
    // Counted before the failure checks, so failed attempts are included: three failed binds and
    // one success give 4.
    ++starts;
    // The exchange clears the flag as it reads it, so just one start fails and a later one would
    // succeed.
    if (fail_next.exchange(false)) return std::unexpected(HostStartError{"host.error.tls", "sin certificado"});
    // Counts down to zero: with 3, the first three starts fail and the fourth goes through.
    if (binds_failing > 0) {
      --binds_failing;
      return std::unexpected(HostStartError{"host.error.bind", "puerto TCP 7577: Address already in use"});
    }
    auto [pin_tx, pin_rx] = host::make_channel<host::PinRequest>();
    auto [cmd_tx, cmd_rx] = host::make_channel<host::HostCommand>();
    auto [ev_tx, ev_rx] = host::make_channel<host::HostEvent>();
    host::HostConfig config;
    config.hostname = "Sala";
    // Both files are placed in the sandbox directory, so the tests work on their own copies of
    // this state.
    config.paired_path = qbtest::app_data_sandbox->path() / "paired.json";
    config.apps_path = qbtest::app_data_sandbox->path() / "apps.json";
    auto shared = host::host_shared_new(host::HostIdentity{}, config, pin_tx, cmd_tx);
    *shared->host_events.lock() = ev_tx;
    auto running = std::make_shared<RunningHost>();
    running->shared = shared;
    running->commands = cmd_tx;
    {
      // This runs on an io thread while the test thread may be calling last_shared() or post(), so
      // both fields change together under the lock.
      std::lock_guard lock(mutex_);
      last_shared_ = shared;
      event_sender_ = ev_tx;
    }

    StartedHost started{};
    started.tasks.push_back(TaskHandle::spawn(executor_, accept_stand_in()));
    // The command receiver moves into the session task, which becomes its sole reader; the sending
    // side stays with the shared record and the RunningHost.
    started.session_task = TaskHandle::spawn(executor_, session_stand_in(std::move(cmd_rx)));
    host::MdnsRegistration request;
    request.name = "Sala";
    request.host = "SALA.local";
    request.port = 7577;
    // A failed announcement is passed over: the host still starts, just without a registration to
    // hold.
    if (auto reg = host::announce_mdns(std::move(request))) started.mdns = std::move(*reg);
    started.host = running;
    started.pairing_prompts = std::move(pin_rx);
    started.host_events = std::move(ev_rx);
    started.view.on = true;
    started.view.address = "192.168.1.10:7577";
    started.view.hostname = "Sala";
    started.view.clients = count_paired_clients(*shared);
    return started;
  }

  // Null until a start has succeeded, so tests call wait_running() first. After a restart it
  // returns the new host's record, while a pointer taken earlier still refers to the old one.
  std::shared_ptr<host::HostShared> last_shared() {
    std::lock_guard lock(mutex_);
    return last_shared_;
  }
  // Goes to the event channel of the latest successful start, so a test must have seen the host
  // running before it posts.
  void post(host::HostEvent event) {
    std::lock_guard lock(mutex_);
    event_sender_.send(std::move(event));
  }

  std::atomic<int> starts{0};
  std::atomic<bool> fail_next{false};
  std::atomic<int> binds_failing{0};
  // Read when a Stop arrives: the session still counts the Stop but goes on waiting, so it has to
  // be ended from outside.
  std::atomic<bool> session_ignores_stop{false};
  // Read once, when a session begins; clearing it later does not rescue a session that has already
  // taken the failing branch.
  std::atomic<bool> session_fails{false};
  std::atomic<int> stops_seen{0};
  std::atomic<int> accept_loops_ended{0};

 private:
  asio::awaitable<void> accept_stand_in() {
    // The destructor does the counting, so the loop is counted however it ends, including when
    // cancellation throws out of the wait below.
    struct Ended {
      std::atomic<int>* n;
      ~Ended() { ++*n; }
    } ended{&accept_loops_ended};
    // An hour is far longer than a test runs, so in practice this task ends by cancellation and
    // not by its timer.
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::use_awaitable);
  }

  // Takes the receiver by value so that it lives in the coroutine frame for as long as the session
  // does.
  asio::awaitable<void> session_stand_in(host::Receiver<host::HostCommand> commands) {
    if (session_fails) {
      // The short delay lets the host be seen running before its session fails, which is the
      // sequence the test needs.
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      co_await t.async_wait(asio::use_awaitable);
      throw SessionRuntimeEnded("host.error.bind", "Address already in use");
    }
    for (;;) {
      // With as_tuple a closed channel arrives as an error code instead of an exception, so losing
      // the senders ends the session quietly. Commands other than Stop are read and dropped.
      auto [ec, command] = co_await commands.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec || !command) co_return;
      if (std::holds_alternative<host::host_command::Stop>(*command)) {
        ++stops_seen;
        if (!session_ignores_stop) co_return;
      }
    }
  }

  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::shared_ptr<host::HostShared> last_shared_;
  host::Sender<host::HostEvent> event_sender_;
};

// Returns an empty string when the file cannot be opened, so a caller sees a missing file as empty
// content.
std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RunHostTest : public ::testing::Test {
 protected:
  // The simulated registrar is shared by the whole process; without the reset, announcements from
  // earlier tests would be included in the counts.
  void SetUp() override { host::sim::reset_mdns_registrar(); }

  void start(bool enabled) {
    make_bus(enabled);
    spawn_loop();
  }
  // Kept apart from spawn_loop() so a test can subscribe to the bus before the loop publishes its
  // first event.
  void make_bus(bool enabled) { bus_ = std::make_shared<UiBus>(ctx_.io().get_executor(), enabled); }
  void spawn_loop() {
    HostServiceOptions options;
    options.blocking = blocking_;
    options.start = hosts_.starter();
    // Both waits are short to keep the tests quick: a stubborn session is cut after 300 ms and a
    // taken port is tried again after 100 ms.
    options.session_stop_wait = 300ms;
    options.bind_retry_wait = 100ms;
    loop_ = TaskHandle::spawn(ctx_.io().get_executor(), run_host(bus_, std::move(options)));
  }
  // Cancelling only asks the loop to end. The wait is needed because the loop still uses hosts_
  // and bus_, which are destroyed after TearDown.
  void TearDown() override {
    loop_.cancel();
    wait_until([&] { return loop_.finished(); });
  }

  // Empty until the loop has published a first view, which tests use as the sign that it has
  // begun.
  std::string host_body() { return host_status_text(*bus_->host).value_or(""); }
  bool running() { return bus_->host->running_host.current() != nullptr; }
  // Running, and the loop has published the running view.
  bool wait_running() {
    // Both conditions are needed, since the handle and the published text are separate pieces of
    // state and one can be visible before the other.
    return wait_until([&] { return running() && host_body().find("\"on\":true") != std::string::npos; });
  }

  // Members are destroyed from the bottom up, so ctx_ goes last: hosts_, bus_ and loop_ were all
  // given its executor.
  qbtest::IoThreads ctx_{2};
  std::shared_ptr<BlockingPool> blocking_ = std::make_shared<BlockingPool>();
  FakeHosts hosts_{ctx_.io().get_executor()};
  std::shared_ptr<UiBus> bus_;
  TaskHandle loop_;
};

TEST_F(RunHostTest, a_disabled_host_shows_the_stopped_view_and_starts_when_enabled) {
  start(false);
  ASSERT_TRUE(wait_until([&] { return !host_body().empty(); }));
  EXPECT_EQ(host_body(), host_snapshot_json(stopped_host_view()));
  // Gives a wrongly started host time to show up in the counter before the check for zero.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(hosts_.starts.load(), 0);

  // The flag is set before the signal so that the loop, once woken, finds the new value.
  bus_->host->enabled = true;
  bus_->host->wake.signal();
  ASSERT_TRUE(wait_running());
  EXPECT_EQ(hosts_.starts.load(), 1);
  EXPECT_NE(host_body().find("\"on\":true,\"address\":\"192.168.1.10:7577\",\"hostname\":\"Sala\""), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return log_index("host de streaming: escuchando en 192.168.1.10:7577") >= 0; }));
}

// The page's settings reach the running host through the UI server: a host_ setting restarts it, the
// switch stops and starts it, and the language relabels its own entries without a restart.
TEST_F(RunHostTest, settings_from_the_page_restart_stop_and_relabel_the_running_host) {
  // Starts from no saved settings, so values stored by an earlier test cannot affect this one.
  std::filesystem::remove(*user_config_path());
  start(true);
  ASSERT_TRUE(wait_running());
  const std::string token = "0123456789abcdef0123456789abcdef";
  auto served = qbtest::serve_ui_on_loopback(ctx_.io(), bus_, token, blocking_);
  // Sends one blocking request with the token and returns the response body. The key and value go
  // into the URL unescaped, so they must be plain URL text.
  const auto set = [&](const std::string& kv) {
    return qbtest::body_of(qbtest::http_exchange(
        served.port, qbtest::get_request(served.port, "/config/set?" + kv + "&token=" + token)));
  };

  int before = mark_log();
  EXPECT_NE(set("key=host_max_mbps&value=80").find("\"ok\":true"), std::string::npos);
  // Both parts are needed: the counter rises at the beginning of a start, before the listening
  // line is logged.
  ASSERT_TRUE(wait_until([&] {
    return hosts_.starts.load() == 2 && log_index("host de streaming: escuchando en 192.168.1.10:7577", before) >= 0;
  }));
  EXPECT_LT(log_index("host de streaming: parado", before),
            log_index("host de streaming: escuchando en 192.168.1.10:7577", before));
  EXPECT_EQ(load_user_config().host_max_mbps, 80u);

  before = mark_log();
  EXPECT_NE(set("key=host_enabled&value=0").find("\"ok\":true"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return !running() && log_index("host de streaming: parado", before) >= 0; }));
  EXPECT_FALSE(load_user_config().host_enabled);
  EXPECT_NE(set("key=host_enabled&value=1").find("\"ok\":true"), std::string::npos);
  ASSERT_TRUE(wait_running());
  // One initial start, one restart for the bitrate and one for switching the host back on.
  EXPECT_EQ(hosts_.starts.load(), 3);

  EXPECT_NE(set("key=language&value=es").find("\"ok\":true"), std::string::npos);
  // Read straight after the response with no polling, so the new title has to be in place by the
  // time the request is answered.
  EXPECT_EQ(hosts_.last_shared()->app_catalog.lock()->desktop.title, "Escritorio");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(hosts_.starts.load(), 3) << "a language change does not restart the host";
  served.task.cancel();
}

TEST_F(RunHostTest, a_settings_change_stops_everything_in_order_and_starts_again) {
  start(true);
  ASSERT_TRUE(wait_running());
  ASSERT_EQ(host::sim::mdns_announced().size(), 1u);
  // A pairing prompt waits for the owner when the settings change.
  auto [reply_tx, reply_rx] = host::make_one_shot<host::PinAnswer>();
  hosts_.last_shared()->pin_requests.send(host::PinRequest{"id-1", "Tableta", std::move(reply_tx), "192.168.1.50", std::nullopt});
  ASSERT_TRUE(wait_until([&] { return host_body().find("\"pairing\":{\"id\":\"id-1\"") != std::string::npos; }));

  const int before = mark_log();
  bus_->host->restart_requested = true;
  bus_->host->wake.signal();
  ASSERT_TRUE(wait_until([&] {
    return hosts_.starts.load() == 2 && running() &&
           log_index("host de streaming: escuchando en 192.168.1.10:7577", before) >= 0;
  }));

  const int withdrawn = log_index("mDNS: anuncio retirado", before);
  const int stopped = log_index("host de streaming: parado", before);
  const int listening = log_index("host de streaming: escuchando en 192.168.1.10:7577", before);
  // Together with the two comparisons below this proves that all three lines exist: a missing line
  // is -1 and could not be greater than an index of at least 0.
  ASSERT_GE(withdrawn, 0);
  EXPECT_LT(withdrawn, stopped);
  EXPECT_LT(stopped, listening);
  EXPECT_TRUE(reply_rx.closed()) << "the waiting prompt is answered with no answer";
  EXPECT_EQ(hosts_.stops_seen.load(), 1);
  EXPECT_EQ(hosts_.accept_loops_ended.load(), 1);
  // One withdrawal and one announcement remain after two starts, so the first host's announcement
  // was taken down and not left beside the new one.
  EXPECT_EQ(host::sim::mdns_withdrawn().size(), 1u);
  EXPECT_EQ(host::sim::mdns_announced().size(), 1u);  // the new start's announcement
  EXPECT_EQ(log_index("la sesión anterior no terminó a tiempo", before), -1);
}

TEST_F(RunHostTest, the_stop_saves_the_play_time_counted_since_the_last_save) {
  start(true);
  ASSERT_TRUE(wait_running());
  auto shared = hosts_.last_shared();
  // Removes any earlier file, so the checks below can tell whether this test's time was written.
  std::filesystem::remove(shared->parental.path);
  host::LocalNow today;
  today.year = 2026;
  today.month = 3;
  today.day = 5;
  // A save just happened, so the session's own save is not due yet.
  shared->parental.last_usage_save = std::numeric_limits<std::uint64_t>::max() / 2;
  host::add_parental_usage(shared->parental, "kid", "Juego", today, 42);
  // At time 100, far below the last save set above, nothing is due. The missing file proves that
  // the time is still only in memory, so the stop has to write it.
  host::save_usage_if_due(shared->parental, 100);
  EXPECT_FALSE(std::filesystem::exists(shared->parental.path));

  const int before = mark_log();
  bus_->host->enabled = false;
  bus_->host->wake.signal();
  ASSERT_TRUE(wait_until([&] { return log_index("host de streaming: parado", before) >= 0; }));
  // The file is read once the stopped line is logged, which requires the save to be finished by
  // then.
  const auto saved = host::read_parental_file(read_text_file(shared->parental.path));
  ASSERT_TRUE(saved);
  // The date key is padded with zeros: year 2026, month 3 and day 5 become 2026-03-05.
  EXPECT_EQ(saved->usage.at("2026-03-05").at("kid").at("Juego"), 42u);
}

TEST_F(RunHostTest, a_session_that_ignores_the_stop_is_cut_after_the_wait) {
  hosts_.session_ignores_stop = true;
  start(true);
  ASSERT_TRUE(wait_running());
  const int before = mark_log();
  bus_->host->enabled = false;
  bus_->host->wake.signal();
  ASSERT_TRUE(wait_until([&] { return log_index("host de streaming: parado", before) >= 0; }));
  const int cut = log_index("host de streaming: la sesión anterior no terminó a tiempo; se corta para liberar sus puertos",
                            before);
  // Checked on its own because -1, meaning no such line, would also pass the comparison that
  // follows.
  ASSERT_GE(cut, 0);
  EXPECT_LT(cut, log_index("host de streaming: parado", before));
  EXPECT_FALSE(running());
  EXPECT_EQ(hosts_.starts.load(), 1);
}

TEST_F(RunHostTest, a_failed_start_shows_its_error_once_then_the_stopped_view_and_stays_off) {
  hosts_.fail_next = true;
  make_bus(true);
  // Subscribed before the loop runs, because the failed view is followed at once by the stopped
  // one and both must be caught.
  auto events = bus_->events.subscribe(ctx_.io().get_executor());
  spawn_loop();
  std::vector<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    // Each receive becomes a future with a bounded wait, so a missing event fails the test instead
    // of hanging it.
    auto f = asio::co_spawn(ctx_.io(), events.receive(), asio::use_future);
    ASSERT_EQ(f.wait_for(qbtest::kHangGuard), std::future_status::ready);
    auto received = f.get();
    ASSERT_TRUE(std::holds_alternative<UiEvent>(received));
    seen.push_back(std::get<UiEvent>(received).data);
  }
  HostView failed = stopped_host_view();
  failed.error = HostView::Error{"host.error.tls", "sin certificado"};
  // Order matters: the error is published first and the plain stopped view second, so the current
  // state ends up without the error.
  EXPECT_EQ(seen[0], host_snapshot_json(failed));
  EXPECT_EQ(seen[1], host_snapshot_json(stopped_host_view()));
  EXPECT_GE(log_index("host de streaming: no arranca: host.error.tls: sin certificado"), 0);
  // Unlike a taken port, this failure switches the host off, which is why no further start
  // follows.
  EXPECT_FALSE(bus_->host->enabled.load());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(hosts_.starts.load(), 1);
  EXPECT_FALSE(running());
}

// A port another program holds may free at any time: the host stays on, the page keeps the error with
// the port, and the start is tried again after the wait until it binds.
TEST_F(RunHostTest, a_taken_port_keeps_its_error_on_the_page_and_is_tried_again_until_it_binds) {
  hosts_.binds_failing = 3;
  make_bus(true);
  auto events = bus_->events.subscribe(ctx_.io().get_executor());
  spawn_loop();
  HostView failed = stopped_host_view();
  failed.error = HostView::Error{"host.error.bind", "puerto TCP 7577: Address already in use"};
  // All three events must carry the error view. A stopped view without the error between attempts
  // would fail the comparison.
  for (int i = 0; i < 3; ++i) {
    auto f = asio::co_spawn(ctx_.io(), events.receive(), asio::use_future);
    ASSERT_EQ(f.wait_for(qbtest::kHangGuard), std::future_status::ready);
    auto received = f.get();
    ASSERT_TRUE(std::holds_alternative<UiEvent>(received));
    EXPECT_EQ(std::get<UiEvent>(received).data, host_snapshot_json(failed)) << "attempt " << i;
  }
  ASSERT_TRUE(wait_running());
  // Three failed binds plus the one that succeeded.
  EXPECT_EQ(hosts_.starts.load(), 4);
  EXPECT_TRUE(bus_->host->enabled.load());
  EXPECT_NE(host_body().find("\"error\":null"), std::string::npos) << host_body();
}

TEST_F(RunHostTest, a_second_prompt_answers_the_first_with_none_and_an_answered_prompt_leaves_the_view) {
  start(true);
  ASSERT_TRUE(wait_running());
  auto shared = hosts_.last_shared();
  auto [first_tx, first_rx] = host::make_one_shot<host::PinAnswer>();
  auto [second_tx, second_rx] = host::make_one_shot<host::PinAnswer>();
  shared->pin_requests.send(host::PinRequest{"id-1", "Tableta", std::move(first_tx), "192.168.1.50", std::nullopt});
  ASSERT_TRUE(wait_until([&] { return host_body().find("\"id\":\"id-1\"") != std::string::npos; }));
  shared->pin_requests.send(host::PinRequest{"id-2", "Móvil", std::move(second_tx), "192.168.1.51", std::nullopt});
  ASSERT_TRUE(wait_until([&] { return host_body().find("\"id\":\"id-2\",\"device\":\"Móvil\"") != std::string::npos; }));
  // Checked after the second prompt is in the view: by then the first reply's sender is gone, so
  // that client is no longer left waiting.
  EXPECT_TRUE(first_rx.closed());
  EXPECT_FALSE(second_rx.closed());

  // The owner answers through the handle (as the page's PIN call does), then the wake-up refreshes.
  auto handle = bus_->host->running_host.current();
  ASSERT_TRUE(handle);
  // Takes the prompt and leaves nothing in its place under one lock, so the same prompt cannot be
  // taken twice. The lock is released at the end of the statement.
  std::optional<host::PinRequest> taken = std::exchange(*handle->pending_prompt.lock(), std::nullopt);
  ASSERT_TRUE(taken && taken->reply);
  // True means the receiver was still waiting for the answer; sending uses up the reply.
  EXPECT_TRUE(std::move(*taken->reply).send("1234"));
  // The prompt was removed behind the loop's back, so the published view still shows it until this
  // signal.
  bus_->host->wake.signal();
  ASSERT_TRUE(wait_until([&] { return host_body().find("\"pairing\":null") != std::string::npos; }));
  EXPECT_EQ(hosts_.starts.load(), 1);
}

TEST_F(RunHostTest, a_restart_asked_for_while_off_does_not_restart_the_next_running_host) {
  start(false);
  ASSERT_TRUE(wait_until([&] { return !host_body().empty(); }));
  bus_->host->restart_requested = true;  // a host_ setting changed while the host was off
  bus_->host->wake.signal();
  // Lets the loop handle the wake-up while the host is still off; otherwise the request and the
  // switch-on could be seen together.
  std::this_thread::sleep_for(30ms);
  bus_->host->enabled = true;
  bus_->host->wake.signal();
  ASSERT_TRUE(wait_running());
  // A harmless wake-up (a PIN answer, an app saved) only refreshes the view.
  bus_->host->wake.signal();
  // Long enough for a leftover restart request to show as a second start.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(hosts_.starts.load(), 1);
  EXPECT_TRUE(running());
}

TEST_F(RunHostTest, host_events_are_logged_without_control_characters) {
  start(true);
  ASSERT_TRUE(wait_running());
  // The newline and the escape byte are dropped with nothing in their place, so the split word
  // joins up as Tableta. The printable rest of the colour code, [31m, stays, as do the quotes.
  hosts_.post(host::host_event::Note{"aparato \"Tab\nleta\x1b[31m\" saluda"});
  ASSERT_TRUE(wait_until([&] { return log_index("host de streaming: aparato \"Tableta[31m\" saluda") >= 0; }));
}

// The pairing request that asked gave up (its client went away or its wait ran out): the host's next
// event withdraws the prompt from the page.
TEST_F(RunHostTest, a_prompt_whose_request_stopped_waiting_is_withdrawn) {
  start(true);
  ASSERT_TRUE(wait_running());
  auto shared = hosts_.last_shared();
  auto [reply_tx, reply_rx] = host::make_one_shot<host::PinAnswer>();
  shared->pin_requests.send(host::PinRequest{"id-1", "Tableta", std::move(reply_tx), "192.168.1.50", std::nullopt});
  ASSERT_TRUE(wait_until([&] { return host_body().find("\"pairing\":{\"id\":\"id-1\"") != std::string::npos; }));
  {
    // Moving the receiver into this block destroys it at the closing brace, which is how a client
    // that has gone away looks to the reply's sender.
    auto gone = std::move(reply_rx);
  }
  hosts_.post(host::host_event::Note{"emparejamiento: «Tableta» dejó de esperar el PIN; se retira la petición"});
  ASSERT_TRUE(wait_until([&] { return host_body().find("\"pairing\":null") != std::string::npos; }));
  auto handle = bus_->host->running_host.current();
  ASSERT_TRUE(handle);
  // The prompt must also be gone from the handle itself and not just from the published text.
  EXPECT_FALSE(pairing_prompt_pending(*handle));
}

// How a pairing ended reaches the page with the host's state, numbered so the page tells a new ending
// from the one it has already shown.
TEST_F(RunHostTest, a_pairing_ending_is_in_the_host_state_for_the_page) {
  start(true);
  ASSERT_TRUE(wait_running());
  hosts_.post(host::host_event::PairingEnded{"Tableta", "192.168.1.50", host::host_event::PairingOutcome::WrongPin, false});
  ASSERT_TRUE(wait_until([&] {
    return host_body().find(
               "\"pairing_end\":{\"seq\":1,\"name\":\"Tableta\",\"from\":\"192.168.1.50\",\"outcome\":\"wrong_pin\","
               "\"phone\":false}") != std::string::npos;
  })) << host_body();
  // A second ending replaces the first in the view and raises seq from 1 to 2, so even two
  // identical endings could be told apart.
  hosts_.post(host::host_event::PairingEnded{"Pixel", "192.168.1.51", host::host_event::PairingOutcome::Paired, true});
  ASSERT_TRUE(wait_until([&] {
    return host_body().find("\"pairing_end\":{\"seq\":2,\"name\":\"Pixel\",\"from\":\"192.168.1.51\",\"outcome\":\"paired\","
                            "\"phone\":true}") != std::string::npos;
  })) << host_body();
}

// The session runtime can end on its own (its RTSP port stayed taken): the host still answers, but the
// page must not show it as streaming-ready with no error.
// A session runtime that could not bind its stream ports leaves a host that cannot serve: it stops (and
// with it the announcement), the page keeps the error, and the host starts again after the wait.
TEST_F(RunHostTest, a_session_runtime_that_ended_shows_as_an_error) {
  hosts_.session_fails = true;
  start(true);
  ASSERT_TRUE(wait_running());
  // With the flag still set, each new session fails too, so the error comes back after every retry
  // and polling has more than one chance to see it.
  ASSERT_TRUE(wait_until([&] {
    return host_body().find("\"error\":{\"key\":\"host.error.bind\",\"detail\":\"Address already in use\"}") !=
           std::string::npos;
  })) << host_body();
  EXPECT_TRUE(wait_until([&] { return !host::sim::mdns_withdrawn().empty(); })) << "no longer announced";
  // At least 2 and not exactly 2, because starts go on repeating while sessions keep failing.
  ASSERT_TRUE(wait_until([&] { return hosts_.starts.load() >= 2; }));
  EXPECT_TRUE(bus_->host->enabled.load());
  // A session that has already read the flag may still fail once more; the wait below leaves time
  // for the following start to recover.
  hosts_.session_fails = false;
  EXPECT_TRUE(wait_until([&] { return running() && host_body().find("\"error\":null") != std::string::npos; }))
      << host_body();
}

}  // namespace
}  // namespace quorblend::zq
