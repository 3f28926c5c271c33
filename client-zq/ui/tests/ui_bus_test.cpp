/*
 * Exercises the UI event bus, its JSON bodies, and the wake, task and blocking-pool helpers the UI
 * runs on. The asynchronous tests start an IoThreads first, hand its executor or io_context to the
 * object under test, and block the test thread on a future while the coroutine runs elsewhere.
 * IoThreads is declared before the objects that use it, so it is destroyed after them. Bus tests
 * publish through the free functions, then look at both ends: what a subscriber receives and what
 * the slots keep. The snapshot tests need no runtime and compare whole JSON strings, so field
 * order counts too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "loopback_client.hpp"
#include "zq/bus/ui_bus.hpp"
#include "qbtest/wait.hpp"

namespace quorblend::zq {
namespace {

using namespace std::chrono_literals;

// Spawns the coroutine on io and blocks the calling thread until its future is ready, so something
// else must be running io. An exception thrown inside the coroutine comes out of f.get(). Passing
// the limit throws, which fails the test instead of hanging it, but does not cancel the coroutine.
template <class T>
T await_on(asio::io_context& io, asio::awaitable<T> a, std::chrono::milliseconds limit = 5s) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
  return f.get();
}

// Flattens the received variant into one string so a single EXPECT_EQ checks both the alternative
// and its content: six skipped events read "lagged:6". Whatever is neither an event nor a lag
// report reads "closed".
std::string describe(const UiBroadcast::Received& r) {
  if (auto* e = std::get_if<UiEvent>(&r)) return std::string(e->name) + ":" + e->data;
  if (auto* l = std::get_if<UiBroadcast::Lagged>(&r)) return "lagged:" + std::to_string(l->skipped);
  return "closed";
}

TEST(UiBroadcast, every_subscriber_gets_each_event_sent_after_it_subscribed) {
  qbtest::IoThreads ctx;
  UiBroadcast hub;
  EXPECT_FALSE(hub.send({"pad", "{\"n\":0}"}));  // nobody listens: dropped, not kept for later
  auto a = hub.subscribe(ctx.io().get_executor());
  EXPECT_TRUE(hub.send({"pad", "{\"n\":1}"}));
  // b joins between the two sends, so its first receive must already be the host event, while a
  // still has both queued in order.
  auto b = hub.subscribe(ctx.io().get_executor());
  EXPECT_TRUE(hub.send({"host", "{\"n\":2}"}));

  EXPECT_EQ(describe(await_on(ctx.io(), a.receive())), "pad:{\"n\":1}");
  EXPECT_EQ(describe(await_on(ctx.io(), a.receive())), "host:{\"n\":2}");
  EXPECT_EQ(describe(await_on(ctx.io(), b.receive())), "host:{\"n\":2}");
}

TEST(UiBroadcast, a_waiting_subscriber_wakes_on_a_send_from_another_thread) {
  qbtest::IoThreads ctx;
  UiBroadcast hub;
  auto sub = hub.subscribe(ctx.io().get_executor());
  auto pending = asio::co_spawn(ctx.io(), sub.receive(), asio::use_future);
  // Gives receive() time to suspend. If the send came first, the event would simply be waiting in
  // the queue and the wake-up would go untested.
  std::this_thread::sleep_for(20ms);
  std::thread([&] { hub.send({"status", "{}"}); }).join();
  ASSERT_EQ(pending.wait_for(qbtest::kHangGuard), std::future_status::ready);
  EXPECT_EQ(describe(pending.get()), "status:{}");
}

TEST(UiBroadcast, a_subscriber_more_than_64_behind_is_told_what_it_missed_and_goes_on) {
  qbtest::IoThreads ctx;
  UiBroadcast hub;
  auto sub = hub.subscribe(ctx.io().get_executor());
  // Nothing is read while 70 events go out. With room for 64, bodies 0 to 5 are lost, so the first
  // receive reports 70 - 64 = 6 skipped and the next one yields body 6, the oldest still held.
  for (int i = 0; i < 70; ++i) hub.send({"pad", std::to_string(i)});
  EXPECT_EQ(describe(await_on(ctx.io(), sub.receive())), "lagged:6");
  EXPECT_EQ(describe(await_on(ctx.io(), sub.receive())), "pad:6");
  // Drains bodies 7 to 69, so that body 70 arrives at a subscriber that has caught up and must
  // come through with no second lag report.
  for (int i = 7; i < 70; ++i) await_on(ctx.io(), sub.receive());
  hub.send({"pad", "70"});
  EXPECT_EQ(describe(await_on(ctx.io(), sub.receive())), "pad:70");
}

TEST(UiBroadcast, subscribers_see_the_hub_closed_when_it_goes) {
  qbtest::IoThreads ctx;
  // Held by pointer so the hub can be destroyed while a receive is still pending; the subscription
  // then outlives its hub.
  auto hub = std::make_unique<UiBroadcast>();
  auto sub = hub->subscribe(ctx.io().get_executor());
  auto pending = asio::co_spawn(ctx.io(), sub.receive(), asio::use_future);
  std::this_thread::sleep_for(20ms);
  hub.reset();
  ASSERT_EQ(pending.wait_for(qbtest::kHangGuard), std::future_status::ready);
  EXPECT_EQ(describe(pending.get()), "closed");
}

TEST(UiBroadcast, a_dropped_subscription_leaves_the_hub) {
  qbtest::IoThreads ctx;
  UiBroadcast hub;
  {
    auto sub = hub.subscribe(ctx.io().get_executor());
    EXPECT_EQ(hub.subscriber_count(), 1u);
  }
  EXPECT_EQ(hub.subscriber_count(), 0u);
  EXPECT_FALSE(hub.send({"pad", "{}"}));
}

TEST(UiBus, kept_bodies_are_stored_even_when_nobody_listens_and_pad_is_not) {
  qbtest::IoThreads ctx;
  UiBus bus(ctx.io().get_executor(), true);
  publish_info_event(bus, "{\"addr\":\"a\"}");
  publish_host_event(bus, "{\"on\":true}");
  publish_pad_event(bus, "{\"mode\":1}");
  // Two layers of optional: the outer one, opened by value(), says whether the slot could be read,
  // the inner one whether a body was ever stored.
  EXPECT_EQ(bus.last_info.copy().value(), std::optional<std::string>("{\"addr\":\"a\"}"));
  EXPECT_EQ(host_status_text(*bus.host), std::optional<std::string>("{\"on\":true}"));
}

TEST(UiBus, a_poisoned_slot_skips_the_store_but_the_event_still_goes_out) {
  qbtest::IoThreads ctx;
  UiBus bus(ctx.io().get_executor(), true);
  try {
    // The throw destroys the guard during stack unwinding, and that is what poisons the slot;
    // releasing the lock normally would not set up this case.
    auto g = bus.last_status.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto sub = bus.events.subscribe(ctx.io().get_executor());
  publish_status_event(bus, "{\"text\":\"x\"}");
  EXPECT_EQ(describe(await_on(ctx.io(), sub.receive())), "status:{\"text\":\"x\"}");
  // The outer optional is empty here: a poisoned slot reads as unavailable, which differs from a
  // readable slot with no body.
  EXPECT_FALSE(bus.last_status.copy().has_value());
}

TEST(WakeNotify, keeps_one_permit_and_several_signals_count_as_one) {
  qbtest::IoThreads ctx;
  WakeNotify wake(ctx.io().get_executor());
  wake.signal();
  wake.signal();
  wake.signal();
  await_on(ctx.io(), wake.wait());  // the stored permit ends this wait at once
  auto second = asio::co_spawn(ctx.io(), wake.wait(), asio::use_future);
  // Had the three signals been counted, two permits would remain and this wait would end at once.
  // Staying pending for 100 ms shows they merged into one.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  wake.signal();
  EXPECT_EQ(second.wait_for(qbtest::kHangGuard), std::future_status::ready);
}

TEST(TaskHandle, a_cancelled_task_ends_and_can_be_joined_with_a_limit) {
  qbtest::IoThreads ctx;
  // The timer runs for an hour, so only the cancellation can end the task within the test. The
  // lambda captures nothing, so the coroutine does not depend on the temporary closure, which is
  // gone after this statement.
  auto sleeper = TaskHandle::spawn(ctx.io().get_executor(), []() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::use_awaitable);
  }());
  // A join that runs out of time returns false and leaves the task running, so the same handle can
  // be cancelled and joined again below.
  EXPECT_FALSE(await_on(ctx.io(), sleeper.join_for(50ms)));
  sleeper.cancel();
  EXPECT_TRUE(await_on(ctx.io(), sleeper.join_for(5s)));
  EXPECT_TRUE(sleeper.finished());
  EXPECT_TRUE(sleeper.outcome() != nullptr);  // ended by the cancellation
}

TEST(TaskHandle, a_failing_task_reports_its_failure_once) {
  qbtest::IoThreads ctx;
  std::promise<std::string> failure;
  auto task = TaskHandle::spawn(
      ctx.io().get_executor(),
      []() -> asio::awaitable<void> {
        throw std::runtime_error("roto");
        // Never reached, but it makes the lambda a coroutine. Without it the throw would happen
        // while calling the lambda, before spawn received any task.
        co_return;
      }(),
      [&](std::exception_ptr e) {
        // An exception_ptr can't be inspected directly, so it is rethrown to read its text. The
        // promise accepts one value only; a second report would make set_value throw.
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          failure.set_value(ex.what());
        }
      });
  auto f = failure.get_future();
  ASSERT_EQ(f.wait_for(qbtest::kHangGuard), std::future_status::ready);
  EXPECT_EQ(f.get(), "roto");
  // A task that ended by failing still counts as ended, so the join returns true.
  EXPECT_TRUE(await_on(ctx.io(), task.join_for(5s)));
}

TEST(BlockingPool, runs_calls_off_the_runtime_and_grows_when_every_thread_is_busy) {
  qbtest::IoThreads ctx;
  std::atomic<int> started{0};
  // Each call waits for the other to start, so they can only both finish on two threads at once.
  std::promise<void> a_started;
  std::promise<void> b_started;
  auto a_seen = a_started.get_future();
  auto b_seen = b_started.get_future();
  BlockingPool pool([&] { started++; }, 4);
  const auto caller = std::this_thread::get_id();
  auto a = asio::co_spawn(ctx.io(), pool.run([&] {
    a_started.set_value();
    // The bounded wait lets a pool stuck at one thread fail the checks below instead of blocking
    // forever.
    b_seen.wait_for(qbtest::kHangGuard);
    return std::this_thread::get_id();
  }), asio::use_future);
  auto b = asio::co_spawn(ctx.io(), pool.run([&] {
    b_started.set_value();
    a_seen.wait_for(qbtest::kHangGuard);
    return 7;
  }), asio::use_future);
  ASSERT_EQ(a.wait_for(qbtest::kHangGuard), std::future_status::ready);
  ASSERT_EQ(b.wait_for(qbtest::kHangGuard), std::future_status::ready);
  EXPECT_NE(a.get(), caller);
  EXPECT_EQ(b.get(), 7);
  EXPECT_GE(pool.thread_count(), 2u);
  // The start hook runs once per pool thread, so its count must match the pool's own.
  EXPECT_EQ(started.load(), static_cast<int>(pool.thread_count()));
}

// A burst of calls that all block at once grows the pool to one thread each; once idle for the pool's
// idle limit the threads end down to the floor, and a call after that still runs.
TEST(BlockingPool, threads_grow_under_a_burst_and_fall_back_to_the_floor_when_idle) {
  qbtest::IoThreads ctx;
  std::atomic<int> started{0};
  BlockingPool pool([&] { started++; }, 16);
  pool.set_idle_limit(50ms);
  constexpr int kBurst = 8;
  std::promise<void> release;
  // Every call copies the shared_future, so one set_value releases all of them together.
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> running{0};
  std::vector<std::future<int>> calls;
  for (int i = 0; i < kBurst; ++i) {
    // i is captured by value because the loop moves on before the call runs; running must be
    // shared, hence the reference.
    calls.push_back(asio::co_spawn(ctx.io(), pool.run([&running, go, i] {
      running++;
      go.wait_for(qbtest::kHangGuard);
      return i;
    }), asio::use_future));
  }
  // No call returns before the release, so eight running at once means eight threads, none of them
  // reused.
  EXPECT_TRUE(qbtest::wait_until([&] { return running.load() >= kBurst; }));
  EXPECT_EQ(running.load(), kBurst);
  EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(kBurst));
  release.set_value();
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(calls[i].wait_for(qbtest::kHangGuard), std::future_status::ready);
    EXPECT_EQ(calls[i].get(), i);
  }
  EXPECT_TRUE(qbtest::wait_until([&] { return pool.thread_count() <= BlockingPool::kFloorThreads; }));
  EXPECT_EQ(pool.thread_count(), BlockingPool::kFloorThreads);
  // The floor stays however long the pool idles.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pool.thread_count(), BlockingPool::kFloorThreads);
  auto after = asio::co_spawn(ctx.io(), pool.run([] { return 5; }), asio::use_future);
  ASSERT_EQ(after.wait_for(qbtest::kHangGuard), std::future_status::ready);
  EXPECT_EQ(after.get(), 5);
  // Still eight: the last call ran on a thread kept by the floor, and no ninth was started.
  EXPECT_EQ(started.load(), kBurst);
}

TEST(BlockingPool, an_exception_in_the_call_reaches_the_awaiting_task) {
  qbtest::IoThreads ctx;
  BlockingPool pool;
  // The explicit int return type is needed because a body that only throws would deduce void.
  auto f = asio::co_spawn(ctx.io(), pool.run([]() -> int { throw std::runtime_error("bloqueo"); }), asio::use_future);
  ASSERT_EQ(f.wait_for(qbtest::kHangGuard), std::future_status::ready);
  EXPECT_THROW(f.get(), std::runtime_error);
}

}  // namespace
}  // namespace quorblend::zq

namespace quorblend::zq {
namespace {

TEST(HostSnapshot, a_stopped_view_writes_null_for_what_it_lacks) {
  EXPECT_EQ(host_snapshot_json(HostView{}),
            "{\"on\":false,\"address\":\"\",\"hostname\":\"\",\"clients\":0,\"pairing\":null,\"session\":null,"
            "\"error\":null}");
}

TEST(HostSnapshot, a_running_view_carries_its_session_pairing_and_error_quoted) {
  HostView view;
  view.on = true;
  view.address = "192.168.1.10:7577";
  // The quotes here and the newline in the pairing's device name must come out escaped, while
  // accented letters pass through unchanged.
  view.hostname = "Sala \"grande\"";
  view.clients = 2;
  view.pairing = HostView::Pairing{"id-1", "Móvil\n", "192.168.1.50", ""};
  view.error = HostView::Error{"host.error.bind", "puerto"};
  HostView::Session s;
  s.client = "c";
  s.phase = "streaming";
  s.codec = "HEVC";
  s.host_audio = "muted";
  s.capture = "gdi";
  s.since = 1700000000;
  s.first_frame_ms = 1500;
  s.width = 1920;
  s.height = 1080;
  s.fps = 60;
  s.bitrate_kbps = 20000;
  s.audio_channels = 2;
  s.control = true;
  // Distinct values reveal a counter written under the wrong name: "rfi":107 can only come from
  // ordinal 7, index 6.
  for (std::size_t i = 0; i < s.counters.size(); ++i) s.counters[i] = 100 + i + 1;  // ordinal n holds 100+n
  view.session = s;
  EXPECT_EQ(host_snapshot_json(view),
            "{\"on\":true,\"address\":\"192.168.1.10:7577\",\"hostname\":\"Sala \\\"grande\\\"\",\"clients\":2,"
            "\"pairing\":{\"id\":\"id-1\",\"device\":\"Móvil\\n\",\"from\":\"192.168.1.50\"},"
            "\"session\":{\"client\":\"c\",\"phase\":\"streaming\",\"width\":1920,\"height\":1080,\"fps\":60,"
            "\"codec\":\"HEVC\",\"bitrate_kbps\":20000,\"control\":true,\"since\":1700000000,\"host_audio\":\"muted\","
            "\"capture\":\"gdi\",\"audio_channels\":2,\"first_frame_ms\":1500,\"stats\":{\"frames\":101,\"bytes\":102,\"idr\":103,"
            "\"repeats\":104,\"rfi\":107,\"audio_frames\":119,\"audio_silence\":121}},"
            "\"error\":{\"key\":\"host.error.bind\",\"detail\":\"puerto\"}}");
  // A missing first-frame time is written as null; the key stays in the object.
  view.session->first_frame_ms.reset();
  EXPECT_NE(host_snapshot_json(view).find("\"first_frame_ms\":null"), std::string::npos);
}

TEST(UiBus, send_status_keeps_the_pairs_in_order_and_an_empty_list_as_braces) {
  qbtest::IoThreads ctx;
  UiBus bus(ctx.io().get_executor(), true);
  send_status(bus, "main.bst.connecting", {}, "Conectando", false);
  EXPECT_EQ(bus.last_status.copy().value(),
            std::optional<std::string>(
                "{\"text\":\"Conectando\",\"online\":false,\"key\":\"main.bst.connecting\",\"vars\":{}}"));
  // The repeated "b" and the unsorted keys show that the pairs are written as a list: a map would
  // merge or reorder them. The quotes inside the value of "a" must be escaped.
  send_status(bus, "k", {{"b", "2"}, {"a", "\"1\""}, {"b", "3"}}, "t", true);
  EXPECT_EQ(bus.last_status.copy().value(),
            std::optional<std::string>(
                "{\"text\":\"t\",\"online\":true,\"key\":\"k\",\"vars\":{\"b\":\"2\",\"a\":\"\\\"1\\\"\",\"b\":\"3\"}}"));
}

}  // namespace
}  // namespace quorblend::zq
