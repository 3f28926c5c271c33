// A GameStream client's controllers through a real session: the scripted client (raw RTSP, Debian's
// libenet on the control port) sends its controller packets over the sealed control stream, the
// session runtime hands them to the streaming pads thread, and the pads show on the simulated pad
// bus; what the bus's games ask for (rumble, light) comes back to the client as control messages.
#include <gtest/gtest.h>

#include <thread>

#include "qbtest/app_data_sandbox.hpp"
#include "qbtest/wait.hpp"
#include "core/wire.hpp"
#include "stream_host_sim/sim_pc.hpp"
#include "stream_pads/sim/sim_pad_bus.hpp"
#include "support/gamestream_session_driver.hpp"
#include "zq/core/config.hpp"
#include "zq/pads/stream_pads.hpp"
#include "stream_pads_test_support.hpp"

namespace quorblend::zq {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using pads::sim::SimPadBus;
namespace wire = host::wire;

// The controller packets as the client writes them (little-endian fields).
Bytes arrival(std::uint8_t slot, std::uint8_t type, std::uint16_t capabilities) {
  return {slot, type, static_cast<std::uint8_t>(capabilities), static_cast<std::uint8_t>(capabilities >> 8), 0, 0, 0, 0};
}

struct PadInput {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0, right_trigger = 0;
  std::int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
};

Bytes multi_controller(std::uint8_t slot, std::uint16_t active_mask, const PadInput& in) {
  Bytes p(24, 0);
  const auto put16 = [&](std::size_t at, std::uint16_t v) {
    p[at] = static_cast<std::uint8_t>(v);
    p[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  put16(0, 0x1A);
  put16(2, slot);
  put16(4, active_mask);
  put16(6, 0x14);
  put16(8, in.buttons);
  p[10] = in.left_trigger;
  p[11] = in.right_trigger;
  put16(12, static_cast<std::uint16_t>(in.left_x));
  put16(14, static_cast<std::uint16_t>(in.left_y));
  put16(16, static_cast<std::uint16_t>(in.right_x));
  put16(18, static_cast<std::uint16_t>(in.right_y));
  // Bytes 22-23 carry the extra buttons (paddles, touchpad, misc): none pressed here.
  return p;
}

constexpr std::uint32_t kMultiController = 0x0C;
constexpr std::uint32_t kControllerArrival = 0x55000004;

class StreamPadsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    padtest::use_bus_and_pads_own_kind(bus);
    if (HasFatalFailure()) return;
    pc.cfg.media_encryption = true;
    pc.cfg.stream_gamepad = true;
    host::AppEntry desktop;
    desktop.id = 1;
    desktop.title = "Escritorio";
    desktop.session_follows_app = false;
    pc.apps_by_id[1] = desktop;
    pc.permissions["client-1"] = host::Permissions{};
    pc.names["client-1"] = "Tablet";
  }
  void TearDown() override {
    // The session's end withdraws its pads, then the pads thread drains and returns.
    driver.reset();
    if (pads_thread.joinable()) pads_thread.join();
    pads::set_pad_bus_driver(nullptr);
  }

  // The runtime and the pads thread joined by the pad channel, then a session to streaming.
  void run_to_streaming() {
    auto [tx, rx] = host::make_channel<host::PadEvent>();
    driver->pads = tx;
    ASSERT_TRUE(driver->start());
    StreamPadsContext context{std::move(rx), driver->commands, {}, stamp, {}};
    pads_thread = std::thread([c = std::move(context)]() mutable { run_stream_pads(std::move(c)); });
    driver->launch(host::test::client_launch(pc.apps_by_id[1], 1280, 720, 60));
    driver->service(300ms);
    host::test::StreamAsk ask;
    ask.width = 1280;
    ask.height = 720;
    ASSERT_TRUE(driver->negotiate(ask));
    driver->ping_audio();
    ASSERT_TRUE(driver->connect_control());
  }

  // Keeps the client's side serviced until the bus state holds.
  bool serve_until(const std::function<bool(const SimPadBus&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + qbtest::kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(*bus)) return true;
      driver->service(5ms);
    }
    return done(*bus);
  }

  // The first host message of the kind that `match` accepts, waited for while the client is served.
  std::optional<Bytes> host_message(std::uint16_t type, const std::function<bool(const Bytes&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + qbtest::kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& m : driver->host_messages) {
        if (m.size() >= 4 && wire::le16(m, 0) == type && match(m)) return m;
      }
      driver->service(5ms);
    }
    return std::nullopt;
  }

  platform::ManualSteadyClock clock{std::chrono::seconds(1000)};
  host::sim::SimPc pc{clock};
  std::shared_ptr<SimPadBus> bus = std::make_shared<SimPadBus>();
  std::shared_ptr<std::atomic<std::uint64_t>> stamp = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Destroyed before the pads thread is joined: its runtime holds a sender of the pad channel.
  std::optional<host::test::SessionDriver> driver{std::in_place, pc.services()};
  std::thread pads_thread;
};

TEST_F(StreamPadsSessionTest, client_controllers_become_bus_pads_and_the_games_answers_reach_the_client) {
  run_to_streaming();
  // Pad 0: an Xbox controller; pad 1: a PlayStation one with a light bar (and motion, touch, battery).
  driver->send_input_packet(kControllerArrival, arrival(0, 1, 0x0001));
  driver->send_input_packet(kControllerArrival, arrival(1, 2, 0x00F8));
  ASSERT_TRUE(serve_until([](const SimPadBus& b) { return b.plugged_pads().size() == 2; }));
  const auto plugged = bus->plugged_pads();
  EXPECT_EQ(plugged[0].type, pads::kTargetXbox360);
  EXPECT_EQ(plugged[1].type, pads::kTargetDualShock4);

  // A and Start held, the left trigger half way, the left stick right and up, the right stick down.
  PadInput held;
  held.buttons = 0x1000 | 0x0010;
  held.left_trigger = 128;
  held.left_x = 20000;
  held.left_y = 12000;
  held.right_y = -32768;
  driver->send_input_packet(kMultiController, multi_controller(0, 0x03, held), false);
  // The Xbox 360 report as the bus's XUSB report lays it out: buttons, triggers, four sticks.
  const auto x360_report = [](const SimPadBus& b) -> std::optional<Bytes> {
    const auto p = b.plugged_pads();
    if (p.empty() || p[0].reports.empty()) return std::nullopt;
    return p[0].reports.back();
  };
  const Bytes want = {0x10, 0x10, 128, 0, 0x20, 0x4E, 0xE0, 0x2E, 0, 0, 0x00, 0x80};
  ASSERT_TRUE(serve_until([&](const SimPadBus& b) { return x360_report(b) == want; }))
      << "last report: " << testing::PrintToString(x360_report(*bus));

  // Cross held on the PlayStation pad: the DualShock 4 report shows it.
  PadInput cross;
  cross.buttons = 0x1000;
  driver->send_input_packet(kMultiController, multi_controller(1, 0x03, cross), false);
  ASSERT_TRUE(serve_until([](const SimPadBus& b) {
    const auto p = b.plugged_pads();
    return p.size() == 2 && !p[1].reports.empty() && (p[1].reports.back()[4] & 0x20) != 0;
  }));
  EXPECT_GT(stamp->load(), 0u);

  // A game rumbles both pads and lights the PlayStation pad's bar.
  ASSERT_TRUE(serve_until([](const SimPadBus& b) { return b.pending_waits() >= 2; }));
  ASSERT_TRUE(bus->send_x360_rumble(plugged[0].serial, 255, 0));
  ASSERT_TRUE(bus->send_ds4_rumble(plugged[1].serial, 0, 128));
  ASSERT_TRUE(bus->send_ds4_light(plugged[1].serial, 9, 8, 7));
  // Rumble: type, length, four reserved bytes, then the controller and the two motors.
  const auto rumble_of = [&](std::uint16_t slot) {
    return host_message(0x010B, [slot](const Bytes& m) { return m.size() >= 14 && wire::le16(m, 8) == slot; });
  };
  const auto rumble0 = rumble_of(0);
  ASSERT_TRUE(rumble0.has_value());
  EXPECT_EQ(wire::le16(*rumble0, 10), 65535);
  EXPECT_EQ(wire::le16(*rumble0, 12), 0);
  const auto rumble1 = rumble_of(1);
  ASSERT_TRUE(rumble1.has_value());
  EXPECT_EQ(wire::le16(*rumble1, 10), 0);
  EXPECT_EQ(wire::le16(*rumble1, 12), 128 * 257);
  // Light: type, length, the controller and the colour.
  const auto light = host_message(0x5502, [](const Bytes&) { return true; });
  ASSERT_TRUE(light.has_value());
  EXPECT_EQ(*light, (Bytes{0x02, 0x55, 0x05, 0x00, 0x01, 0x00, 9, 8, 7}));

  // Pad 0 leaves (the client's mask drops it): withdrawn from the bus, pad 1 stays.
  driver->send_input_packet(kMultiController, multi_controller(1, 0x02, cross), false);
  ASSERT_TRUE(serve_until([](const SimPadBus& b) { return b.plugged_pads().size() == 1; }));
  EXPECT_EQ(bus->plugged_pads()[0].serial, plugged[1].serial);
  // The session's end withdraws the other.
  driver->stop();
  ASSERT_TRUE(bus->wait_until([](const SimPadBus& b) { return b.plugged_pads().empty(); }, qbtest::kHangGuard));
}

}  // namespace
}  // namespace quorblend::zq
