/*
 * Reads, replaces, moves and appends to files with POSIX calls, turning errno into the platform's
 * errors. A replacement is written whole to a temporary file, flushed to disk and then renamed
 * over the target, so a reader finds either the old content or the new one. Descriptors are held
 * by a small owner class that closes them on the early returns.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace quorblend::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership: the destructor then leaves the descriptor alone, and the caller has to
  // close it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

ErrorKind kind_of(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::AccessDenied;
    default: return ErrorKind::Io;
  }
}

std::unexpected<Error> errno_failure(const char* what, const std::filesystem::path& path) {
  // Saved first, because building the message may itself change errno. Callers likewise build the
  // failure before they unlink anything.
  const int err = errno;
  return fail(kind_of(err), std::string(what) + " " + path_to_utf8(path) + ": " + std::strerror(err),
              static_cast<std::uint32_t>(err));
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno_failure("no se pudo abrir", path);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure("no se pudo leer", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                          const std::filesystem::path& temp) {
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return errno_failure("no se pudo crear", temp);
    std::size_t done = 0;
    // write may take just part of the data, so the loop goes on from where it stopped; empty data
    // skips it and leaves an empty file.
    while (done < data.size()) {
      const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        auto failure = errno_failure("no se pudo escribir", temp);
        ::unlink(temp.c_str());
        return failure;
      }
      done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the new name with missing
    // content. If fsync fails, release is not reached and the destructor closes the descriptor.
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
      auto failure = errno_failure("no se pudo volcar", temp);
      ::unlink(temp.c_str());
      return failure;
    }
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    auto failure = errno_failure("no se pudo reemplazar", target);
    ::unlink(temp.c_str());
    return failure;
  }
  // The rename itself must reach the disk too, or a crash could bring the old file back.
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The target is already replaced here, so trouble with the directory is not reported as a
  // failure.
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

// rename works within one file system; across two it fails with EXDEV, which comes back as Io.
Result<void> move_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_failure("no se pudo mover", from);
  return {};
}

Result<void> append_file(const std::filesystem::path& path, std::string_view data) {
  // O_APPEND makes each write land whole at the end, even with several writers.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errno_failure("no se pudo abrir", path);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes written by earlier rounds stay in the file when a later one fails.
      return errno_failure("no se pudo escribir", path);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace quorblend::platform
