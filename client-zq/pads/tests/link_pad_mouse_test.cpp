#include <gtest/gtest.h>

#include <thread>

#include "qbtest/app_data_sandbox.hpp"
#include "zq/pads/link_pad_mouse.hpp"

namespace quorblend::zq {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> next_local_line(host::Receiver<PanelLine>& rx) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto line = rx.try_receive()) {
      if (const auto* local = std::get_if<PanelLineLocal>(&*line)) return local->text;
    }
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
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
  const std::uint32_t seq = keyboard_seq().load();
  pads::store_latest_pad_state(*share, in);
  EXPECT_EQ(next_local_line(rx), "keyboard.show=0;keyboard.seq=" + std::to_string(seq + 1));
  pads::stop_pad_mouse(*share);
  for (int i = 0; i < 500 && share->mode_on.load(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(share->mode_on.load());
  // Its end joins the thread, which held the only other reference to the share.
  const std::weak_ptr<pads::PadMouseShare> left = share;
  mouse.reset();
  EXPECT_TRUE(left.expired());
  pads::pad_mouse_last_mode().store(false);
  slot.set(std::nullopt);
}

}  // namespace
}  // namespace quorblend::zq
