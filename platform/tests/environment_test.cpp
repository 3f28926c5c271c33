/*
 * Checks setting, reading and removing environment variables, above all the lookup that tries a
 * QUORBLEND_ name first and falls back to its KJ_ twin. The tests change the real environment of
 * the process, so the fixture removes both test variables after each one and no value reaches the
 * next test.
 */
#include <gtest/gtest.h>

#include "platform/environment.hpp"

namespace quorblend::platform {
namespace {

class Environment : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* n : {"QUORBLEND_QBTEST_PORT", "KJ_QBTEST_PORT"}) (void)set_env_var(n, std::nullopt);
  }
};

TEST_F(Environment, legacy_twin_is_read_only_when_the_main_name_is_missing) {
  struct Case {
    const char* name;
    std::optional<const char*> main;
    std::optional<const char*> legacy;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"main only", "7000", std::nullopt, "7000"},
      {"legacy only", std::nullopt, "7100", "7100"},
      {"both: main wins", "7000", "7100", "7000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names are set or removed for each case, since the previous one left its values behind:
    // "legacy only" would otherwise still find the 7000 of "main only".
    ASSERT_TRUE(set_env_var("QUORBLEND_QBTEST_PORT",
                            c.main ? std::optional<std::string_view>(*c.main) : std::nullopt));
    ASSERT_TRUE(set_env_var("KJ_QBTEST_PORT",
                            c.legacy ? std::optional<std::string_view>(*c.legacy) : std::nullopt));
    EXPECT_EQ(env_var("QUORBLEND_QBTEST_PORT"), c.expected);
  }
}

TEST_F(Environment, twin_names) {
  // The twin swaps the prefix and keeps the rest. A name without the prefix, or with nothing after
  // it, has no twin and gives an empty string.
  EXPECT_EQ(legacy_twin_name("QUORBLEND_UI_PORT"), "KJ_UI_PORT");
  EXPECT_EQ(legacy_twin_name("QUORBLEND_USBIP_PORT"), "KJ_USBIP_PORT");
  EXPECT_EQ(legacy_twin_name("LOCALAPPDATA"), "");
  EXPECT_EQ(legacy_twin_name("QUORBLEND_"), "");
}

TEST_F(Environment, values_are_utf8) {
  // The last character lies beyond U+FFFF and takes a surrogate pair in UTF-16, so a detour
  // through a narrow code page would lose it.
  ASSERT_TRUE(set_env_var("QUORBLEND_QBTEST_PORT", "canción \xF0\x9F\x8E\xAE"));
  EXPECT_EQ(env_var("QUORBLEND_QBTEST_PORT"), "canción \xF0\x9F\x8E\xAE");
}

TEST_F(Environment, refuses_bad_names) {
  // An equals sign ends the name in an environment entry, so a name that holds one could not be
  // read back.
  EXPECT_FALSE(set_env_var("", "x"));
  EXPECT_FALSE(set_env_var("A=B", "x"));
}

}  // namespace
}  // namespace quorblend::platform
