#include <gtest/gtest.h>

#include "client_host/shell.hpp"
#include "platform/registry.hpp"
#include "platform/sim/registry_control.hpp"
#include "zq/bus/messages.hpp"
#include "zq/bus/slots.hpp"

#include <condition_variable>
#include <mutex>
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

// The tray's toggle returns while reg.exe still runs, and two quick toggles reach the registry in the
// order given: the value ends as the second one left it.
TEST(ShellStart, start_with_windows_runs_off_the_caller_in_order) {
  const std::string_view key = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  platform::sim::registry_clear();
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::vector<bool> applied;
  std::thread::id applied_on;
  {
    AutostartQueue queue([&](bool on) {
      std::unique_lock lock(mutex);
      // reg.exe taking its time: nothing is applied until the test lets it.
      changed.wait(lock, [&] { return open; });
      applied_on = std::this_thread::get_id();
      applied.push_back(on);
      lock.unlock();
      set_autostart(on);
    });
    queue.post(true);
    queue.post(false);
    {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(applied.empty()) << "the caller waited for reg.exe";
      open = true;
    }
    changed.notify_all();
  }  // the queue's end applies what it holds and joins its thread
  EXPECT_EQ(applied, (std::vector<bool>{true, false}));
  EXPECT_NE(applied_on, std::this_thread::get_id());
  EXPECT_EQ(platform::read_registry_string(platform::RegistryRoot::CurrentUser, key, "Quorblend"), std::nullopt);

  // Five quick toggles on the real path end as the last one left them (on).
  {
    AutostartQueue queue;
    for (int i = 0; i < 5; ++i) queue.post(i % 2 == 0);
  }
  EXPECT_TRUE(platform::read_registry_string(platform::RegistryRoot::CurrentUser, key, "Quorblend").has_value());
  platform::sim::registry_clear();
}

// The tray's and the message box's language: the page's as stored, else the page's choice for the
// Windows display language (an English Windows gets English, not the configuration's default).
TEST(ShellStart, windows_facing_texts_follow_the_page_language_rule) {
  EXPECT_EQ(windows_facing_language(std::nullopt, "en-US"), "en");
  EXPECT_EQ(windows_facing_language(std::nullopt, "de-DE"), "de");
  EXPECT_EQ(windows_facing_language(std::nullopt, "zh-HK"), "zh-TW");
  EXPECT_EQ(windows_facing_language(std::nullopt, ""), "en");
  EXPECT_EQ(windows_facing_language(std::string("ja"), "en-US"), "ja");
  EXPECT_EQ(windows_facing_language(std::string("es"), "en-US"), "es");
  EXPECT_EQ(windows_facing_language(std::string(), "fr-FR"), "fr");
  EXPECT_EQ(zq::translate_key(windows_facing_language(std::nullopt, "en-GB"), "win.noWebView"),
            zq::translate_key("en", "win.noWebView"));
  EXPECT_NE(zq::translate_key("en", "win.noWebView"), zq::translate_key("es", "win.noWebView"));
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
