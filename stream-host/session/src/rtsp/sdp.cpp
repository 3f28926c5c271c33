/*
 * Decides the answer to each RTSP request and the settings those answers rest on.
 * make_sdp_settings derives the settings from the host's inputs, and settings_for_peer tightens a
 * copy for one peer. dispatch_rtsp_request then picks a handler by method: DESCRIBE prints the
 * settings, ANNOUNCE is judged against them, and SETUP reads only the stream data. Its result
 * pairs the reply with an event for the session, or none.
 */
#include <algorithm>

#include "core/net_address.hpp"
#include "stream_host/session/rtsp.hpp"

namespace quorblend::host {

SdpSettings make_sdp_settings(const SdpInputs& in) {
  SdpSettings s;
  s.encryption_supported = in.media_encryption ? 7 : 1;
  s.encryption_requested = 1;
  // The pen and touch capability counts only when native pen and touch is on; the gamepad adds 2
  // independently.
  s.feature_flags = (in.native_pen_touch ? in.pen_touch_capability : 0) | (in.stream_gamepad ? 2u : 0u);
  s.hevc = (in.codec_modes & 0x100) != 0;
  s.av1 = (in.codec_modes & 0x10000) != 0;
  s.ref_pic_invalidation = in.ref_pic_invalidation;
  // Stays off until settings_for_peer turns it on for a particular peer.
  s.encryption_mandatory = false;
  return s;
}

SdpSettings settings_for_peer(SdpSettings settings, bool encryption_mandatory_outside, const IpAddress& peer,
                              bool relayed) {
  // A relayed peer counts as outside even when its address is a local one.
  if (encryption_mandatory_outside && (relayed || !is_local_network_address(peer))) {
    // Asks for everything the host supports: 1 | 7 gives 7 with media encryption, and 1 stays 1
    // without.
    settings.encryption_requested |= settings.encryption_supported;
    settings.encryption_mandatory = true;
  }
  return settings;
}

namespace {

struct OpusLayout {
  std::uint32_t channels, streams, coupled;
  std::vector<std::uint32_t> mapping;
};

std::string surround_digits(std::uint32_t channels) {
  OpusLayout l;
  switch (channels) {
    case 6: l = {6, 4, 2, {0, 1, 2, 3, 4, 5}}; break;
    case 8: l = {8, 5, 3, {0, 1, 2, 3, 4, 5, 6, 7}}; break;
    // Any other channel count is described as stereo.
    default: l = {2, 1, 1, {0, 1}}; break;
  }
  // The description lists the low-frequency channel last, unlike the encoder's own mapping.
  if (l.mapping.size() >= 4) std::rotate(l.mapping.begin() + 3, l.mapping.begin() + 4, l.mapping.end());
  // Six channels give "642012453": 6, 4 and 2, then the mapping with its fourth entry moved to the
  // end. Values are single digits, so they need no separator.
  std::string out = std::to_string(l.channels) + std::to_string(l.streams) + std::to_string(l.coupled);
  for (auto m : l.mapping) out += std::to_string(m);
  return out;
}

}  // namespace

std::string describe_body(const SdpSettings& s) {
  std::string out;
  out += "a=x-ss-general.featureFlags:" + std::to_string(s.feature_flags) + "\n";
  out += "a=x-ss-general.encryptionSupported:" + std::to_string(s.encryption_supported) + "\n";
  out += "a=x-ss-general.encryptionRequested:" + std::to_string(s.encryption_requested) + "\n";
  // These three lines appear only when the feature is on; nothing is written for one that is off.
  if (s.ref_pic_invalidation) out += "a=x-nv-video[0].refPicInvalidation:1\n";
  if (s.hevc) out += "sprop-parameter-sets=AAAAAU\n";
  if (s.av1) out += "a=rtpmap:98 AV1/90000\n";
  for (std::uint32_t channels : {2u, 2u, 6u, 8u}) out += "a=fmtp:97 surround-params=" + surround_digits(channels) + "\n";
  return out;
}

RtspReply handle_setup(const RtspRequest& request, const RtspStreams& streams) {
  constexpr std::string_view kMarker = "streamid=";
  // Stays empty when the URI has no marker; it then equals none of the names below and ends in
  // 404.
  std::optional<std::string_view> name;
  const std::string_view uri = request.uri;
  if (const auto at = uri.find(kMarker); at != std::string_view::npos) {
    std::string_view after = uri.substr(at + kMarker.size());
    // Cut at a second marker first, then at a slash, so "streamid=video/0/0" gives "video".
    after = after.substr(0, after.find(kMarker));
    name = after.substr(0, after.find('/'));
  }
  RtspReply reply = with_header(rtsp_ok(request.cseq), "Session", std::string(kRtspSessionId));
  if (name == "video") {
    reply = with_header(std::move(reply), "Transport", "server_port=" + std::to_string(streams.video_port));
    return with_ping_payload(std::move(reply), streams.video_ping_payload);
  }
  if (name == "audio") {
    reply = with_header(std::move(reply), "Transport", "server_port=" + std::to_string(streams.audio_port));
    return with_ping_payload(std::move(reply), streams.audio_ping_payload);
  }
  if (name == "control") {
    // Control carries the connect data where video and audio carry a ping payload.
    reply = with_header(std::move(reply), "Transport", "server_port=" + std::to_string(streams.control_port));
    return with_connect_data(std::move(reply), streams.connect_data);
  }
  // Built afresh, so the 404 doesn't carry the Session header prepared above.
  return rtsp_status(request.cseq, 404);
}

std::pair<RtspReply, std::optional<RtspEvent>> dispatch_rtsp_request(const RtspRequest& request,
                                                                     const SdpSettings& settings,
                                                                     const std::optional<RtspStreams>& streams) {
  const std::string& m = request.method;
  // Methods are compared exactly; lower-case "options" falls through to the 400 at the end.
  if (m == "OPTIONS") {
    return {with_header(rtsp_ok(request.cseq), "Public", "OPTIONS, DESCRIBE, SETUP, ANNOUNCE, PLAY"), std::nullopt};
  }
  if (m == "DESCRIBE") {
    RtspReply r = rtsp_ok(request.cseq);
    r.body = describe_body(settings);
    return {std::move(r), std::nullopt};
  }
  if (m == "SETUP") {
    // Ports and payloads exist only once streams are set, hence 503 until then. OPTIONS, DESCRIBE
    // and PLAY are answered without them.
    if (!streams) return {rtsp_status(request.cseq, 503), std::nullopt};
    return {handle_setup(request, *streams), std::nullopt};
  }
  if (m == "ANNOUNCE") {
    if (!streams) return {rtsp_status(request.cseq, 503), std::nullopt};
    return handle_announce(request, settings);
  }
  if (m == "PLAY") return {rtsp_ok(request.cseq), rtsp_event::Played{}};
  return {rtsp_status(request.cseq, 400), std::nullopt};
}

}  // namespace quorblend::host
