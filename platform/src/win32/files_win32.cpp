/*
 * Reads, replaces, moves and appends to files, returning a failure with a kind, the path and the
 * Windows code. A replacement is written to a temporary file, flushed and closed, and only then
 * moved over the target, so the target keeps its old contents if an earlier step fails. Both
 * functions that replace go through one retrying move, which hands its failure on in the thread's
 * last-error value.
 */
#include <windows.h>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "unique_handle.hpp"

namespace quorblend::platform {
namespace {

ErrorKind kind_of(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return ErrorKind::AccessDenied;
    default: return ErrorKind::Io;
  }
}

// Call it straight after the failed call: it reads the thread's last-error value, which a later
// Windows call may overwrite.
std::unexpected<Error> last_error(const char* what, const std::filesystem::path& path) {
  const DWORD err = ::GetLastError();
  return fail(kind_of(err), std::string(what) + " " + path_to_utf8(path), err);
}

// A virus scanner, the search indexer or one of our own readers may hold the target open for a moment;
// the move is refused while they do, so try again for up to about a second before giving up.
bool move_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD err = ::GetLastError();
    // Only refusals that may pass are retried. attempt runs from 0 to 100, so there are at most
    // 101 tries with 100 sleeps of 10 ms between them.
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || attempt >= 100) {
      ::SetLastError(err);
      return false;
    }
    ::Sleep(10);
  }
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  // Share everything, so a replacing write can move its new file over this one while we read.
  win32::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error("no se pudo abrir", path);
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &got, nullptr)) return last_error("no se pudo leer", path);
    // Success with zero bytes marks the end of the file, so an empty file gives an empty string.
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

// temp must be on the same volume as target, because the move is not given MOVEFILE_COPY_ALLOWED.
// A file already at temp is overwritten.
Result<void> replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                          const std::filesystem::path& temp) {
  {
    win32::UniqueHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return last_error("no se pudo crear", temp);
    std::size_t done = 0;
    while (done < data.size()) {
      // WriteFile takes a 32-bit length, so the data goes out in pieces of at most 1 GiB: 2.5 GiB
      // goes as 1, 1 and 0.5 when each write is complete.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
      DWORD wrote = 0;
      if (!::WriteFile(file.get(), data.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
        // The error is built first because the clean-up can change the last-error value. The
        // handle shares nothing, so it must be closed before the delete can work.
        auto failure = last_error("no se pudo escribir", temp);
        file.reset();
        ::DeleteFileW(temp.c_str());
        return failure;
      }
      done += wrote;
    }
    if (!::FlushFileBuffers(file.get())) {
      auto failure = last_error("no se pudo volcar", temp);
      file.reset();
      ::DeleteFileW(temp.c_str());
      return failure;
    }
  }
  // The block above has closed the handle; while open without sharing it would make this move
  // fail.
  if (!move_over(temp, target)) {
    auto failure = last_error("no se pudo reemplazar", target);
    ::DeleteFileW(temp.c_str());
    return failure;
  }
  return {};
}

Result<void> move_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!move_over(from, to)) {
    return last_error("no se pudo mover", from);
  }
  return {};
}

Result<void> append_file(const std::filesystem::path& path, std::string_view data) {
  // FILE_APPEND_DATA alone (no FILE_WRITE_DATA) makes every write go to the end of the file atomically.
  win32::UniqueHandle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error("no se pudo abrir", path);
  std::size_t done = 0;
  while (done < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(file.get(), data.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
      return last_error("no se pudo escribir", path);
    }
    done += wrote;
  }
  return {};
}

}  // namespace quorblend::platform
