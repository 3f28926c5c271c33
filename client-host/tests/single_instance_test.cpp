#include <gtest/gtest.h>

#include "qbtest/free_ports.hpp"
#include "qbtest/temp_dir.hpp"
#include "qbtest/wait.hpp"

#include <array>
#include <fstream>
#include <atomic>
#include <memory>
#include <chrono>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client_host/single_instance.hpp"
#include "zq/bus/async.hpp"
#include "zq/core/log.hpp"
#include "zq/bus/slots.hpp"
#include "zq/ui/ui_server.hpp"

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

  // The key file the running copy keeps for local tools.
  qbtest::TempDir dir;
  InstanceCheckOptions check;
  check.token_file = dir.path() / "ui-token.txt";
  {
    std::ofstream(*check.token_file) << "0123456789abcdef0123456789abcdef\n";
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(check_single_instance(port, check), InstanceCheck::HandedOver);
  const std::string said = testing::internal::GetCapturedStderr();
  // One line, ending with the running copy's page address and its key.
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
  EXPECT_NE(said.find("esta copia termina; su página: http://127.0.0.1:" + std::to_string(port) +
                      "/#t=0123456789abcdef0123456789abcdef\n"),
            std::string::npos)
      << said;
  EXPECT_TRUE(qbtest::wait_until([&] { return shown.load() != 0; }));
  // A short look for a second show: there must be none.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(shown.load(), 1);

  zq::window_hook_slot().set(nullptr);
  server.cancel();
  guard.reset();
  io.stop();
  runner.join();
}

bool logged(std::string_view part) {
  for (const auto& line : zq::log_tail().lines()) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// Another program that holds the port and never answers is no copy to hand over to: this copy says so
// and ends with an error instead of leaving without a word.
TEST(SingleInstance, a_port_held_by_another_program_is_reported_after_the_retries) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});  // listens, never answers
  InstanceCheckOptions options;
  options.bind_attempts = 3;
  options.retry_delay = 50ms;
  options.answer_timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check_single_instance(silent.local_endpoint().port(), options), InstanceCheck::PortTaken);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(logged("está ocupado y nada responde en él como Quorblend"));
}

// A port that frees up while this copy retries (the previous copy just ended) is taken.
TEST(SingleInstance, a_port_that_frees_up_during_the_retries_starts_this_copy) {
  asio::io_context io;
  auto holder = std::make_unique<asio::ip::tcp::acceptor>(io, asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = holder->local_endpoint().port();
  std::thread release([&] {
    std::this_thread::sleep_for(150ms);
    holder.reset();
  });
  InstanceCheckOptions options;
  options.bind_attempts = 20;
  options.retry_delay = 50ms;
  options.answer_timeout = 50ms;
  EXPECT_EQ(check_single_instance(port, options), InstanceCheck::First);
  release.join();
}

#ifndef _WIN32
// Restarted right after a kill: the previous copy's connections are in TIME_WAIT on the port; they are
// no copy, and this one starts.
TEST(SingleInstance, connections_in_time_wait_do_not_count_as_a_copy) {
  asio::io_context io;
  std::uint16_t port = 0;
  {
    asio::ip::tcp::acceptor previous(io, {asio::ip::address_v4::loopback(), 0});
    port = previous.local_endpoint().port();
    asio::ip::tcp::socket client(io);
    client.connect(previous.local_endpoint());
    asio::ip::tcp::socket served(io);
    previous.accept(served);
    served.close();  // the server side closes first and keeps TIME_WAIT on the port
    std::array<char, 1> byte{};
    boost::system::error_code ec;
    client.read_some(asio::buffer(byte), ec);
  }
  InstanceCheckOptions options;
  options.bind_attempts = 1;
  options.answer_timeout = 200ms;
  EXPECT_EQ(check_single_instance(port, options), InstanceCheck::First);
}
#endif

}  // namespace
}  // namespace quorblend::shell
