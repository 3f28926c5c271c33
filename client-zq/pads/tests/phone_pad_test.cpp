/*
 * Drives phone pads against a simulated pad bus and checks what Windows would see and which lines
 * go back to the phone. Reports enter through drive_phone_pad, land on the bus as recorded pads
 * and reports, and text for the phone gathers in a shared outbox that the tests drain. Time limits
 * run on a manual clock, while the watchdog and rumble threads run in real time, so their effects
 * are waited for.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/log.hpp"
#include "qbtest/app_data_sandbox.hpp"
#include "qbtest/wait.hpp"
#include "stream_pads/sim/sim_pad_bus.hpp"
#include "zq/core/config.hpp"
#include "zq/pads/phone_pad.hpp"
#include "zq/pads/stream_pads.hpp"
#include "zq/bus/phone_outbox.hpp"
#include "zq/bus/slots.hpp"
#include "stream_pads_test_support.hpp"

namespace quorblend::zq {
namespace {

using namespace std::chrono_literals;
using pads::PadState;
using pads::sim::SimPadBus;

// The low byte comes first: bytes 0x00, 0x10 read as 0x1000.
std::uint16_t reported_buttons(const std::vector<std::uint8_t>& xusb) {
  return static_cast<std::uint16_t>(xusb[0] | (xusb[1] << 8));
}

class PhonePadTest : public ::testing::Test {
 protected:
  // The bus driver, the user settings and the outbox are shared by the process, so each test
  // starts from default settings and an empty outbox.
  void SetUp() override {
    pads::set_pad_bus_driver(bus);
    ASSERT_TRUE(write_user_config(UserConfig{}));
    clear_phone_outbox();
    handles.clock = clock;
    handles.activity_stamp = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The watchdog wakes every 20 ms of real time but measures silence on the manual clock, so
    // tests need not wait whole seconds.
    handles.watchdog_period = 20ms;
  }
  void TearDown() override {
    pads::set_pad_bus_driver(nullptr);
    clear_phone_outbox();
  }
  std::shared_ptr<SimPadBus> bus = std::make_shared<SimPadBus>();
  // Kept for the whole run: a watchdog thread may still read it briefly after its slot is gone.
  static inline const std::unique_ptr<platform::ManualSteadyClock> clock_owner = std::make_unique<platform::ManualSteadyClock>();
  // The time carries over from one test to the next, so tests only advance it and never rely on a
  // starting value.
  platform::ManualSteadyClock* clock = clock_owner.get();
  PhonePadHandles handles;
};

// Slot numbers start at 0 while the user's text starts at 1: slot 2 is announced as pad 3, yet its
// outbox keys end in ".2".
TEST_F(PhonePadTest, PresentedOnFirstReportWithItsLines) {
  PadSlot slot(2);
  auto text = drive_phone_pad(slot, PadState{}, handles);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "mando 3 del móvil: presentado en Windows como mando de Xbox; ya lo ven los juegos");
  EXPECT_TRUE(pad_slot_active(slot));
  EXPECT_FALSE(slot.mouse);  // only the first pad drives the mouse
  queue_presence_line(slot);
  EXPECT_EQ(padtest::take_phone_outbox_texts(), (std::vector<std::string>{"pad.type.2=xbox", "pad.virtual.2=1"}));
  // The message appears only when the pad is presented; this second call returns none but still
  // sends its report, which makes two.
  EXPECT_FALSE(drive_phone_pad(slot, PadState{}, handles));
  EXPECT_EQ(bus->plugged_pads()[0].reports.size(), 2u);
}

TEST_F(PhonePadTest, PlayStationKindFromTheSettings) {
  UserConfig user;
  user.host_pad_kind = 1;
  // Written before the first report, since that report is what presents the pad and fixes its
  // type.
  ASSERT_TRUE(write_user_config(user));
  PadSlot slot(1);
  EXPECT_EQ(drive_phone_pad(slot, PadState{}, handles),
            "mando 2 del móvil: presentado en Windows como mando de PlayStation; ya lo ven los juegos");
  EXPECT_EQ(padtest::take_phone_outbox_texts(), (std::vector<std::string>{"pad.type.1=playstation"}));
  EXPECT_EQ(bus->plugged_pads()[0].type, pads::kTargetDualShock4);
}

// While Back is held it is withheld, because a tap and a long press cannot be told apart until
// release or 600 ms.
TEST_F(PhonePadTest, BackTapAndLongPressBecomeBackAndGuide) {
  PadSlot slot(1);
  (void)drive_phone_pad(slot, PadState{}, handles);
  const auto reports = [&] { return bus->plugged_pads()[0].reports; };
  const std::size_t start = reports().size();
  (void)drive_phone_pad(slot, PadState{pads::pad_button::kBack}, handles);
  clock->advance(300ms);
  (void)drive_phone_pad(slot, PadState{pads::pad_button::kBack}, handles);
  (void)drive_phone_pad(slot, PadState{}, handles);
  auto r = reports();
  // Three calls give four reports: the release sends Back pressed and then Back up, so a game sees
  // a complete tap.
  ASSERT_EQ(r.size(), start + 4);
  EXPECT_EQ(reported_buttons(r[start]), 0);
  EXPECT_EQ(reported_buttons(r[start + 1]), 0);
  EXPECT_EQ(reported_buttons(r[start + 2]), pads::pad_button::kBack);  // the tap at release
  EXPECT_EQ(reported_buttons(r[start + 3]), 0);

  (void)drive_phone_pad(slot, PadState{pads::pad_button::kBack}, handles);
  clock->advance(599ms);
  (void)drive_phone_pad(slot, PadState{pads::pad_button::kBack}, handles);
  clock->advance(1ms);
  (void)drive_phone_pad(slot, PadState{pads::pad_button::kBack}, handles);
  clock->advance(100ms);
  (void)drive_phone_pad(slot, PadState{pads::pad_button::kBack}, handles);
  (void)drive_phone_pad(slot, PadState{}, handles);
  r = reports();
  // Five calls give five reports. At 599 ms nothing shows yet, at 600 ms Guide goes down, at 700
  // ms it is still held, and the release only lifts it.
  ASSERT_EQ(r.size(), start + 9);
  EXPECT_EQ(reported_buttons(r[start + 5]), 0);
  EXPECT_EQ(reported_buttons(r[start + 6]), pads::pad_button::kGuide);
  EXPECT_EQ(reported_buttons(r[start + 7]), pads::pad_button::kGuide);
  EXPECT_EQ(reported_buttons(r[start + 8]), 0);  // no Back after a long press
}

TEST_F(PhonePadTest, MissingBusFailsOnceThenStaysQuiet) {
  bus->set_present(false);
  PadSlot slot(0);
  auto text = drive_phone_pad(slot, PadState{}, handles);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("mando del móvil: no se ha podido presentar en Windows — falta el controlador de mandos "
                                "virtuales en este PC ("));
  // The slot remembers its failure: even with the bus back, the next report neither retries nor
  // repeats the message.
  bus->set_present(true);
  EXPECT_FALSE(drive_phone_pad(slot, PadState{}, handles));
  EXPECT_TRUE(bus->pads().empty());
  // The report time is stamped even though no pad could be presented.
  EXPECT_GT(phone_pad_last_report_ms().load(), 0u);
}

TEST_F(PhonePadTest, WatchdogWithdrawsASilentPadAndTheNextReportPlugsAgain) {
  PadSlot slot(1);
  (void)drive_phone_pad(slot, PadState{pads::pad_button::kA}, handles);
  (void)padtest::take_phone_outbox_texts();
  clock->advance(3900ms);
  // Long enough in real time for several watchdog passes, so a pad withdrawn too early at 3.9 s
  // would be noticed.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(pad_slot_active(slot));
  // Silence now totals 4.1 s, which is past the limit.
  clock->advance(200ms);
  ASSERT_TRUE(bus->wait_until([](const SimPadBus& b) { return b.plugged_pads().empty(); }, qbtest::kHangGuard));
  // A was held when the phone went silent, so an all-zero report must come before the unplug or
  // the button could stay pressed in a game.
  EXPECT_EQ(bus->pads()[0].reports.back(), std::vector<std::uint8_t>(12, 0));
  // The line for the phone may be queued a little after the unplug, hence a second wait.
  EXPECT_TRUE(qbtest::wait_until([] { return !padtest::take_phone_outbox_texts().empty(); }));
  auto text = drive_phone_pad(slot, PadState{}, handles);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("presentado en Windows"), std::string::npos);
  EXPECT_EQ(bus->plugged_pads().size(), 1u);
}

TEST_F(PhonePadTest, RumbleBackAsLinesForThePhone) {
  PadSlot slot(0);
  (void)drive_phone_pad(slot, PadState{}, handles);
  (void)padtest::take_phone_outbox_texts();
  const std::uint32_t serial = bus->plugged_pads()[0].serial;
  ASSERT_TRUE(bus->send_x360_rumble(serial, 0, 0));  // (0, 0) first is no change
  ASSERT_TRUE(bus->send_x360_rumble(serial, 120, 30));
  ASSERT_TRUE(bus->send_x360_rumble(serial, 0, 0));
  std::vector<std::string> lines;
  qbtest::wait_until([&] {
    // Taking the texts empties the outbox, so lines from separate polls are collected here.
    for (auto& l : padtest::take_phone_outbox_texts()) lines.push_back(l);
    return lines.size() >= 2;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"rumble=120,30", "rumble=0,0"}));
}

// The ten seconds count from the first request at 1 s, so 10 s is too early and 11 s triggers the
// line. The repeat at 2 s is not counted, leaving three requests. The maxima are kept per motor:
// 200 comes from the third call and 20 from the first.
TEST(PhoneRumbleForward, StatisticsLineOnceAfterTenSeconds) {
  PhoneRumbleForward f;
  f.key = "rumble.3";
  forward_rumble_to_phone(f, 10, 20, 1s);
  forward_rumble_to_phone(f, 10, 20, 2s);  // no change
  forward_rumble_to_phone(f, 200, 5, 10s);
  EXPECT_FALSE(f.logged);
  forward_rumble_to_phone(f, 0, 0, 11s);
  EXPECT_TRUE(f.logged);
  bool found = false;
  for (const auto& line : platform::log_tail().lines()) {
    found |= line.find("vibración: Windows la ha pedido 3 veces en 10 s; fuerza máxima 200/255 (motor grande) y 20/255 "
                       "(pequeño). Todo se ha mandado al móvil.") != std::string::npos;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(padtest::take_phone_outbox_texts(), (std::vector<std::string>{"rumble.3=10,20", "rumble.3=200,5", "rumble.3=0,0"}));
}

}  // namespace
}  // namespace quorblend::zq
