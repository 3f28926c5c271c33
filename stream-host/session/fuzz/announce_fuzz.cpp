// An ANNOUNCE body: the stream parameters read from its SDP attributes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "stream_host/session/rtsp.hpp"

// Feeds arbitrary bytes as the body of a fixed ANNOUNCE request, then serialises the reply so that
// path runs too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorblend::host;
  RtspRequest request;
  request.method = "ANNOUNCE";
  request.uri = "rtsp://127.0.0.1";
  request.cseq = 5;
  request.body.assign(reinterpret_cast<const char*>(data), size);
  SdpSettings settings;
  // The body's first bit also selects the encryption rule, so both settings are reached.
  settings.encryption_mandatory = size > 0 && (data[0] & 1) != 0;
  auto [reply, event] = handle_announce(request, settings);
  (void)serialize_rtsp_reply(reply);
  (void)event;
  return 0;
}
