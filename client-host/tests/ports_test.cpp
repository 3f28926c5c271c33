/*
 * Checks how port numbers are parsed from text and picked from environment variables, where an
 * older variable name still works but logs a warning. The tests change the process environment and
 * read the shared log tail, so each case sets both UI variables itself and the variables are unset
 * afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_host/ports.hpp"
#include "platform/environment.hpp"
#include "qbtest/app_data_sandbox.hpp"
#include "zq/core/log.hpp"

namespace quorblend::shell {
namespace {

// Matches line endings only, so whatever the log puts before the message does not matter.
bool log_has(const std::string& line) {
  for (const auto& l : zq::log_tail().lines()) {
    if (l.ends_with(line)) return true;
  }
  return false;
}

TEST(Ports, port_values_read_strictly) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // One leading plus is accepted, but spaces, a minus and zero are not; "000080" is refused
  // although its digits make 80.
  const Case cases[] = {
      {"8000", 8000}, {"+8000", 8000}, {"65535", 65535}, {"1", 1},        {" 8000", std::nullopt},
      {"8000 ", std::nullopt}, {"70000", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt},     {"-5", std::nullopt},    {"0", std::nullopt}, {"00000", std::nullopt},
      {"12a", std::nullopt},   {"000080", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_port_value(c.text), c.port) << '"' << c.text << '"';
}

TEST(Ports, the_main_variable_wins_and_the_legacy_one_warns) {
  struct Case {
    std::optional<std::string> main;
    std::optional<std::string> legacy;
    std::uint16_t port;
    bool warns;
  };
  // An unusable main value counts as unset: "abc" with "8001" gives 8001 and warns, while "70000"
  // alone gives the default 7580. An unusable old value gives no warning.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 7580, false},
      {std::nullopt, "8000", 8000, true},
      {"abc", "8001", 8001, true},
      {"+8002", std::nullopt, 8002, false},
      {"8003", "9000", 8003, false},
      {"70000", std::nullopt, 7580, false},
      {" 8004", "bad", 7580, false},
  };
  const std::string warning = "aviso: la variable KJ_UI_PORT está obsoleta; renómbrala a QUORBLEND_UI_PORT";
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::set_env_var("QUORBLEND_UI_PORT", c.main));
    ASSERT_TRUE(platform::set_env_var("KJ_UI_PORT", c.legacy));
    // Without this separator, the "+8002" case would find the previous case's warning still last
    // in the log.
    zq::log_message("prueba: separador");
    EXPECT_EQ(ui_port_from_env(), c.port);
    EXPECT_EQ(zq::log_tail().lines().back().ends_with(warning), c.warns) << c.port;
  }
  platform::set_env_var("QUORBLEND_UI_PORT", std::nullopt);
  platform::set_env_var("KJ_UI_PORT", std::nullopt);

  platform::set_env_var("KJ_USBIP_PORT", "3241");
  EXPECT_EQ(usbip_port_from_env(), 3241);
  EXPECT_TRUE(log_has("aviso: la variable KJ_USBIP_PORT está obsoleta; renómbrala a QUORBLEND_USBIP_PORT"));
  platform::set_env_var("KJ_USBIP_PORT", std::nullopt);
  // With the old variable gone, the default 3240 returns, provided QUORBLEND_USBIP_PORT is not set
  // outside the test.
  EXPECT_EQ(usbip_port_from_env(), 3240);
}

}  // namespace
}  // namespace quorblend::shell
