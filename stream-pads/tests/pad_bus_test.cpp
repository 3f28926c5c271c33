/*
 * Plugs, feeds and withdraws virtual pads on a simulated bus that records what it is asked, so the
 * tests can compare exact request bytes, error texts and the count of open handles. The fixture
 * puts a new simulated bus in place of the global driver before a test and clears driver and clock
 * afterwards. A test first sets what the bus refuses, then plugs, submits and releases, and reads
 * the bus's records. Rumble and light come back on another thread, so those tests wait with a
 * limit and share results under a lock. The last test runs without the fixture, on the platform's
 * own driver.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/byte_order.hpp"
#include "stream_pads/pad_bus.hpp"
#include "stream_pads/sim/sim_pad_bus.hpp"

namespace quorblend::pads {
namespace {

using sim::SimPadBus;
using namespace std::chrono_literals;

class PadBusTest : public ::testing::Test {
 protected:
  void SetUp() override { set_pad_bus_driver(bus); }
  void TearDown() override {
    set_pad_bus_driver(nullptr);
    set_pad_bus_clock(nullptr);
  }
  std::vector<std::uint32_t> codes() {
    std::vector<std::uint32_t> out;
    for (const auto& r : bus->requests()) out.push_back(r.code);
    return out;
  }
  // GoogleTest builds a new fixture object for each test, so refusals and recorded requests never
  // carry over from one test to the next.
  std::shared_ptr<SimPadBus> bus = std::make_shared<SimPadBus>();
};

TEST_F(PadBusTest, MissingBusFailsBothKindsAndLeavesNothingOpen) {
  bus->set_present(false);
  for (bool ds4 : {false, true}) {
    auto t = plug_pad_target(ds4);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, PadBusError::Kind::Missing);
    EXPECT_TRUE(t.error().text().starts_with("falta el controlador de mandos virtuales en este PC ("));
  }
  EXPECT_FALSE(pad_bus_available());
  EXPECT_EQ(bus->open_handles(), 0u);
  // An empty list shows that the plug gives up before it sends the bus a single request.
  EXPECT_TRUE(bus->requests().empty());
}

TEST_F(PadBusTest, Ds4PlugRequestsAndWithdrawal) {
  // With 1 and 2 refused, the search that counts up from 1 has to settle on serial 3.
  bus->refuse_serials({1, 2});
  auto t = plug_pad_target(true);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind(), PadKind::DualShock4);
  EXPECT_EQ(t->serial(), 3u);
  const auto reqs = bus->requests();
  ASSERT_EQ(reqs.size(), 5u);  // plug 1, 2, 3, wait-ready, the neutral report
  // The accepted plug, in little-endian fields: its own size 16, serial 3, the value 2, then
  // 0x054C and 0x05C4.
  EXPECT_EQ(reqs[2].in, (std::vector<std::uint8_t>{16, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0x4C, 0x05, 0xC4, 0x05}));
  EXPECT_EQ(reqs[3].code, bus_ioctl::kWaitReady);
  EXPECT_EQ(reqs[3].in, (std::vector<std::uint8_t>{8, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_EQ(reqs[4].code, bus_ioctl::kDs4Submit);
  // 8 bytes of size and serial, then the 63-byte report.
  ASSERT_EQ(reqs[4].in.size(), 71u);

  submit_pad_state(*t, PadState{pad_button::kA, 0, 0, 0, 0, 0, 0});
  release_pad_target(std::move(*t));
  const auto pads = bus->pads();
  ASSERT_EQ(pads.size(), 1u);
  EXPECT_FALSE(pads[0].plugged);
  // Pressed, then neutral (release), then the neutral report once more at withdrawal.
  ASSERT_EQ(pads[0].reports.size(), 4u);
  // Index 0 is the neutral report sent by the plug itself, so the pressed state is at index 1.
  EXPECT_EQ(pads[0].reports[1][4] & 0x20, 0x20);  // cross
  Ds4Report neutral = neutral_ds4_report();
  // The two timestamp bytes depend on when the report was built, so they are cleared in a copy
  // before the remaining bytes are compared with the neutral report.
  std::vector<std::uint8_t> last = pads[0].reports[3];
  last[9] = last[10] = 0;  // timestamp
  EXPECT_EQ(last, std::vector<std::uint8_t>(neutral.begin(), neutral.end()));
  EXPECT_EQ(codes().back(), bus_ioctl::kUnplug);
  EXPECT_EQ(bus->open_handles(), 0u);
}

TEST_F(PadBusTest, Ds4SerialSearchStopsAt64) {
  bus->refuse_all(true);
  auto t = plug_pad_target(true);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, PadBusError::Kind::Refused);
  EXPECT_TRUE(t.error().detail.starts_with("el bus no aceptó el DS4 (0x2AA004: ")) << t.error().detail;
  const auto reqs = bus->requests();
  ASSERT_EQ(reqs.size(), 64u);
  // The serial follows the 4-byte size, so it is read at offset 4. 64 requests ending in serial 64
  // mean one attempt per number and nothing sent after the last refusal.
  EXPECT_EQ(platform::get_le32(reqs.back().in, 4), 64u);
  EXPECT_EQ(bus->open_handles(), 0u);
}

TEST_F(PadBusTest, X360SearchOfABusThatRefusesEveryPlugEndsWithItsReason) {
  bus->refuse_all(true);
  auto t = plug_pad_target(false);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, PadBusError::Kind::Refused);
  EXPECT_TRUE(t.error().detail.starts_with("el bus no aceptó el Xbox 360 en 256 números de serie (0x2AA004: "))
      << t.error().detail;
  const auto reqs = bus->requests();
  ASSERT_EQ(reqs.size(), 256u);
  EXPECT_EQ(platform::get_le32(reqs.back().in, 4), 256u);
  EXPECT_EQ(bus->open_handles(), 0u);
}

TEST_F(PadBusTest, X360SearchGoesBeyond64) {
  std::set<std::uint32_t> taken;
  // Taking 1 to 70 passes the limit of 64 that ends a DS4 search, so serial 71 proves that the
  // Xbox 360 search has a longer range.
  for (std::uint32_t s = 1; s <= 70; ++s) taken.insert(s);
  bus->refuse_serials(taken);
  auto t = plug_pad_target(false);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->serial(), 71u);
  // Bit 0x0800 reaches an Xbox 360 pad unchanged, in the 20-byte request.
  submit_pad_state(*t, PadState{0x0800, 1, 2, -1, 3, 4, 5});
  const auto reqs = bus->requests();
  EXPECT_EQ(reqs.back().code, bus_ioctl::kXusbSubmit);
  // Size 20 and serial 71 come first, then the buttons 0x0800 as 00 08, one byte for each trigger
  // and four 16-bit axes, where -1 becomes FF FF.
  EXPECT_EQ(reqs.back().in, (std::vector<std::uint8_t>{20, 0, 0, 0, 71, 0, 0, 0, 0x00, 0x08, 1, 2, 0xFF, 0xFF, 3, 0, 4, 0, 5, 0}));
  drop_pad_target(std::move(*t));
  EXPECT_EQ(codes().back(), bus_ioctl::kUnplug);  // no neutral state on a plain drop
}

TEST_F(PadBusTest, FirstReportRetriedThenHandedOutAnyway) {
  // 100 failures are more than the plug's 40 attempts, so no first report gets through and the
  // target is still handed out.
  bus->fail_next_submits(100);
  const auto start = std::chrono::steady_clock::now();
  auto t = plug_pad_target(true);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(t);
  std::size_t submits = 0;
  for (const auto& r : bus->requests()) submits += r.code == bus_ioctl::kDs4Submit;
  EXPECT_EQ(submits, 40u);
  // 40 attempts have 39 gaps between them, so 1900 ms requires an average pause of nearly 49 ms.
  EXPECT_GE(took, 1900ms);
  // Clears the failures still queued, so that the reports of the release are accepted.
  bus->fail_next_submits(0);
  release_pad_target(std::move(*t));
}

TEST_F(PadBusTest, TimestampFollowsTheClock) {
  platform::ManualSteadyClock clock;
  set_pad_bus_clock(&clock);
  auto t = plug_pad_target(true);
  ASSERT_TRUE(t);
  clock.advance(1s);
  ASSERT_TRUE(submit_ds4_report(*t->ds4()));
  const auto reports = bus->plugged_pads()[0].reports;
  // The 16-bit counter wraps: at 16/3 microseconds a tick, one second is 187500 ticks, and 187500
  // - 2 * 65536 = 56428.
  EXPECT_EQ(reports.back()[9] | (reports.back()[10] << 8), 56428);
  release_pad_target(std::move(*t));
}

TEST_F(PadBusTest, SharedTargetReleasedWithItsLastReference) {
  auto shared = make_shared_pad_target();
  auto t = plug_pad_target(false);
  ASSERT_TRUE(t);
  (*shared->target.lock()) = std::move(*t);
  // A weak reference does not keep the target alive, so the reset below drops the last owner and
  // the pad must be unplugged by the time it returns.
  WeakPadTarget weak = shared;
  shared.reset();
  EXPECT_TRUE(weak.expired());
  const auto pads = bus->pads();
  ASSERT_EQ(pads.size(), 1u);
  EXPECT_FALSE(pads[0].plugged);
  EXPECT_EQ(pads[0].reports.back(), std::vector<std::uint8_t>(12, 0));
}

// Filled by the sink callbacks and read by the test on different threads, so both lists are
// touched only with the mutex held. The callbacks hold it by shared pointer, which keeps it alive
// for as long as a sink exists.
struct Seen {
  std::mutex m;
  std::vector<std::pair<int, int>> rumble;
  std::vector<std::array<int, 3>> light;
};

TEST_F(PadBusTest, Ds4RumbleAndLightComeBackDeduplicated) {
  auto t = plug_pad_target(true);
  ASSERT_TRUE(t);
  auto seen = std::make_shared<Seen>();
  RumbleSink sink{[seen](std::uint8_t l, std::uint8_t s) {
                    std::lock_guard g(seen->m);
                    seen->rumble.emplace_back(l, s);
                  },
                  [seen](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
                    std::lock_guard lk(seen->m);
                    seen->light.push_back({r, g, b});
                  }};
  ASSERT_TRUE(start_rumble_back(*t, sink));
  const std::uint32_t serial = t->serial();
  ASSERT_TRUE(bus->send_ds4_rumble(serial, 200, 10));
  ASSERT_TRUE(bus->send_ds4_rumble(serial, 200, 10));
  ASSERT_TRUE(bus->send_ds4_light(serial, 1, 2, 3));
  ASSERT_TRUE(bus->send_ds4_rumble(serial, 0, 0));
  auto count = [&] {
    std::lock_guard g(seen->m);
    return seen->rumble.size() + seen->light.size();
  };
  // Four sends should give three callbacks, because the second 200, 10 repeats the first. The
  // light between the rumbles goes to its own list, so the order across the two kinds is not
  // checked.
  ASSERT_TRUE(bus->wait_until([&](const SimPadBus&) { return count() == 3; }, 5s));
  {
    // This lock ends with its block, before the release, so a late callback is not held up by it.
    std::lock_guard g(seen->m);
    EXPECT_EQ(seen->rumble, (std::vector<std::pair<int, int>>{{200, 10}, {0, 0}}));
    EXPECT_EQ(seen->light, (std::vector<std::array<int, 3>>{{1, 2, 3}}));
  }
  release_pad_target(std::move(*t));
  // The wait thread sees the withdrawal and lets its handle go.
  EXPECT_TRUE(bus->wait_until([](const SimPadBus& b) { return b.open_handles() == 0 && b.pending_waits() == 0; }, 5s));
}

TEST_F(PadBusTest, X360RumbleComesBackAndThreadEndsAtUnplug) {
  auto t = plug_pad_target(false);
  ASSERT_TRUE(t);
  auto seen = std::make_shared<Seen>();
  ASSERT_TRUE(start_rumble_back(*t, RumbleSink{[seen](std::uint8_t l, std::uint8_t s) {
                                    std::lock_guard g(seen->m);
                                    seen->rumble.emplace_back(l, s);
                                  },
                                  {}}));
  ASSERT_TRUE(bus->send_x360_rumble(t->serial(), 7, 8));
  ASSERT_TRUE(bus->wait_until(
      [&](const SimPadBus&) {
        std::lock_guard g(seen->m);
        return !seen->rumble.empty();
      },
      5s));
  release_pad_target(std::move(*t));
  EXPECT_TRUE(bus->wait_until([](const SimPadBus& b) { return b.open_handles() == 0; }, 5s));
  std::lock_guard g(seen->m);
  EXPECT_EQ(seen->rumble, (std::vector<std::pair<int, int>>{{7, 8}}));
}

TEST_F(PadBusTest, NoRumbleBackWhenTheHandleCannotBeDuplicated) {
  bus->fail_duplicate(true);
  auto t = plug_pad_target(true);
  ASSERT_TRUE(t);
  // Without its own copy of the handle the rumble thread is not started, but the pad stays plugged
  // and is released as usual.
  EXPECT_FALSE(start_rumble_back(*t, RumbleSink{}));
  release_pad_target(std::move(*t));
}

}  // namespace
}  // namespace quorblend::pads

namespace quorblend::pads {
namespace {

// The platform's own bus: under Wine (and on a PC without the driver) the bus is missing and says so;
// the simulated PC has one.
TEST(PlatformPadBus, ProbeOfThePlatformDriver) {
  // A null driver selects the platform's own bus, which this test needs whatever ran before it.
  set_pad_bus_driver(nullptr);
#ifdef _WIN32
  EXPECT_FALSE(pad_bus_available());
  auto t = plug_pad_target(true);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, PadBusError::Kind::Missing);
  EXPECT_TRUE(t.error().text().starts_with("falta el controlador de mandos virtuales en este PC (")) << t.error().text();
#else
  EXPECT_TRUE(pad_bus_available());
#endif
}

}  // namespace
}  // namespace quorblend::pads
