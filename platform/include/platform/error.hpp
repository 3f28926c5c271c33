#pragma once
// Failures of the OS services. Each kind's text is the UI message key; a Windows (or errno) failure
// keeps its code so the caller can log it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorblend::platform {

enum class ErrorKind {
  NotFound,      // the file, variable or key does not exist
  AccessDenied,  // exists but this user may not use it
  InvalidData,   // the bytes are not what they must be (a tampered blob, bad text)
  Io,            // reading or writing failed
  Unsupported,   // this PC cannot do it
  System,        // any other OS failure; os_code says which
};

struct Error {
  ErrorKind kind = ErrorKind::System;
  std::uint32_t os_code = 0;  // GetLastError() / HRESULT on Windows, errno on the simulated PC
  std::string detail;
};

std::string_view error_key(ErrorKind kind);

// "platform.error.notFound: <detail> (código 2)"
std::string to_text(const Error& error);

template <class T>
using Result = std::expected<T, Error>;

using Bytes = std::vector<std::uint8_t>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string detail, std::uint32_t os_code = 0) {
  return std::unexpected(Error{kind, os_code, std::move(detail)});
}

}  // namespace quorblend::platform
