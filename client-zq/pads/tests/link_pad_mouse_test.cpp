/*
 * Feeds pad states by hand to the link pad mouse thread and checks the lines that come out of the
 * panel channel. A manual clock moves only when the thread sleeps, and the end of the test checks
 * that the thread lets go of its shared state.
 */
#include <gtest/gtest.h>

#include <thread>

#include "qbtest/app_data_sandbox.hpp"
#include "zq/pads/link_pad_mouse.hpp"
#include "qbtest/wait.hpp"

namespace quorblend::zq {
namespace {

using namespace std::chrono_literals;

// Each poll takes one line and discards other kinds; nothing is returned if the wait runs out.
std::optional<std::string> next_local_line(host::Receiver<PanelLine>& rx) {
  std::optional<std::string> text;
  qbtest::wait_until([&] {
    if (auto line = rx.try_receive()) {
      if (const auto* local = std::get_if<PanelLineLocal>(&*line)) text = local->text;
    }
    return text.has_value();
  });
  return text;
}

TEST(LinkPadMouse, ModeAndTextFieldClicksReachThePanelLines) {
  PanelLineSlot slot;
  EXPECT_FALSE(send_link_line(slot, PanelLineLocal{"x=1"}));  // no pad session
  auto [tx, rx] = host::make_channel<PanelLine>();
  slot.set(tx);
  static platform::ManualSteadyClock clock;
  pads::PadMouseClock c{&clock, [](std::chrono::milliseconds d) {
                          clock.advance(d);
                          std::this_thread::sleep_for(1ms);
                        }};
  auto mouse = spawn_link_pad_mouse(slot, c);
  const auto& share = mouse->share();
  pads::PadMouseInput in;
  in.share = 1;
  pads::store_latest_pad_state(*share, in);
  EXPECT_EQ(next_local_line(rx), "pad.mouse=1");
  in.share = 0;
  in.buttons = 1u << 6;  // X: a left click
  // Read before the click is stored, because the thread may act on it at once; the expected line
  // carries this value plus one.
  const std::uint32_t seq = keyboard_seq().load();
  pads::store_latest_pad_state(*share, in);
  EXPECT_EQ(next_local_line(rx), "keyboard.show=0;keyboard.seq=" + std::to_string(seq + 1));
  pads::stop_pad_mouse(*share);
  EXPECT_TRUE(qbtest::wait_until([&] { return !share->mode_on.load(); }));
  // Its end joins the thread, which held the only other reference to the share.
  const std::weak_ptr<pads::PadMouseShare> left = share;
  mouse.reset();
  EXPECT_TRUE(left.expired());
  // This setting outlives the mouse, so it is put back to off for later tests.
  pads::pad_mouse_last_mode().store(false);
  slot.set(std::nullopt);
}

}  // namespace
}  // namespace quorblend::zq
