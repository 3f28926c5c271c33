/*
 * Turns link errors into text: to_text gives the readable message of an I/O error, and debug_text
 * gives a tagged form for any link error, using to_text for the I/O case.
 */
#include "zq/link/link_error.hpp"

#include <cstdio>

namespace quorblend::zq::link {
namespace {

const char* kind_description(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::Other: return "other error";
  }
  return "other error";
}

// Quotes a text the way a debug dump shows a string: printable characters as they are (non-ASCII
// included), quotes and backslashes escaped, control characters as \n, \r, \t or \u{..}.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

IoError IoError::from(const std::error_code& code) {
  IoError error;
  error.code = code;
  error.kind = IoErrorKind::Other;
  // Comparing with the portable condition also matches a platform's own timeout codes. Other codes
  // stay Other, and the original code is kept for the text.
  if (code == std::errc::timed_out) error.kind = IoErrorKind::TimedOut;
  return error;
}

// The most specific source wins: an explicit message, then the system code with its number, then
// the fixed text for the kind.
std::string to_text(const IoError& error) {
  if (!error.message.empty()) return error.message;
  if (error.code) return error.code.message() + " (código " + std::to_string(error.code.value()) + ")";
  return kind_description(error.kind);
}

std::string debug_text(const LinkError& error) {
  switch (error.kind()) {
    case LinkError::Kind::Io: return "Io(" + to_text(error.io_error()) + ")";
    case LinkError::Kind::Handshake: return "Handshake(" + quoted(error.text()) + ")";
    case LinkError::Kind::StaticMismatch: return "StaticMismatch";
    case LinkError::Kind::Rejected: return "Rejected(" + std::to_string(error.status()) + ")";
    case LinkError::Kind::TooLarge: return "TooLarge";
  }
  return "?";
}

}  // namespace quorblend::zq::link
