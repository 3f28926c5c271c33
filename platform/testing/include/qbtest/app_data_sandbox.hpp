#pragma once
// Points LOCALAPPDATA at a fresh folder for the whole test binary, so config.ini, the log file and the
// host's stores of the tests never touch the user's own.

#include <gtest/gtest.h>

#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "qbtest/temp_dir.hpp"

namespace qbtest {

class AppDataSandbox : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    quorblend::platform::set_env_var("LOCALAPPDATA", quorblend::platform::path_to_utf8(dir_->path()));
  }
  void TearDown() override { dir_.reset(); }
  const std::filesystem::path& path() const { return dir_->path(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

inline AppDataSandbox* const app_data_sandbox =
    static_cast<AppDataSandbox*>(::testing::AddGlobalTestEnvironment(new AppDataSandbox));

}  // namespace qbtest
