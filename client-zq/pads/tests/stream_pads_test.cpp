#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "platform/log.hpp"
#include "platform/clock.hpp"
#include "qbtest/app_data_sandbox.hpp"
#include "qbtest/wait.hpp"
#include "stream_pads/sim/sim_pad_bus.hpp"
#include "zq/core/config.hpp"
#include "zq/pads/phone_pad.hpp"
#include "zq/pads/stream_pads.hpp"
#include "zq/bus/phone_outbox.hpp"
#include "zq/bus/ui_bus.hpp"
#include "stream_pads_test_support.hpp"
#include "zq/bus/slots.hpp"

namespace quorblend::zq {
namespace {

using namespace std::chrono_literals;
using pads::sim::SimPadBus;
namespace pe = host::pad_event;

bool logged(std::string_view part) {
  for (const auto& line : platform::log_tail().lines()) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

std::size_t logged_count(std::string_view part);

// The thread logs after it acts on the bus; a test that saw the bus change waits for the line too
// (more of them than `before`).
bool wait_logged(std::string_view part, std::size_t before = 0) {
  return qbtest::wait_until([&] { return logged_count(part) > before; });
}

std::size_t logged_count(std::string_view part) {
  std::size_t n = 0;
  for (const auto& line : platform::log_tail().lines()) n += line.find(part) != std::string::npos;
  return n;
}

class StreamPadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    padtest::use_bus_and_pads_own_kind(bus);
    if (HasFatalFailure()) return;
    auto [tx, rx] = host::make_channel<host::PadEvent>();
    events = tx;
    auto [ctx, crx] = host::make_channel<host::HostCommand>();
    commands = std::move(crx);
    StreamPadsContext context{std::move(rx), ctx, ui, stamp, {}};
    thread = std::thread([c = std::move(context)]() mutable { run_stream_pads(std::move(c)); });
  }
  void TearDown() override {
    finish();
    pads::set_pad_bus_driver(nullptr);
    set_streaming_client_addr(std::nullopt);
    phone_address_slot().set("");
  }
  void finish() {
    if (!thread.joinable()) return;
    events = host::Sender<host::PadEvent>();
    thread.join();
  }
  void send(host::PadEvent e) { ASSERT_TRUE(events.send(e)); }
  // Every event sent so far handled: a pad the thread plugs or feeds shows on the bus.
  bool wait_bus(const std::function<bool(const SimPadBus&)>& done) { return bus->wait_until(done, qbtest::kHangGuard); }
  std::optional<host::HostCommand> next_command() {
    std::optional<host::HostCommand> c;
    qbtest::wait_until([&] {
      c = commands.try_receive();
      return c.has_value();
    });
    return c;
  }

  std::shared_ptr<SimPadBus> bus = std::make_shared<SimPadBus>();
  boost::asio::io_context io;
  std::shared_ptr<UiBus> ui = std::make_shared<UiBus>(io.get_executor(), true);
  std::shared_ptr<std::atomic<std::uint64_t>> stamp = std::make_shared<std::atomic<std::uint64_t>>(0);
  host::Sender<host::PadEvent> events;
  host::Receiver<host::HostCommand> commands;
  std::thread thread;
};

TEST_F(StreamPadsTest, PlayStationPadPluggedFedRumbledAndWithdrawn) {
  const std::size_t third_removed_before = logged_count("mando del streaming 3: retirado");
  const std::size_t first_removed_before = logged_count("mando del streaming 1: retirado");
  send(pe::Arrival{0, 2, 0xF8});
  ASSERT_TRUE(wait_bus([](const SimPadBus& b) { return b.plugged_pads().size() == 1; }));
  const auto pad = bus->plugged_pads()[0];
  EXPECT_EQ(pad.type, pads::kTargetDualShock4);
  EXPECT_EQ(streaming_pad_count().load(), 1u);
  ASSERT_TRUE(wait_bus([](const SimPadBus& b) { return b.pending_waits() == 1; }));
  EXPECT_TRUE(wait_logged("mando del streaming 1: presentado como DualShock 4 (el aparato dice PlayStation, capacidades 0xf8); "
                     "la vibración del juego vuelve al aparato; con giroscopio/acelerómetro, panel táctil, batería, luz del aparato"));

  host::PadState st;
  st.buttons = 0x1000 | 0x100000;  // A and the touchpad click
  st.right_trigger = 1;
  send(pe::State{0, st});
  ASSERT_TRUE(wait_bus([](const SimPadBus& b) { return b.plugged_pads()[0].reports.size() >= 2; }));
  const auto report = bus->plugged_pads()[0].reports.back();
  EXPECT_EQ(report[4] & 0x20, 0x20);  // cross
  EXPECT_EQ(report[5] & 0x08, 0x08);  // R2
  EXPECT_EQ(report[6], 0x02);         // touchpad click
  EXPECT_GT(stamp->load(), 0u);

  ASSERT_TRUE(bus->send_ds4_rumble(pad.serial, 255, 1));
  auto rumble = next_command();
  ASSERT_TRUE(rumble);
  const auto* r = std::get_if<host::host_command::Rumble>(&*rumble);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->slot, 0);
  EXPECT_EQ(r->low_frequency, 65535);
  EXPECT_EQ(r->high_frequency, 257);
  ASSERT_TRUE(bus->send_ds4_light(pad.serial, 9, 8, 7));
  auto light = next_command();
  ASSERT_TRUE(light);
  const auto* l = std::get_if<host::host_command::Led>(&*light);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ((std::array<int, 4>{l->slot, l->red, l->green, l->blue}), (std::array<int, 4>{0, 9, 8, 7}));

  send(pe::Battery{0, 2, 55});
  ASSERT_TRUE(wait_bus([](const SimPadBus& b) { return b.plugged_pads()[0].reports.back()[29] == 0x05; }));
  const std::size_t before = bus->plugged_pads()[0].reports.size();
  send(pe::Battery{0, 2, 57});  // the same byte: nothing is sent
  send(pe::Removal{2});          // a pad never presented: nothing at all
  send(pe::Removal{0});
  ASSERT_TRUE(wait_bus([](const SimPadBus& b) { return b.plugged_pads().empty(); }));
  const auto gone = bus->pads()[0];
  EXPECT_EQ(gone.reports.size(), before + 2);  // the neutral state, then the neutral report at withdrawal
  // The count falls and the line is logged right after the withdrawal the bus saw.
  EXPECT_TRUE(wait_logged("mando del streaming 1: retirado", first_removed_before));
  EXPECT_EQ(streaming_pad_count().load(), 0u);
  EXPECT_EQ(logged_count("mando del streaming 3: retirado"), third_removed_before);
}

TEST_F(StreamPadsTest, KindChosenFromTypeAndCapabilities) {
  send(pe::Arrival{0, 1, 0x08});  // an Xbox pad with a touchpad stays an Xbox 360
  send(pe::Arrival{1, 3, 0x20});  // a Nintendo pad with a gyroscope
  send(pe::Arrival{2, 0, 0x00});  // undeclared, no extras, host_pad_kind 0
  send(pe::Arrival{3, 4, 0x00});  // a Steam pad without extras
  ASSERT_TRUE(wait_bus([](const SimPadBus& b) { return b.plugged_pads().size() == 4; }));
  std::vector<std::uint32_t> types;
  for (const auto& p : bus->plugged_pads()) types.push_back(p.type);
  EXPECT_EQ(types, (std::vector<std::uint32_t>{0, 2, 0, 0}));
  EXPECT_TRUE(wait_logged("mando del streaming 2: presentado como DualShock 4 (el aparato dice Nintendo, capacidades 0x20); la "
                     "vibración del juego vuelve al aparato; con giroscopio/acelerómetro del aparato; Atrás pulsa también el "
                     "panel del DualShock 4 (el mando no tiene panel)"));
  send(pe::Removal{2});
  ASSERT_TRUE(wait_bus([](const SimPadBus& b) { return b.plugged_pads().size() == 3; }));
  UserConfig user;
  user.host_pad_kind = 1;
  ASSERT_TRUE(write_user_config(user));
  send(pe::Arrival{2, 0, 0x00});
  ASSERT_TRUE(wait_bus([](const SimPadBus& b) { return b.plugged_pads().size() == 4; }));
  EXPECT_EQ(bus->plugged_pads().back().type, pads::kTargetDualShock4);
  finish();
  // The thread's end withdraws every pad and lets the phone's pads back.
  EXPECT_TRUE(bus->plugged_pads().empty());
  EXPECT_EQ(streaming_pad_count().load(), 0u);
}

TEST_F(StreamPadsTest, XboxPadMapsExtraButtonsAndLogsTheirFirstUseOnce) {
  const std::string line =
      "mando del streaming 2: llega por primera vez el clic del panel táctil (TOUCHPAD) → Atrás (View) del Xbox 360, que "
      "no tiene panel y «varios» (MISC, el Compartir de un mando de Xbox) → Guía del Xbox 360, que no tiene Compartir";
  const std::size_t before = logged_count(line);
  send(pe::Arrival{1, 1, 0});
  host::PadState st;
  st.buttons = 0x0800 | 0x100000 | 0x200000;
  send(pe::State{1, st});
  send(pe::State{1, st});
  ASSERT_TRUE(wait_bus([](const SimPadBus& b) { return !b.plugged_pads().empty() && b.plugged_pads()[0].reports.size() == 2; }));
  const auto report = bus->plugged_pads()[0].reports.back();
  // Bit 0x0800 dropped, MISC as Guide, TOUCHPAD as Back.
  EXPECT_EQ(report[0] | (report[1] << 8), 0x0400 | 0x0020);
  finish();
  EXPECT_EQ(logged_count(line), before + 1);
}

TEST_F(StreamPadsTest, PadZeroAtRestWhileItDrivesTheMouse) {
  send(pe::Arrival{0, 1, 0});
  send(pe::Arrival{1, 1, 0});
  ASSERT_TRUE(wait_bus([](const SimPadBus& b) { return b.plugged_pads().size() == 2; }));
  host::PadState misc;
  misc.buttons = 0x200000;  // Share of an Xbox pad: the mode's switch
  send(pe::State{0, misc});
  // Held long enough for the mouse thread's clock (8 ms) to see it, even on a loaded machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  host::PadState a;
  a.buttons = 0x1000;
  // Once the mouse thread has switched the mode on, pad 0's game pad only sees the neutral state.
  EXPECT_TRUE(qbtest::wait_until([&] {
    send(pe::State{0, a});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return bus->plugged_pads()[0].reports.back() == std::vector<std::uint8_t>(12, 0);
  }));
  send(pe::State{1, a});  // pad 1 is not affected
  ASSERT_TRUE(wait_bus([](const SimPadBus& b) {
    const auto pads = b.plugged_pads();
    return pads.size() == 2 && !pads[1].reports.empty() && pads[1].reports.back()[1] == 0x10;
  }));
  finish();
  pads::pad_mouse_last_mode().store(false);
}

// The page's "pad" events, gathered on their own event loop until `stop`.
class PadEvents {
 public:
  explicit PadEvents(UiBus& ui) : sub_(ui.events.subscribe(io_.get_executor())) {
    boost::asio::co_spawn(io_, collect(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PadEvents() { stop(); }
  void stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool wait_for(std::string_view part) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mutex_);
        for (const auto& e : seen_) {
          if (e.find(part) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  boost::asio::awaitable<void> collect() {
    for (;;) {
      auto got = co_await sub_.receive();
      if (std::holds_alternative<UiBroadcast::Closed>(got)) co_return;
      if (auto* e = std::get_if<UiEvent>(&got); e && e->name == "pad") {
        std::lock_guard lock(mutex_);
        seen_.push_back(e->data);
      }
    }
  }
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  UiBroadcast::Subscription sub_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

// When the streaming client is the phone itself, its pad arriving withdraws the phone's own virtual pad
// (one pad per device for the game), the phone's reports leave it withdrawn while the streaming pad is
// there, and the first report after the streaming pad left plugs it back. Both pads feed the tester.
TEST_F(StreamPadsTest, ThePhonesPadGivesWayToItsStreamingPadAndComesBackAfter) {
  ui_on_view().store(true);
  PadEvents page(*ui);
  clear_phone_outbox();
  set_streaming_client_addr(boost::asio::ip::make_address("192.168.1.5"));
  phone_address_slot().set("192.168.1.5:7575");
  // Kept for the whole run: the slot's watchdog thread may read it briefly after the slot is gone.
  static const auto clock = std::make_unique<platform::ManualSteadyClock>();
  PhonePadHandles handles;
  handles.ui = ui;
  handles.clock = clock.get();
  {
    PadSlot phone(0);
    pads::PadState a;
    a.buttons = pads::pad_button::kA;
    ASSERT_EQ(drive_phone_pad(phone, a, handles),
              std::optional<std::string>("mando del móvil: presentado en Windows como mando de Xbox; ya lo ven los juegos"));
    ASSERT_EQ(bus->plugged_pads().size(), 1u);
    EXPECT_TRUE(page.wait_for("\"pressed\":[\"a\"]"));

    const std::size_t withdrawn_before =
        logged_count("mando del móvil: retirado de Windows ANTES de presentar el de la transmisión (1), para que este ocupe su mismo jugador");
    send(pe::Arrival{0, 1, 0});
    ASSERT_TRUE(wait_bus([&](const SimPadBus& b) {
      const auto plugged = b.plugged_pads();
      return plugged.size() == 1 && b.pads().size() == 2 && !b.pads()[0].plugged;
    }));
    EXPECT_TRUE(wait_logged(
        "mando del móvil: retirado de Windows ANTES de presentar el de la transmisión (1), para que este ocupe su mismo jugador",
        withdrawn_before));
    // The phone's reports keep it out of Windows, and the phone hears its pad is gone.
    (void)padtest::take_phone_outbox_texts();
    EXPECT_EQ(drive_phone_pad(phone, a, handles), std::nullopt);
    EXPECT_EQ(drive_phone_pad(phone, a, handles), std::nullopt);
    EXPECT_EQ(bus->plugged_pads().size(), 1u);
    EXPECT_EQ(padtest::take_phone_outbox_texts(), (std::vector<std::string>{"pad.virtual=0"}));

    host::PadState b;
    b.buttons = pads::pad_button::kB;
    send(pe::State{0, b});
    ASSERT_TRUE(wait_bus([&](const SimPadBus& bus_now) {
      const auto plugged = bus_now.plugged_pads();
      return plugged.size() == 1 && !plugged[0].reports.empty() && plugged[0].reports.back()[1] == 0x20;
    }));
    EXPECT_TRUE(page.wait_for("\"pressed\":[\"b\"]"));

    // Logged once the streaming pad no longer counts.
    const std::size_t removed_before = logged_count("mando del streaming 1: retirado");
    send(pe::Removal{0});
    ASSERT_TRUE(wait_logged("mando del streaming 1: retirado", removed_before));
    EXPECT_TRUE(bus->plugged_pads().empty());
    const std::size_t back_before = logged_count("mando del móvil: la transmisión ya no lleva el mando; vuelve a ir por el enlace");
    pads::PadState x;
    x.buttons = pads::pad_button::kX;
    EXPECT_EQ(drive_phone_pad(phone, x, handles),
              std::optional<std::string>("mando del móvil: presentado en Windows como mando de Xbox; ya lo ven los juegos"));
    EXPECT_EQ(logged_count("mando del móvil: la transmisión ya no lleva el mando; vuelve a ir por el enlace"), back_before + 1);
    const auto plugged = bus->plugged_pads();
    ASSERT_EQ(plugged.size(), 1u);
    EXPECT_EQ(bus->pads().size(), 3u);  // a new pad, the phone's own again
    EXPECT_EQ(plugged[0].reports.back()[1], 0x40);  // X
  }
  finish();
  page.stop();
  clear_phone_outbox();
}

TEST_F(StreamPadsTest, MissingBusLeavesTheSlotEmpty) {
  bus->set_present(false);
  send(pe::Arrival{0, 1, 0});
  finish();
  EXPECT_TRUE(logged("mando del streaming 1: no se pudo presentar: falta el controlador de mandos virtuales en este PC ("));
  EXPECT_EQ(streaming_pad_count().load(), 0u);
  EXPECT_TRUE(bus->pads().empty());
}

TEST(PhonePadInStream, ComparesTheClientWithThePhone) {
  struct Case {
    std::optional<std::string> client;
    std::string phone;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, "192.168.1.5:7575", true},
      {"::ffff:192.168.1.5", "192.168.1.5:7575", true},
      {"192.168.1.5", "192.168.1.6:7575", false},
      {"fe80::1", "192.168.1.5:7575", false},
      {"192.168.1.5", "movil.local:7575", false},
      {"fd00::5", "[fd00::5]:7575", true},
  };
  streaming_pad_count().store(1);
  for (const Case& c : cases) {
    set_streaming_client_addr(c.client ? std::optional(boost::asio::ip::make_address(*c.client)) : std::nullopt);
    phone_address_slot().set(c.phone);
    EXPECT_EQ(phone_pad_in_stream(), c.want) << c.phone << " " << c.client.value_or("-");
  }
  streaming_pad_count().store(0);
  EXPECT_FALSE(phone_pad_in_stream());
  set_streaming_client_addr(std::nullopt);
  phone_address_slot().set("");
}

}  // namespace
}  // namespace quorblend::zq
