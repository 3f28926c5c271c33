/*
 * Replaces a file whose content is for its owner alone: the data goes to a newly created temporary
 * file with mode 0600, is flushed, and is renamed over the target. The failures after creation
 * remove the temporary file again.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/private_file.hpp"

namespace quorblend::platform {
namespace {

std::unexpected<Error> errno_failure(const char* what, const std::filesystem::path& path) {
  const int err = errno;
  const ErrorKind kind = (err == EACCES || err == EPERM) ? ErrorKind::AccessDenied
                         : (err == ENOENT)               ? ErrorKind::NotFound
                                                         : ErrorKind::Io;
  return fail(kind, std::string(what) + " " + path_to_utf8(path) + ": " + std::strerror(err),
              static_cast<std::uint32_t>(err));
}

}  // namespace

Result<void> replace_private_file(const std::filesystem::path& target, std::string_view data) {
  // A temporary file left by an interrupted run is removed first, since O_EXCL would otherwise
  // make the open fail.
  const std::filesystem::path temp = sibling_temp(target);
  ::unlink(temp.c_str());
  // O_EXCL: a temporary file someone else planted (with looser permissions) is never written into.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno_failure("no se pudo crear", temp);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Built before close and unlink, which may overwrite errno.
      auto failure = errno_failure("no se pudo escribir", temp);
      ::close(fd);
      ::unlink(temp.c_str());
      return failure;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto failure = errno_failure("no se pudo volcar", temp);
    ::close(fd);
    ::unlink(temp.c_str());
    return failure;
  }
  ::close(fd);
  // The target becomes the temporary file itself, so it takes over mode 0600 whatever permissions
  // the old file had.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    auto failure = errno_failure("no se pudo reemplazar", target);
    ::unlink(temp.c_str());
    return failure;
  }
  return {};
}

}  // namespace quorblend::platform
