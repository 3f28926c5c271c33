#pragma once
// Failures of the stream endpoints. The kind's key is the page message key; the detail is what the log
// line shows (the system's text for a socket failure).

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace quorblend::host {

enum class StreamErrorKind {
  Bind,           // a port could not be bound
  NoIpv6,         // an IPv6 destination on a port that serves IPv4 only
  Io,             // any other socket failure
  Thread,         // a media or command thread could not be started
};

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::Io;
  boost::system::error_code code;
  std::string detail;

  std::string_view key() const;
  // The text for the log: the detail, else the system's message for the code.
  std::string text() const;
};

StreamError stream_error(StreamErrorKind kind, const boost::system::error_code& code);

}  // namespace quorblend::host
