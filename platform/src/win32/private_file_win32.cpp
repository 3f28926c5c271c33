/*
 * Replaces a file with one whose access list names only the current user. The user's SID goes into
 * a one-entry list, a temporary file is created with that list, and once written and flushed it is
 * moved over the target. The list applies from the file's creation, so the data is not first
 * written under the folder's inherited rights.
 */
#include <windows.h>

#include <aclapi.h>

#include <memory>
#include <vector>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/private_file.hpp"
#include "unique_handle.hpp"

namespace quorblend::platform {
namespace {

std::unexpected<Error> last_error(const char* what, const std::filesystem::path& path) {
  const DWORD err = ::GetLastError();
  const ErrorKind kind = err == ERROR_ACCESS_DENIED ? ErrorKind::AccessDenied
                         : (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? ErrorKind::NotFound
                                                                                         : ErrorKind::Io;
  return fail(kind, std::string(what) + " " + path_to_utf8(path), err);
}

// The current user's SID, copied out of the process token.
Result<std::vector<std::uint8_t>> current_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return fail(ErrorKind::System, "OpenProcessToken", ::GetLastError());
  }
  win32::UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // The size query above is expected to fail and only sets size; the length varies because the SID
  // is stored behind the TOKEN_USER.
  std::vector<std::uint8_t> buf(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return fail(ErrorKind::System, "GetTokenInformation", ::GetLastError());
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  // User.Sid points into buf, so the SID is copied out before buf is destroyed on return.
  const DWORD sid_len = ::GetLengthSid(user->User.Sid);
  std::vector<std::uint8_t> sid(sid_len);
  if (!::CopySid(sid_len, sid.data(), user->User.Sid)) return fail(ErrorKind::System, "CopySid", ::GetLastError());
  return sid;
}

}  // namespace

Result<void> replace_private_file(const std::filesystem::path& target, std::string_view data) {
  auto sid = current_user_sid();
  if (!sid) return std::unexpected(sid.error());
  // One allow entry for the user, protected from the folder's inherited entries.
  const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + static_cast<DWORD>(sid->size());
  std::vector<std::uint8_t> acl_buf(acl_size);
  auto* acl = reinterpret_cast<ACL*>(acl_buf.data());
  SECURITY_DESCRIPTOR sd;
  if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, reinterpret_cast<PSID>(sid->data())) ||
      !::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return fail(ErrorKind::System, "descriptor de seguridad", ::GetLastError());
  }
  // sa points to sd and sd points into acl_buf without copying, so all three must live until
  // CreateFileW returns.
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};

  const std::filesystem::path temp = sibling_temp(target);
  ::DeleteFileW(temp.c_str());
  {
    // Windows ignores the security descriptor when it opens an existing file. CREATE_NEW fails in
    // that case instead, which is why a leftover temporary file is deleted first.
    win32::UniqueHandle file(
        ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return last_error("no se pudo crear", temp);
    DWORD wrote = 0;
    if (!data.empty() && (!::WriteFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &wrote, nullptr) ||
                          wrote != data.size())) {
      // Built before the close and the delete, which can change the last-error value.
      auto failure = last_error("no se pudo escribir", temp);
      file.reset();
      ::DeleteFileW(temp.c_str());
      return failure;
    }
    if (!::FlushFileBuffers(file.get())) {
      auto failure = last_error("no se pudo volcar", temp);
      file.reset();
      ::DeleteFileW(temp.c_str());
      return failure;
    }
  }
  // A move keeps the moved file's own security descriptor, so the target ends up as private as the
  // temporary file was.
  auto moved = move_replacing(temp, target);
  // moved already carries its error code, so this delete cannot disturb it.
  if (!moved) ::DeleteFileW(temp.c_str());
  return moved;
}

}  // namespace quorblend::platform
