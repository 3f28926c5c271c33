// Framing, parsing and dispatch of one RTSP request, as a connection does them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "stream_host/session/rtsp.hpp"

// Takes raw bytes through the steps in order, stopping quietly where one yields nothing, and
// serialises the reply.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorblend::host;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto total = rtsp_request_size(bytes);
  // The declared size can exceed what has arrived; first() below requires a count within the span.
  if (!total || *total > size) return 0;
  const auto request = parse_rtsp_request(bytes.first(*total));
  if (!request) return 0;
  SdpSettings settings;
  settings.encryption_mandatory = (size & 1) != 0;
  RtspStreams streams{"0123456789ABCDEF", "FEDCBA9876543210", 3, 1, 2, 3};
  auto [reply, event] = dispatch_rtsp_request(*request, settings, streams);
  (void)serialize_rtsp_reply(reply);
  (void)event;
  return 0;
}
