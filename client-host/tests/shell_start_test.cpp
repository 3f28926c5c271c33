#include <gtest/gtest.h>

#include "client_host/shell.hpp"
#include "platform/registry.hpp"
#include "platform/sim/registry_control.hpp"
#include "zq/slots.hpp"

#include <thread>

namespace quorblend::shell {
namespace {

TEST(ShellStart, hidden_start_and_phone_address_from_the_arguments) {
  using Args = std::vector<std::string>;
  zq::UserConfig config;
  config.server = "10.0.0.5:7575";
  struct Case {
    Args args;
    bool start_hidden;
    bool hidden;
    std::string address;
  };
  const Case cases[] = {
      {{}, false, false, "10.0.0.5:7575"},
      {{}, true, true, "10.0.0.5:7575"},
      {{"192.168.1.20", "--tray"}, false, true, "192.168.1.20"},
      {{"--tray", "192.168.1.20"}, false, true, "192.168.1.20"},
      {{"--tray"}, false, true, "10.0.0.5:7575"},
      {{"--minimized"}, false, true, "10.0.0.5:7575"},
      {{"--hidden", "a", "b"}, false, true, "a"},
      {{"--TRAY"}, false, false, "10.0.0.5:7575"},
      // An empty argument counts and gives an empty address.
      {{"", "192.168.1.20"}, false, false, ""},
  };
  for (const auto& c : cases) {
    config.start_hidden = c.start_hidden;
    const StartChoice choice = normal_start_choice(c.args, config);
    EXPECT_EQ(choice.hidden, c.hidden) << (c.args.empty() ? "-" : c.args[0]);
    EXPECT_EQ(choice.phone_address, c.address);
  }
}

TEST(ShellStart, the_run_value_follows_the_choice_in_the_registry) {
  const std::string_view key = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  platform::sim::registry_clear();
  const std::filesystem::path exe = "C:\\Program Files\\Quorblend\\quorblend.exe";
  const auto add = autostart_reg_args(true, exe);
  EXPECT_EQ(add, (std::vector<std::string>{"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "Quorblend", "/t",
                                           "REG_SZ", "/d", "\"C:\\Program Files\\Quorblend\\quorblend.exe\" --tray", "/f"}));
  EXPECT_TRUE(autostart_reg_args(true, std::nullopt).empty());
  run_system_reg(add);
  EXPECT_EQ(platform::read_registry_string(platform::RegistryRoot::CurrentUser, key, "Quorblend"),
            "\"C:\\Program Files\\Quorblend\\quorblend.exe\" --tray");

  // Off deletes it; deleting a value that is not there changes nothing and reports nothing.
  set_autostart(false);
  EXPECT_EQ(platform::read_registry_string(platform::RegistryRoot::CurrentUser, key, "Quorblend"), std::nullopt);
  set_autostart(false);
  // On writes the running program's own path.
  set_autostart(true);
  const auto value = platform::read_registry_string(platform::RegistryRoot::CurrentUser, key, "Quorblend");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "\"" + own_executable_path()->string() + "\" --tray");
  platform::sim::registry_clear();
}

TEST(ShellStart, user_events_reach_the_loop_in_order_from_any_thread) {
  auto queue = std::make_shared<UserEventQueue>();
  int wakes = 0;
  UserEventQueue woken([&] { ++wakes; });
  EXPECT_TRUE(woken.post("min"));
  EXPECT_EQ(wakes, 1);
  install_window_hook(queue);
  std::thread poster([] {
    for (int i = 0; i < 3; ++i) (*zq::window_hook_slot().current())();
  });
  poster.join();
  EXPECT_TRUE(queue->post("close"));
  EXPECT_EQ(queue->take(std::chrono::milliseconds(0)),
            (std::vector<std::string>{"tray-show", "tray-show", "tray-show", "close"}));
  EXPECT_TRUE(queue->take(std::chrono::milliseconds(1)).empty());
  queue->close();
  EXPECT_FALSE(queue->post("tray-show"));
  zq::window_hook_slot().set(nullptr);
}

}  // namespace
}  // namespace quorblend::shell
