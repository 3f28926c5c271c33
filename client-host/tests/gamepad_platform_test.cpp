#include <gtest/gtest.h>

#include "client_host/gamepad_probe.hpp"
#include "zq/bus/slots.hpp"

namespace quorblend::shell {
namespace {

// The system's own pad list (Windows.Gaming.Input under Wine, the simulated PC here) has no pad: the
// test through the hook the UI bridge calls answers with the explanation.
TEST(GamepadPlatform, the_hook_reports_that_windows_lists_no_pad) {
  install_gamepad_test_hook();
  const auto hook = zq::gamepad_test_hook_slot().current();
  ASSERT_TRUE(hook);
  EXPECT_EQ((*hook)("probe", ""), std::string(kNoPadText));
  subscribe_game_input();  // ignores every failure
  zq::gamepad_test_hook_slot().set(nullptr);
}

}  // namespace
}  // namespace quorblend::shell
