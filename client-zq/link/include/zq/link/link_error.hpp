#pragma once
// Errors of the phone link. `IoError` is the error of a byte stream and of the frame layer above it (a
// kind and a message); `LinkError` is the error of the handshake and of its message framing.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace quorblend::zq::link {

enum class IoErrorKind {
  UnexpectedEof,  // the stream ended where more bytes were needed
  WriteZero,      // a write made no progress
  InvalidData,    // bytes that cannot be what they must be (a failed decryption, an oversized frame)
  TimedOut,       // the peer stayed silent too long
  Other,          // anything else, usually with the system's error code
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;   // empty: the system error's text, else the kind's own description
  std::error_code code;  // the system's error, when one caused this

  static IoError from(const std::error_code& code);
  static IoError of(IoErrorKind kind, std::string message = {}) { return IoError{kind, std::move(message), {}}; }
};

// The text a person reads: the message, else the system's description, else the kind's description
// ("unexpected end of file" for a bare end of stream).
std::string to_text(const IoError& error);

template <class T>
using IoResult = std::expected<T, IoError>;

// The texts of the stream's own failures, as the link's peers and logs know them.
inline constexpr const char* kEarlyEof = "early eof";
inline constexpr const char* kDecryptFailed = "descifrado Noise falló";
inline constexpr const char* kEncryptFailed = "cifrado Noise falló";

class LinkError {
 public:
  enum class Kind { Io, Handshake, StaticMismatch, Rejected, TooLarge };

  static LinkError io(IoError error) { return LinkError(Kind::Io, std::move(error), {}, 0); }
  static LinkError handshake(std::string text) { return LinkError(Kind::Handshake, {}, std::move(text), 0); }
  static LinkError static_mismatch() { return LinkError(Kind::StaticMismatch, {}, {}, 0); }
  static LinkError rejected(std::uint8_t status) { return LinkError(Kind::Rejected, {}, {}, status); }
  static LinkError too_large() { return LinkError(Kind::TooLarge, {}, {}, 0); }

  Kind kind() const { return kind_; }
  const IoError& io_error() const { return io_; }        // Io only
  const std::string& text() const { return text_; }      // Handshake only
  std::uint8_t status() const { return status_; }        // Rejected only

 private:
  LinkError(Kind kind, IoError io, std::string text, std::uint8_t status)
      : kind_(kind), io_(std::move(io)), text_(std::move(text)), status_(status) {}

  Kind kind_;
  IoError io_;
  std::string text_;
  std::uint8_t status_;
};

// The debug form that the runtime puts into its "cifrado: " line: the variant name, then the payload in
// parentheses: Io(<text>), Handshake("<text, escaped>"), StaticMismatch, Rejected(3), TooLarge.
std::string debug_text(const LinkError& error);

template <class T>
using LinkResult = std::expected<T, LinkError>;

}  // namespace quorblend::zq::link
