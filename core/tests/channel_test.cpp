/*
 * Checks a channel from both ends: values arrive in order, sends fail once the receiver is gone,
 * and the receiver counts as closed only when no sender is left and the queue is empty. Senders
 * are copied and dropped by hand to reach each state. The asynchronous tests drive an io_context
 * in the test's own thread, and the one-shot pair is checked for delivery and closing in the same
 * way.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.hpp"

namespace quorblend::host {
namespace {

TEST(Channel, keeps_order_and_drops_sends_once_the_receiver_is_gone) {
  auto [sender, receiver] = make_channel<int>();
  const Sender<int> second = sender;
  EXPECT_TRUE(sender.send(1));
  EXPECT_TRUE(second.send(2));
  EXPECT_EQ(receiver.try_receive(), 1);
  EXPECT_EQ(receiver.try_receive(), 2);
  EXPECT_EQ(receiver.try_receive(), std::nullopt);
  EXPECT_FALSE(receiver.closed());
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(3));
  EXPECT_FALSE(second.receiver_alive());
}

TEST(Channel, closes_for_the_receiver_after_the_last_sender_and_the_queue) {
  auto [sender, receiver] = make_channel<std::string>();
  {
    auto copy = sender;
    copy.send("a");
  }
  EXPECT_FALSE(receiver.closed());
  // Overwriting the last live sender with an empty one drops it, which leaves only the queued
  // value keeping the receiver open.
  sender = Sender<std::string>();
  EXPECT_FALSE(receiver.closed());  // "a" is still queued
  EXPECT_EQ(receiver.try_receive(), "a");
  EXPECT_TRUE(receiver.closed());
  EXPECT_FALSE(Sender<std::string>().send("x"));
}

TEST(Channel, wakes_a_waiting_task_from_other_threads) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_channel<int>();
  std::vector<int> got;
  boost::system::error_code end;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          // as_tuple hands the error back as a value instead of throwing, so the closing of the
          // channel ends the loop.
          auto [ec, value] = co_await receiver.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
          if (ec) {
            end = ec;
            co_return;
          }
          got.push_back(*value);
        }
      },
      boost::asio::detached);
  std::thread producer([s = sender]() mutable {
    for (int i = 0; i < 100; ++i) s.send(i);
  });
  producer.join();
  // The join has already ended the thread's copy, so this drops the last sender. Without it the
  // receive after the 100th value would wait forever and run() would not return.
  sender = Sender<int>();
  io.run();  // the waiting receive keeps the loop alive until the channel closes
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(end, channel_closed_error());
}

TEST(Channel, a_cancelled_wait_completes_aborted_and_loses_nothing) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_channel<int>();
  boost::asio::cancellation_signal cancel;
  boost::system::error_code first;
  receiver.async_receive(boost::asio::bind_cancellation_slot(
      cancel.slot(),
      boost::asio::bind_executor(io, [&](boost::system::error_code ec, std::optional<int>) { first = ec; })));
  io.poll();  // the pending receive keeps the loop from running out of work
  EXPECT_FALSE(io.stopped());
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(first, boost::asio::error::operation_aborted);
  // Sent after the abort: the cancelled receive must no longer be waiting to take it, so
  // try_receive gets the 7.
  sender.send(7);
  EXPECT_EQ(receiver.try_receive(), 7);
}

TEST(OneShot, tells_the_sender_whether_anyone_got_the_value) {
  {
    auto [tx, rx] = make_one_shot<std::uint8_t>();
    EXPECT_TRUE(std::move(tx).send(0));
    EXPECT_EQ(rx.try_receive(), 0);
    EXPECT_TRUE(rx.closed());
  }
  {
    auto [tx, rx] = make_one_shot<std::uint8_t>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(std::move(tx).send(1));
  }
  {
    auto [tx, rx] = make_one_shot<std::uint8_t>();
    { auto dropped = std::move(tx); }
    // A dropped sender and an empty queue look the same here; closed() tells them apart.
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    EXPECT_TRUE(rx.closed());  // closed without a value
  }
}

}  // namespace
}  // namespace quorblend::host
