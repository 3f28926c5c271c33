#include <gtest/gtest.h>

#include "qbtest/free_ports.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client_host/single_instance.hpp"
#include "zq/async.hpp"
#include "zq/slots.hpp"
#include "zq/ui_server.hpp"

namespace quorblend::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using qbtest::free_port;

TEST(SingleInstance, a_free_port_means_first_copy_and_is_left_free) {
  const std::uint16_t port = free_port();
  EXPECT_EQ(check_single_instance(port), InstanceCheck::First);
  asio::io_context io;
  boost::system::error_code ec;
  asio::ip::tcp::acceptor again(io);
  again.open(asio::ip::tcp::v4(), ec);
  again.bind({asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(SingleInstance, a_running_copy_is_asked_once_through_activation_and_this_one_hands_over) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto bus = std::make_shared<zq::UiBus>(io.get_executor(), true);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  zq::UiServerOptions options;
  options.port = port;
  options.token = zq::new_ui_token();
  std::atomic<int> shown{0};
  zq::window_hook_slot().set(std::make_shared<const zq::WindowHookSlot::Hook>([&] { shown++; }));
  auto server = zq::TaskHandle::spawn(io.get_executor(), zq::serve_ui(bus, std::move(acceptor), std::move(options)));

  EXPECT_EQ(check_single_instance(port), InstanceCheck::HandedOver);
  for (int i = 0; i < 400 && shown.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(shown.load(), 1);

  zq::window_hook_slot().set(nullptr);
  server.cancel();
  guard.reset();
  io.stop();
  runner.join();
}

TEST(SingleInstance, a_port_held_by_another_program_also_hands_over_without_waiting_for_it) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});  // listens, never answers
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check_single_instance(silent.local_endpoint().port()), InstanceCheck::HandedOver);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace quorblend::shell
