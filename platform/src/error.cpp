/*
 * Turns an error into text: the key of its kind, then the detail and the system code when present,
 * as in "platform.error.io: detail (código 5)".
 */
#include "platform/error.hpp"

namespace quorblend::platform {

std::string_view error_key(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "platform.error.notFound";
    case ErrorKind::AccessDenied: return "platform.error.accessDenied";
    case ErrorKind::InvalidData: return "platform.error.invalidData";
    case ErrorKind::Io: return "platform.error.io";
    case ErrorKind::Unsupported: return "platform.error.unsupported";
    case ErrorKind::System: return "platform.error.system";
  }
  // Reached only by a value outside the enumerators.
  return "platform.error.system";
}

std::string to_text(const Error& error) {
  std::string text(error_key(error.kind));
  if (!error.detail.empty()) {
    text += ": ";
    text += error.detail;
  }
  // Zero stands for no system code.
  if (error.os_code != 0) {
    text += " (código ";
    text += std::to_string(error.os_code);
    text += ")";
  }
  return text;
}

}  // namespace quorblend::platform
