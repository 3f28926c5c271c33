/*
 * Writes a private file twice and then asks the system itself who may open it: the mode bits on
 * POSIX, the access control list on Windows. A second test checks that a missing parent folder is
 * reported as an error.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#else
#include <windows.h>

#include <aclapi.h>

#include <cstdint>
#include <vector>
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
  // The second write goes over an existing file, so the permission checks below see the result of
  // a replacement, not of a first creation.
  ASSERT_TRUE(replace_private_file(target, "segundo").has_value());
  EXPECT_EQ(read_file(target).value(), "segundo");
  // A temporary file left behind would be a second copy of the secret.
  EXPECT_FALSE(std::filesystem::exists(sibling_temp(target)));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 is read and write for the owner and nothing for group
  // or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#else
  // Points into the block returned through sd, so it is not freed itself, and sd must stay until
  // the entries have been walked.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(target.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  // A file with a null list is open to everyone, unlike one with an empty list, which is open to
  // no one.
  ASSERT_NE(dacl, nullptr);
  // Only the user, and the system itself (Wine adds LocalSystem to every new file), may open it.
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  // The first query passes no buffer and serves only to learn the size, since the SID that follows
  // the structure varies in length.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> user(size);
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
  ::CloseHandle(token);
  // Points into the user buffer, which has to outlive the loop.
  PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  ASSERT_TRUE(::AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
  // Without this flag a list with no entries would pass the loop, though it locks the user out
  // too.
  bool user_allowed = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
    // Only plain allow entries are compared; a deny entry lets nobody in.
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    if (::EqualSid(sid, me)) {
      user_allowed = true;
    } else {
      EXPECT_TRUE(::EqualSid(sid, system)) << "ACE " << i << " lets someone else in";
    }
  }
  ::FreeSid(system);
  EXPECT_TRUE(user_allowed);
  ::LocalFree(sd);
#endif
}

TEST(PrivateFile, a_missing_folder_is_an_error_not_a_crash) {
  qbtest::TempDir dir;
  EXPECT_FALSE(replace_private_file(dir.path() / "no" / "such" / "x.txt", "x").has_value());
}

}  // namespace
}  // namespace quorblend::platform
