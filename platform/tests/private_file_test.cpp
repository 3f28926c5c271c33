#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#else
#include <windows.h>

#include <aclapi.h>
#endif

#include "platform/files.hpp"
#include "platform/private_file.hpp"
#include "qbtest/temp_dir.hpp"

namespace quorblend::platform {
namespace {

TEST(PrivateFile, replaces_the_file_and_leaves_only_the_user_in) {
  qbtest::TempDir dir;
  const auto target = dir.path() / "ui-token.txt";
  ASSERT_TRUE(replace_private_file(target, "primero").has_value());
  ASSERT_TRUE(replace_private_file(target, "segundo").has_value());
  EXPECT_EQ(read_file(target).value(), "segundo");
  EXPECT_FALSE(std::filesystem::exists(sibling_temp(target)));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#else
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl->AceCount, 1);
  ::LocalFree(sd);
#endif
}

TEST(PrivateFile, a_missing_folder_is_an_error_not_a_crash) {
  qbtest::TempDir dir;
  EXPECT_FALSE(replace_private_file(dir.path() / "no" / "such" / "x.txt", "x").has_value());
}

}  // namespace
}  // namespace quorblend::platform
