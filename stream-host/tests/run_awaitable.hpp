#pragma once
// Runs one coroutine on a test's io_context until it finishes, with an overall bound so a hung socket
// fails the test instead of the run.

#include <chrono>
#include <optional>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace qbtest {

template <class T>
T run_awaitable(boost::asio::io_context& io, boost::asio::awaitable<T> a,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); }, boost::asio::detached);
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!out) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("coroutine did not finish in time");
    io.run_for(std::chrono::milliseconds(5));
  }
  return std::move(*out);
}

}  // namespace qbtest
