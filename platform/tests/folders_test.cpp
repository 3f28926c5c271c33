/*
 * Checks that the data folders are derived from LOCALAPPDATA as it stands at the time of the call,
 * and that paths survive the trip to UTF-8 and back. The variable belongs to the whole process, so
 * the fixture saves it before each test and puts it back afterwards.
 */
#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "qbtest/temp_dir.hpp"

namespace quorblend::platform {
namespace {

class Folders : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = env_var_exact("LOCALAPPDATA"); }
  void TearDown() override {
    (void)set_env_var("LOCALAPPDATA", saved_ ? std::optional<std::string_view>(*saved_) : std::nullopt);
  }
  // Empty when the variable was not set at all; TearDown then removes it instead of leaving an
  // empty value.
  std::optional<std::string> saved_;
};

TEST_F(Folders, app_and_host_folders_follow_localappdata) {
  qbtest::TempDir dir;
  // This folder does not exist yet, so ensure_dir below has to create three levels: this one,
  // Quorblend and host. The space and the ñ take the name through the UTF-8 conversion as well.
  const std::string root = path_to_utf8(dir.path() / "Datos ñ");
  ASSERT_TRUE(set_env_var("LOCALAPPDATA", root));
  EXPECT_EQ(app_data_dir(), path_from_utf8(root) / "Quorblend");
  EXPECT_EQ(host_data_dir(), path_from_utf8(root) / "Quorblend" / "host");
  ASSERT_TRUE(ensure_dir(*host_data_dir()));
  EXPECT_TRUE(std::filesystem::is_directory(*host_data_dir()));
  EXPECT_TRUE(ensure_dir(*host_data_dir())) << "an existing folder is fine";
}

TEST_F(Folders, executable_folder_holds_this_test) {
  auto dir = executable_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
}

TEST_F(Folders, utf8_paths_round_trip) {
  const std::string name = "Juegos \xF0\x9F\x8E\xAE y más";
  EXPECT_EQ(path_to_utf8(path_from_utf8(name)), name);
}

}  // namespace
}  // namespace quorblend::platform

#ifndef _WIN32
namespace quorblend::platform {
namespace {

TEST_F(Folders, simulated_pc_falls_back_to_local_share_without_localappdata) {
  auto home = env_var_exact("HOME");
  ASSERT_TRUE(home);
  // The fixture restores the variable afterwards; until then the folder can only come from HOME.
  ASSERT_TRUE(set_env_var("LOCALAPPDATA", std::nullopt));
  EXPECT_EQ(app_data_dir(), path_from_utf8(*home) / ".local" / "share" / "Quorblend");
}

}  // namespace
}  // namespace quorblend::platform
#endif
