/*
 * Turns a stream failure into a text key chosen by its kind and a readable message, where a
 * non-empty detail wins over the error code's own message.
 */
#include "stream_host/transport/stream_error.hpp"

namespace quorblend::host {

std::string_view StreamError::key() const {
  switch (kind) {
    case StreamErrorKind::Bind: return "host.error.bind";
    case StreamErrorKind::NoIpv6: return "host.error.noIpv6";
    case StreamErrorKind::Io: return "host.error.io";
    case StreamErrorKind::Thread: return "host.error.thread";
  }
  // Reached by a kind that has no case above.
  return "host.error.io";
}

std::string StreamError::text() const {
  if (!detail.empty()) return detail;
  return code.message();
}

StreamError stream_error(StreamErrorKind kind, const boost::system::error_code& code) {
  return StreamError{kind, code, code.message()};
}

}  // namespace quorblend::host
