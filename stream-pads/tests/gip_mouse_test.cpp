#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <thread>
#include <map>

#include "platform/clock.hpp"
#include "qbtest/wait.hpp"
#include "platform/log.hpp"
#include "stream_input/sim/sim_input.hpp"

#include "stream_pads/gip_state.hpp"
#include "stream_pads/pad_mouse.hpp"

namespace quorblend::pads {
namespace {

using namespace std::chrono_literals;
using input::InputEvent;

TEST(GipState, EmptyStateJson) {
  EXPECT_EQ(gip_state_json(GipState{}),
            "{\"mode\":\"mute\",\"lx\":0.000,\"ly\":-0.000,\"rx\":0.000,\"ry\":-0.000,\"lt\":0.000,\"rt\":0.000,"
            "\"battery\":-1,\"pressed\":[],\"n\":0,\"hb\":0,\"buttons\":0,\"raw\":[0,0,0,0,0,0],\"hex\":\"\"}");
  EXPECT_EQ(gip_report_hex(GipState{}), std::nullopt);
}

TEST(GipState, MessagesRead) {
  GipState s;
  std::vector<std::uint8_t> input(18, 0);
  input[0] = 0x20;
  input[4] = 0x14;
  input[6] = 0xFF, input[7] = 0x03;  // left trigger 1023
  input[8] = 0xFF, input[9] = 0x0F;  // a right trigger above 1023
  input[10] = 0x00, input[11] = 0x80;  // lx -32768
  input[12] = 0x00, input[13] = 0x80;  // ly -32768
  EXPECT_TRUE(read_gip_message(s, input));
  std::string json = gip_state_json(s);
  EXPECT_NE(json.find("\"pressed\":[\"menu\",\"a\"]"), std::string::npos) << json;
  EXPECT_NE(json.find("\"lx\":-1.000,\"ly\":1.000"), std::string::npos) << json;
  EXPECT_NE(json.find("\"lt\":1.000,\"rt\":1.000"), std::string::npos) << json;
  input.push_back(0x01);
  EXPECT_TRUE(read_gip_message(s, input));
  EXPECT_NE(gip_state_json(s).find("\"pressed\":[\"menu\",\"a\",\"share\"]"), std::string::npos);
  EXPECT_EQ(s.n, 2u);

  EXPECT_TRUE(read_gip_message(s, std::vector<std::uint8_t>{0x07, 0, 0, 0, 0x03}));
  EXPECT_TRUE(s.guide);
  EXPECT_FALSE(read_gip_message(s, std::vector<std::uint8_t>{0x07, 0, 0, 0, 0x01}));
  EXPECT_TRUE(read_gip_message(s, std::vector<std::uint8_t>{0x03, 0, 0, 0}));  // 4 bytes: not a heartbeat
  EXPECT_EQ(s.hb, 0u);
  EXPECT_EQ(s.others, 1u);
  EXPECT_TRUE(read_gip_message(s, std::vector<std::uint8_t>{0x03, 0, 0, 0, 0x06}));
  EXPECT_EQ(s.battery, 2);
  EXPECT_TRUE(read_gip_message(s, std::vector<std::uint8_t>{0x0A, 0x00, 0x01, 0xFF}));
  EXPECT_EQ(gip_report_hex(s), "0a 00 01 ff");
  EXPECT_TRUE(read_gip_message(s, std::vector<std::uint8_t>{0x02, 0, 0, 0}));
  EXPECT_FALSE(read_gip_message(s, std::vector<std::uint8_t>{0x02, 0, 0, 0}));

  GipState three;
  three.buttons = 0x0003;
  EXPECT_NE(gip_state_json(three).find("\"pressed\":[],\"n\":0,\"hb\":0,\"buttons\":3"), std::string::npos);
}

PadMouseInput stick(std::int16_t rx, std::int16_t ry) {
  PadMouseInput in;
  in.rx = rx;
  in.ry = ry;
  return in;
}

struct Mouse {
  MouseModeState s;
  std::chrono::nanoseconds now{0};
  MouseTick tick(const PadMouseInput& in) {
    now += 8ms;
    return pad_mouse_tick(s, in, now);
  }
  void turn_on() {
    PadMouseInput share;
    share.share = 1;
    EXPECT_EQ(tick(share).mode_change, std::optional<bool>(true));
    tick(PadMouseInput{});
  }
};

std::int64_t moved_x(const MouseTick& t) {
  std::int64_t x = 0;
  for (const auto& e : t.events) {
    if (const auto* m = std::get_if<input::RelativeMove>(&e)) x += m->dx;
  }
  return x;
}

TEST(PadMouse, PointerCurveAndDeadZone) {
  Mouse m;
  m.turn_on();
  EXPECT_TRUE(m.tick(stick(3932, 0)).events.empty());
  EXPECT_EQ(moved_x(m.tick(stick(32767, 0))), 14);
  std::int64_t half = 0;
  for (int i = 0; i < 100; ++i) half += moved_x(m.tick(stick(16384, 0)));
  EXPECT_NEAR(half, 100 * 14.0 * std::pow((0.5 - 0.12) / 0.88, 2), 2.0);
  const auto up = m.tick(stick(0, 32767));
  ASSERT_EQ(up.events.size(), 1u);
  EXPECT_EQ(std::get<input::RelativeMove>(up.events[0]), (input::RelativeMove{0, -14}));
}

TEST(PadMouse, WheelFromTheLeftStick) {
  Mouse m;
  m.turn_on();
  PadMouseInput in;
  in.ly = 32767;
  std::vector<int> wheel_ticks;
  for (int i = 0; i < 20; ++i) {
    for (const auto& e : m.tick(in).events) {
      if (const auto* w = std::get_if<input::Wheel>(&e)) {
        EXPECT_EQ(w->vertical, 120);
        wheel_ticks.push_back(i);
      }
    }
  }
  ASSERT_EQ(wheel_ticks.size(), 2u);
  EXPECT_GE(wheel_ticks[1] - wheel_ticks[0], 8);
  EXPECT_LE(wheel_ticks[1] - wheel_ticks[0], 9);
}

TEST(PadMouse, AltTabWithHysteresisAndButtons) {
  Mouse m;
  m.turn_on();
  PadMouseInput in;
  in.right_trigger = 64;
  EXPECT_EQ(m.tick(in).events, (std::vector<InputEvent>{input::KeyByVirtualKey{true, 0x12}}));
  in.right_trigger = 40;
  EXPECT_TRUE(m.tick(in).events.empty());
  in.buttons = 1u << 12;  // LB: Tab, not the back button
  EXPECT_EQ(m.tick(in).events, (std::vector<InputEvent>{input::KeyByVirtualKey{true, 0x09}}));
  in.buttons = 0;
  EXPECT_EQ(m.tick(in).events, (std::vector<InputEvent>{input::KeyByVirtualKey{false, 0x09}}));
  in.right_trigger = 32;
  EXPECT_EQ(m.tick(in).events, (std::vector<InputEvent>{input::KeyByVirtualKey{false, 0x12}}));
  in.right_trigger = 0;
  in.buttons = 1u << 6;  // X: left click
  const auto click = m.tick(in);
  EXPECT_TRUE(click.clicked);
  EXPECT_EQ(click.events, (std::vector<InputEvent>{input::MouseButton{input::MouseButtonId::Left, true}}));
  in.buttons |= 1u << 14;  // L3 held: every button released
  EXPECT_EQ(m.tick(in).events, (std::vector<InputEvent>{input::MouseButton{input::MouseButtonId::Left, false}}));
}

TEST(PadMouse, ToggledByShareOnceAndByL3HeldThreeSeconds) {
  Mouse m;
  PadMouseInput share;
  share.share = 1;
  int changes = 0;
  for (int i = 0; i < 50; ++i) changes += m.tick(share).mode_change.has_value();
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(m.s.on);
  PadMouseInput x_and_rt;
  x_and_rt.buttons = 1u << 6;
  x_and_rt.right_trigger = 100;
  m.tick(x_and_rt);
  PadMouseInput l3;
  l3.buttons = (1u << 14) | (1u << 6);
  l3.right_trigger = 100;
  std::optional<MouseTick> off;
  for (int i = 0; i < 400 && !off; ++i) {
    auto t = m.tick(l3);
    if (t.mode_change) off = t;
  }
  ASSERT_TRUE(off);
  EXPECT_EQ(off->mode_change, std::optional<bool>(false));
  EXPECT_GE(m.now, 3s);
  // Switching off lets go of Alt (held by the trigger); the left button was already let go under L3.
  EXPECT_EQ(off->events.back(), (InputEvent{input::KeyByVirtualKey{false, 0x12}}));
  EXPECT_FALSE(m.s.alt_held);
}

TEST(PadMouse, CursorShapes) {
  const auto circle = pad_mouse_circle(32);
  ASSERT_EQ(circle.size(), 32u * 32 * 4);
  const auto at = [&](const std::vector<std::uint8_t>& px, int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * 32 + x) * 4;
    return std::array<int, 4>{px[i + 2], px[i + 1], px[i], px[i + 3]};  // r, g, b, a
  };
  EXPECT_EQ(at(circle, 16, 16), (std::array<int, 4>{215, 227, 68, 255}));
  EXPECT_EQ(at(circle, 0, 0)[3], 0);
  EXPECT_EQ(at(circle, 16, 16 + 9)[3], 255);  // the rim
  EXPECT_EQ(at(circle, 16, 16 + 9)[0], 16);
  const auto bar = pad_mouse_bar(32);
  EXPECT_EQ(at(bar, 14, 5), (std::array<int, 4>{16, 16, 16, 255}));  // the bar's corner is dark
  EXPECT_EQ(at(bar, 15, 16), (std::array<int, 4>{215, 227, 68, 255}));
  EXPECT_EQ(at(bar, 5, 16)[3], 0);
}


std::size_t logged_count(std::string_view part) {
  std::size_t n = 0;
  for (const auto& line : platform::log_tail().lines()) n += line.find(part) != std::string::npos;
  return n;
}

bool logged_with(std::string_view head, std::string_view tail) {
  for (const auto& line : platform::log_tail().lines()) {
    const auto at = line.find(head);
    if (at != std::string::npos && line.find(tail, at + head.size()) != std::string::npos) return true;
  }
  return false;
}

// The clock loop run on the test's thread: its sleep advances a manual clock by the 8 ms tick and calls
// `script` with the tick's number before the tick reads the pad, so every tick's input is known.
void run_ticks(PadMouseShare& share, const std::function<void(int tick, PadMouseShare&)>& script) {
  platform::ManualSteadyClock clock;
  int tick = 0;
  PadMouseClock c{&clock, [&](std::chrono::milliseconds d) {
                    clock.advance(d);
                    script(++tick, share);
                  }};
  run_pad_mouse_loop(std::shared_ptr<PadMouseShare>(&share, [](PadMouseShare*) {}), "mando de prueba", c, {});
}

PadMouseInput with_buttons(std::uint16_t buttons) {
  PadMouseInput in;
  in.buttons = buttons;
  return in;
}

// On the thread's clock: L3 held 2.5 s and let go, then held past 3 s (the mode on: the arrow and the
// I-beam swapped for the yellow circle and bar), the right stick pushed for a second (its line), a
// Share press (the mode off: the system cursors reloaded), Share again and the thread's end (reloaded
// again). Every cursor call goes to the simulated PC's cursor table.
TEST(PadMouse, L3HoldsCursorSwapsAndTheOncePerSecondLineOnTheThreadsClock) {
  auto* simulated = dynamic_cast<input::sim::SimInputSystem*>(&input::system_input());
  // Only the simulated PC records the cursor calls; Windows' own input system changes the real ones.
  if (simulated == nullptr) GTEST_SKIP() << "the cursor table is the simulated PC's";
  auto& pc = *simulated;
  constexpr std::uint16_t kL3 = 1u << 14;
  const std::size_t hold_before = logged_count("mando como ratón: stick izquierdo pulsado; contando 3 s…");
  const std::size_t short_before = logged_count("mando como ratón: se soltó a los 2.5 s (hacen falta 3)");
  const std::size_t long_before = logged_count("mando como ratón: se soltó a los 3.2 s (hacen falta 3)");
  const std::size_t on_before =
      logged_count("mando de prueba como ratón: ACTIVADO; el juego ve el mando en reposo (Compartir, o L3 mantenido 3 s, lo apaga)");
  const std::size_t off_before = logged_count("mando de prueba como ratón: desactivado; el mando vuelve al juego");
  {
    std::lock_guard lock(pc.mutex);
    pc.cursors.clear();
    pc.refuse_cursor = false;
  }
  const int reloads_at_start = pc.cursor_reloads;
  std::map<int, std::pair<std::size_t, int>> seen;  // tick → (installed cursors, reloads)
  std::map<std::uint32_t, input::CursorImage> installed;
  PadMouseShare share;
  pad_mouse_last_mode().store(false);
  run_ticks(share, [&](int tick, PadMouseShare& sh) {
    PadMouseInput in;
    if (tick <= 313) in = with_buttons(kL3);                      // 2.504 s held
    else if (tick >= 400 && tick < 800) in = with_buttons(kL3);   // on after 3 s, let go at 3.2 s
    else if (tick >= 800 && tick < 1000) in.rx = 20000;
    else if (tick == 1010 || tick == 1020) in.share = 1;
    store_latest_pad_state(sh, in);
    if (tick == 774 || tick == 776 || tick == 1010 || tick == 1012 || tick == 1022) {
      std::lock_guard lock(pc.mutex);
      seen[tick] = {pc.cursors.size(), pc.cursor_reloads - reloads_at_start};
      if (tick == 1022) installed = pc.cursors;
    }
    if (tick == 1030) sh.running.store(false);
  });
  EXPECT_EQ(logged_count("mando como ratón: stick izquierdo pulsado; contando 3 s…"), hold_before + 2);
  EXPECT_EQ(logged_count("mando como ratón: se soltó a los 2.5 s (hacen falta 3)"), short_before + 1);
  EXPECT_EQ(logged_count("mando como ratón: se soltó a los 3.2 s (hacen falta 3)"), long_before + 1);
  EXPECT_EQ(logged_count("mando de prueba como ratón: ACTIVADO; el juego ve el mando en reposo (Compartir, o L3 mantenido 3 s, lo apaga)"),
            on_before + 2);
  EXPECT_EQ(logged_count("mando de prueba como ratón: desactivado; el mando vuelve al juego"), off_before + 1);
  // The mode came on at 3 s of the hold (tick 775), the swap with it; off and on by Share.
  EXPECT_EQ(seen[774], (std::pair<std::size_t, int>{0, 0}));
  EXPECT_EQ(seen[776], (std::pair<std::size_t, int>{2, 0}));
  EXPECT_EQ(seen[1010], (std::pair<std::size_t, int>{2, 0}));
  EXPECT_EQ(seen[1012], (std::pair<std::size_t, int>{0, 1}));  // the reload put the system's back
  EXPECT_EQ(seen[1022], (std::pair<std::size_t, int>{2, 1}));
  EXPECT_EQ(pc.cursor_reloads - reloads_at_start, 2);  // the thread's end put the user's cursors back
  EXPECT_TRUE(pc.cursors.empty());
  ASSERT_EQ(installed.count(32512), 1u);  // the arrow
  ASSERT_EQ(installed.count(32513), 1u);  // the text I-beam
  const auto& circle = installed.at(32512);
  ASSERT_EQ(circle.size, 32u);
  // The yellow middle (215, 227, 68), as the colour the bitmap's pixels are set with (0x00BBGGRR).
  EXPECT_EQ(circle.colours[16 * 32 + 16], 0x0044E3D7u);
  EXPECT_EQ(installed.at(32513).colours[16 * 32 + 15], 0x0044E3D7u);
  // The second the stick was pushed: 125 ticks (from tick 775 to 900), all of them at 20000.
  EXPECT_TRUE(logged_with("mando como ratón: en 1 s el stick derecho llegó a |x| 20000 |y| 0 (de 32767; zona muerta 3932) y de aquí salieron ",
                          " px en 125 latidos"));
  EXPECT_FALSE(logged_with("mando como ratón: en 1 s el stick derecho llegó a |x| 0 |y| 0", " latidos"));
  pad_mouse_last_mode().store(false);
}

// The simulated PC's SendInput record, read and cleared through its members (its methods are built for
// the simulated PC only).
std::vector<input::InputRecord> sent_records(input::sim::SimInputSystem& pc) {
  std::lock_guard lock(pc.mutex);
  std::vector<input::InputRecord> all;
  for (const auto& call : pc.send_calls) all.insert(all.end(), call.begin(), call.end());
  return all;
}
void clear_sent(input::sim::SimInputSystem& pc) {
  std::lock_guard lock(pc.mutex);
  pc.send_calls.clear();
}

// The clock that Windows gives a thread asking for 8 ms may be 15.6 ms: with ticks of 8 and of 16 ms the
// pointer covers the same distance in the same time, as do the wheel's notches.
TEST(PadMouse, ThePointerCoversTheSameDistanceWhateverTheTicksLast) {
  auto* simulated = dynamic_cast<input::sim::SimInputSystem*>(&input::system_input());
  if (simulated == nullptr) GTEST_SKIP() << "the injected moves are the simulated PC's record";
  auto& pc = *simulated;
  struct Covered {
    std::int64_t x = 0, y = 0, wheel = 0;
  };
  const auto run_for_two_seconds = [&](std::chrono::milliseconds tick) {
    clear_sent(pc);
    platform::ManualSteadyClock clock;
    PadMouseShare share;
    share.start_on = true;
    PadMouseInput in;
    in.rx = 24000;
    in.ry = -12000;
    in.ly = 20000;
    store_latest_pad_state(share, in);
    const auto start = clock.now();
    PadMouseClock c{&clock, [&](std::chrono::milliseconds d) {
                      clock.advance(d == 8ms ? tick : d);
                      if (clock.now() - start >= 2s) share.running.store(false);
                    },
                    {}};
    run_pad_mouse_loop(std::shared_ptr<PadMouseShare>(&share, [](PadMouseShare*) {}), "mando de prueba", c, {});
    Covered covered;
    for (const auto& r : sent_records(pc)) {
      if (r.type != input::InputRecord::Type::Mouse) continue;
      covered.x += r.dx;
      covered.y += r.dy;
      covered.wheel += r.mouse_data;
    }
    return covered;
  };
  const Covered at8 = run_for_two_seconds(8ms);
  const Covered at16 = run_for_two_seconds(16ms);
  // Full deflection is 14 px per 8 ms: these deflections cover several hundred pixels in 2 s.
  EXPECT_GT(at8.x, 400);
  EXPECT_GT(at8.y, 100);
  EXPECT_GT(at8.wheel, 0);
  EXPECT_NEAR(at16.x, at8.x, 2);
  EXPECT_NEAR(at16.y, at8.y, 2);
  EXPECT_NEAR(at16.wheel, at8.wheel, 120);  // one notch at most
  clear_sent(pc);
  pad_mouse_last_mode().store(false);
}

// With the mode off, and with it on while both sticks rest, the thread waits for the next input instead
// of ticking; a stick pushed wakes it, and its end comes from a rest at once.
TEST(PadMouse, TheThreadRestsWhileThereIsNothingToMove) {
  auto* simulated = dynamic_cast<input::sim::SimInputSystem*>(&input::system_input());
  if (simulated == nullptr) GTEST_SKIP() << "the injected moves are the simulated PC's record";
  auto& pc = *simulated;
  clear_sent(pc);
  platform::ManualSteadyClock clock;
  PadMouseShare share;
  pad_mouse_last_mode().store(false);
  int ticks = 0, rests = 0, phase_ticks = 0, phase_rests = 0;
  // Phase 0: ten rests with the mode off; 1: Share (the mode on), the sticks still; 2: the stick out.
  int phase = 0;
  const auto next = [&] {
    PadMouseInput in;
    if (phase == 0 && rests >= 10) {
      phase = 1, phase_ticks = ticks, phase_rests = rests;
      in.share = 1;
      store_latest_pad_state(share, in);
    } else if (phase == 1 && rests >= phase_rests + 10) {
      phase = 2, phase_ticks = ticks, phase_rests = rests;
      in.rx = 32767;
      store_latest_pad_state(share, in);
    } else if (phase == 2 && ticks >= phase_ticks + 50) {
      in.rx = 0;
      store_latest_pad_state(share, in);
      share.running.store(false);
    }
  };
  int ticks_in_phase0 = -1, ticks_in_phase1 = -1, rests_in_phase2 = -1;
  PadMouseClock c{&clock,
                  [&](std::chrono::milliseconds d) {
                    clock.advance(d);
                    ++ticks;
                    next();
                  },
                  [&](std::chrono::milliseconds d) {
                    EXPECT_EQ(d, kPadMouseRestWait);
                    clock.advance(d);
                    ++rests;
                    const int before = phase;
                    next();
                    if (before == 0 && phase == 1) ticks_in_phase0 = phase_ticks;
                    if (before == 1 && phase == 2) ticks_in_phase1 = phase_ticks - ticks_in_phase0;
                  }};
  run_pad_mouse_loop(std::shared_ptr<PadMouseShare>(&share, [](PadMouseShare*) {}), "mando de prueba", c, {});
  rests_in_phase2 = rests - phase_rests;
  // Ten seconds off cost one tick at most (the first, before the thread knew the pad rests).
  EXPECT_LE(ticks_in_phase0, 1);
  // The mode on with the sticks still: the Share press's tick, then rests.
  EXPECT_LE(ticks_in_phase1, 2);
  // The stick out: ticking, no rest.
  EXPECT_EQ(rests_in_phase2, 0);
  std::int64_t moved = 0;
  for (const auto& r : sent_records(pc)) moved += r.type == input::InputRecord::Type::Mouse ? r.dx : 0;
  EXPECT_GT(moved, 50 * 14 - 30);
  clear_sent(pc);
  pad_mouse_last_mode().store(false);
}

// A resting thread on the real clock: stop_pad_mouse ends it at once, not after its longest rest.
TEST(PadMouse, AStopWakesARestingThread) {
  auto share = std::make_shared<PadMouseShare>();
  pad_mouse_last_mode().store(false);
  std::promise<void> ended;
  auto ended_future = ended.get_future();
  std::thread thread([share, &ended] {
    run_pad_mouse_loop(share, "mando de prueba", {}, {});
    ended.set_value();
  });
  std::this_thread::sleep_for(100ms);  // well into its first rest: nothing to do
  const auto asked = std::chrono::steady_clock::now();
  stop_pad_mouse(*share);
  EXPECT_EQ(ended_future.wait_for(qbtest::kHangGuard), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kPadMouseRestWait / 2);
  thread.join();
}

// A refused arrow: the line once per switch-on, the mode works, and nothing is reloaded at the end.
TEST(PadMouse, ARefusedCursorSwapIsLoggedAndNothingIsReloaded) {
  auto* simulated = dynamic_cast<input::sim::SimInputSystem*>(&input::system_input());
  // Only the simulated PC records the cursor calls; Windows' own input system changes the real ones.
  if (simulated == nullptr) GTEST_SKIP() << "the cursor table is the simulated PC's";
  auto& pc = *simulated;
  const std::string refused =
      "mando como ratón: Windows no ha dejado cambiar el puntero al círculo amarillo; el modo funciona igual";
  const std::size_t before = logged_count(refused);
  {
    std::lock_guard lock(pc.mutex);
    pc.cursors.clear();
    pc.refuse_cursor = true;
  }
  const int reloads_at_start = pc.cursor_reloads;
  PadMouseShare share;
  pad_mouse_last_mode().store(false);
  bool on_seen = false;
  run_ticks(share, [&](int tick, PadMouseShare& sh) {
    PadMouseInput in;
    in.share = tick == 5 ? 1 : 0;
    store_latest_pad_state(sh, in);
    if (tick == 10) {
      on_seen = sh.mode_on.load();
      sh.running.store(false);
    }
  });
  EXPECT_TRUE(on_seen);
  EXPECT_EQ(logged_count(refused), before + 1);
  EXPECT_EQ(pc.cursor_reloads, reloads_at_start);
  {
    std::lock_guard lock(pc.mutex);
    EXPECT_TRUE(pc.cursors.empty());
    pc.refuse_cursor = false;
  }
  pad_mouse_last_mode().store(false);
}

}  // namespace
}  // namespace quorblend::pads
