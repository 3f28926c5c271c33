/*
 * Checks the host's RTSP handling from raw bytes to stream settings: finding where a request ends,
 * splitting it into fields, serializing replies, describing the session, and turning an ANNOUNCE
 * body into stream parameters. Most tests are tables of input and exact expected output, so a new
 * edge case is usually one more row. The ANNOUNCE tests start from one complete attribute set,
 * change or append lines, and look at the pair returned by handle_announce: a reply and an
 * optional event. That event is absent on a 400, holds the parameters on a 200, and describes the
 * refusal on a 403.
 */
#include <gtest/gtest.h>

#include "core/net_address.hpp"
#include "stream_host/session/rtsp.hpp"

namespace quorblend::host {
namespace {

// The span only views the string's storage, so the string must outlive every use of the result.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A size is the head, including its blank line, plus the declared body length. None of these
// inputs carries a body, so the answer must come from the head alone, before the body has arrived.
TEST(RtspFraming, content_length_table) {
  struct Case {
    std::string raw;
    std::optional<std::size_t> size;
  };
  const std::string h = "ANNOUNCE x RTSP/1.0\r\n";
  // Without the blank line the size is unknown. "Content-Length: 3" is 17 characters plus two line
  // ends, hence 21, then 3 for the body. Name case and a leading plus are accepted, and an
  // unreadable length is skipped in favour of a later good one. A negative value counts as no
  // body. 18446744073709551615 is the largest 64-bit value, so it parses, but adding the head
  // would overflow and gives nullopt; one more no longer parses and is ignored like any bad value.
  const std::vector<Case> cases = {
      {h + "CSeq: 1\r\n", std::nullopt},
      {h + "\r\n", h.size() + 2},
      {h + "Content-Length: 3\r\n\r\n", h.size() + 21 + 3},
      {h + "content-LENGTH:+3\r\n\r\n", h.size() + 21 + 3},
      {h + "Content-Length: x\r\nContent-Length: 3\r\n\r\n", h.size() + 40 + 3},
      {h + "Content-Length: -3\r\n\r\n", h.size() + 22},
      {h + "Content-Length: 18446744073709551615\r\n\r\n", std::nullopt},
      {h + "Content-Length: 18446744073709551616\r\n\r\n", h.size() + 40},
  };
  for (const auto& c : cases) EXPECT_EQ(rtsp_request_size(bytes(c.raw)), c.size) << c.raw;
}

TEST(RtspParsing, body_headers_and_invalid_utf8) {
  // One request packs in several tolerated oddities: two spaces after the method, a byte that is
  // not UTF-8, a space before a colon, a line with no colon, and more body than declared.
  const std::string raw = "ANNOUNCE  rtsp://h/x\xFF RTSP/1.0\r\nContent-Length: x\r\nContent-Length: 3\r\n"
                          "X-Thing : a b \r\nno colon here\r\nx-thing: later\r\n\r\nabcdef";
  const auto r = parse_rtsp_request(bytes(raw));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->method, "ANNOUNCE");
  // The lone 0xFF byte becomes U+FFFD, which is EF BF BD in UTF-8, so the stored uri is valid
  // text.
  EXPECT_EQ(r->uri, "rtsp://h/x\xEF\xBF\xBD");
  // The second Content-Length, 3, cuts "abcdef" to "abc"; the remaining bytes do not belong to
  // this request.
  EXPECT_EQ(r->body, "abc");
  // Names are stored trimmed and in lower case, so both spellings share one entry and the later
  // value replaces the earlier. With content-length that leaves two headers, as the line without a
  // colon is dropped.
  EXPECT_EQ(r->headers.at("x-thing"), "later");
  EXPECT_EQ(r->headers.size(), 2u);
  // A request without CSeq still parses and reports 0.
  EXPECT_EQ(r->cseq, 0u);
}

TEST(RtspReplies, reason_table) {
  // 500 gets the plain word "Error" rather than the usual HTTP phrase. An empty reply is just the
  // status line, CSeq and the blank line, with no Content-Length.
  for (auto [status, reason] : std::vector<std::pair<std::uint16_t, std::string>>{
           {200, "OK"}, {400, "Bad Request"}, {403, "Forbidden"}, {404, "Not Found"},
           {454, "Session Not Found"}, {503, "Service Unavailable"}, {500, "Error"}}) {
    EXPECT_EQ(serialize_rtsp_reply(rtsp_status(1, status)), "RTSP/1.0 " + std::to_string(status) + " " + reason +
                                                                "\r\nCSeq: 1\r\n\r\n");
  }
}

TEST(SessionDescription, settings_and_body_table) {
  struct Case {
    SdpInputs in;
    bool outside_mandatory;
    std::string peer;
    std::string head;  // the lines before the four audio lines
  };
  const std::vector<Case> cases = {
      {{false, false, false, 0x1, false, 1}, true, "203.0.113.1",
       "a=x-ss-general.featureFlags:0\na=x-ss-general.encryptionSupported:1\na=x-ss-general.encryptionRequested:1\n"},
      {{true, true, true, 0x10101, true, 1}, true, "203.0.113.1",
       "a=x-ss-general.featureFlags:3\na=x-ss-general.encryptionSupported:7\na=x-ss-general.encryptionRequested:7\n"
       "a=x-nv-video[0].refPicInvalidation:1\nsprop-parameter-sets=AAAAAU\na=rtpmap:98 AV1/90000\n"},
      {{true, true, false, 0x10000, false, 0}, true, "192.168.1.20",
       "a=x-ss-general.featureFlags:0\na=x-ss-general.encryptionSupported:7\na=x-ss-general.encryptionRequested:1\n"
       "a=rtpmap:98 AV1/90000\n"},
      {{true, false, false, 0x100, false, 1}, false, "203.0.113.1",
       "a=x-ss-general.featureFlags:0\na=x-ss-general.encryptionSupported:7\na=x-ss-general.encryptionRequested:1\n"
       "sprop-parameter-sets=AAAAAU\n"},
  };
  // These lines close the description in every row, whatever the inputs; the first one really is
  // sent twice.
  const std::string audio =
      "a=fmtp:97 surround-params=21101\na=fmtp:97 surround-params=21101\n"
      "a=fmtp:97 surround-params=642012453\na=fmtp:97 surround-params=85301245673\n";
  for (const auto& c : cases) {
    // The inputs give settings that do not depend on the peer; the second step then adapts them to
    // the address before the text is built.
    const auto s = settings_for_peer(make_sdp_settings(c.in), c.outside_mandatory, boost::asio::ip::make_address(c.peer));
    EXPECT_EQ(describe_body(s), c.head + audio);
  }
}

TEST(HomeNetwork, address_table) {
  for (auto [addr, local] : std::vector<std::pair<std::string, bool>>{
           {"10.0.0.1", true}, {"127.9.9.9", true}, {"169.254.1.1", true}, {"172.16.0.1", true},
           {"172.31.255.255", true}, {"172.32.0.1", false}, {"192.168.0.1", true}, {"192.169.0.1", false},
           {"8.8.8.8", false}, {"::1", true}, {"fc00::1", true}, {"fd12::1", true}, {"fe80::1", true},
           {"febf::1", true}, {"fec0::1", false}, {"2001:db8::1", false}, {"::ffff:192.168.1.1", true},
           {"::ffff:8.8.8.8", false}, {"::", false}}) {
    EXPECT_EQ(is_local_network_address(boost::asio::ip::make_address(addr)), local) << addr;
  }
}

// ANNOUNCE -----------------------------------------------------------------------------------------

std::map<std::string, std::string> base_attributes() {
  // Each entry here is required: the test for missing attributes erases them one by one and
  // expects 400. An optional attribute added to this map would break that test.
  return {{"x-nv-video[0].clientViewportWd", "1280"},     {"x-nv-video[0].clientViewportHt", "720"},
          {"x-nv-video[0].maxFPS", "60"},                 {"x-nv-video[0].packetSize", "1024"},
          {"x-nv-vqos[0].bw.maximumBitrateKbps", "10000"}, {"x-nv-video[0].videoEncoderSlicesPerFrame", "4"},
          {"x-nv-video[0].maxNumReferenceFrames", "1"},    {"x-nv-audio.surround.numChannels", "2"},
          {"x-nv-audio.surround.channelMask", "3"},        {"x-nv-audio.surround.AudioQuality", "1"}};
}

// Builds the request directly, bypassing the parser, so the header name must already be in lower
// case. Attributes come from a map and are therefore written in key order, once each; tests about
// duplicates or order append to the body afterwards. Passing nullopt leaves the host header out.
RtspRequest announce(const std::map<std::string, std::string>& attrs, std::optional<std::string> host = "10.0.0.2") {
  RtspRequest r;
  r.method = "ANNOUNCE";
  r.cseq = 5;
  if (host) r.headers["host"] = *host;
  for (const auto& [k, v] : attrs) r.body += "a=" + k + ":" + v + "\r\n";
  return r;
}

// For requests that should succeed. A wrong status is recorded without stopping the test, and a
// missing event yields default parameters, so the caller's own comparison still runs.
StreamParams announced(const std::map<std::string, std::string>& attrs, std::optional<std::string> host = "10.0.0.2") {
  auto [reply, event] = handle_announce(announce(attrs, host), SdpSettings{});
  EXPECT_EQ(reply.status, 200);
  if (!event) return {};
  return std::get<rtsp_event::Announced>(*event).params;
}

TEST(Announce, clamp_and_default_table) {
  struct Case {
    std::string key, value;
    std::function<std::uint32_t(const StreamParams&)> field;
    std::uint32_t want;
  };
  // Values that are too small are raised to a minimum: 0 frames becomes 1, packet size 1 becomes
  // 64. Height is rounded down to even, 1081 to 1080. A configured bitrate of 0 or "bad" falls
  // back to the required maximum of 10000, but a usable one wins even above it, as 20000 shows.
  // Unknown stream formats become 0. An explicit 0 for the FEC minimum is kept, while -1 does not
  // parse and gives the default of 2.
  const std::vector<Case> cases = {
      {"x-nv-video[0].maxFPS", "0", [](auto& p) { return p.fps; }, 1},
      {"x-nv-video[0].videoEncoderSlicesPerFrame", "0", [](auto& p) { return p.slices_per_frame; }, 1},
      {"x-nv-video[0].packetSize", "1", [](auto& p) { return p.packet_size; }, 64},
      {"x-nv-video[0].packetSize", "64", [](auto& p) { return p.packet_size; }, 64},
      {"x-nv-video[0].packetSize", "65", [](auto& p) { return p.packet_size; }, 65},
      {"x-nv-video[0].clientViewportHt", "1081", [](auto& p) { return p.height; }, 1080},
      {"x-ml-video.configuredBitrateKbps", "0", [](auto& p) { return p.bitrate_kbps; }, 10000},
      {"x-ml-video.configuredBitrateKbps", "20000", [](auto& p) { return p.bitrate_kbps; }, 20000},
      {"x-ml-video.configuredBitrateKbps", "bad", [](auto& p) { return p.bitrate_kbps; }, 10000},
      {"x-nv-vqos[0].bitStreamFormat", "1", [](auto& p) { return p.codec; }, 1},
      {"x-nv-vqos[0].bitStreamFormat", "2", [](auto& p) { return p.codec; }, 2},
      {"x-nv-vqos[0].bitStreamFormat", "0", [](auto& p) { return p.codec; }, 0},
      {"x-nv-vqos[0].bitStreamFormat", "3", [](auto& p) { return p.codec; }, 0},
      {"x-nv-vqos[0].bitStreamFormat", "hevc", [](auto& p) { return p.codec; }, 0},
      {"x-nv-vqos[0].fec.minRequiredFecPackets", "0", [](auto& p) { return p.min_fec_packets; }, 0},
      {"x-nv-vqos[0].fec.minRequiredFecPackets", "-1", [](auto& p) { return p.min_fec_packets; }, 2},
      {"x-nv-aqos.packetDuration", "10", [](auto& p) { return p.audio_packet_ms; }, 10},
      {"x-nv-video[0].maxFPS", "  60  ", [](auto& p) { return p.fps; }, 60},
      {"x-nv-video[0].dynamicRangeMode", "1", [](auto& p) { return p.hdr ? 1u : 0u; }, 1},
      {"x-nv-video[0].dynamicRangeMode", "0", [](auto& p) { return p.hdr ? 1u : 0u; }, 0},
  };
  for (const auto& c : cases) {
    auto attrs = base_attributes();
    attrs[c.key] = c.value;
    EXPECT_EQ(c.field(announced(attrs)), c.want) << c.key << "=" << c.value;
  }
  // With the required attributes alone, each optional one takes its default.
  const auto p = announced(base_attributes());
  EXPECT_EQ(p.min_fec_packets, 2u);
  EXPECT_EQ(p.audio_packet_ms, 5u);
  EXPECT_EQ(p.video_encoder, 255);
  EXPECT_EQ(p.input_allow, InputFlags{});
}

TEST(Announce, later_line_wins_and_key_is_exact) {
  RtspRequest r = announce(base_attributes());
  // Only the first added line takes effect, overriding the earlier 60. The second has a space
  // before the colon, which makes it a different key, and the third starts with a space, so it is
  // not an attribute line; width and height keep their base values.
  r.body += "a=x-nv-video[0].maxFPS:30\r\n";
  r.body += "a=x-nv-video[0].clientViewportWd :99\r\n";
  r.body += " a=x-nv-video[0].clientViewportHt:99\r\n";
  auto [reply, event] = handle_announce(r, SdpSettings{});
  const auto& p = std::get<rtsp_event::Announced>(*event).params;
  EXPECT_EQ(p.fps, 30u);
  EXPECT_EQ(p.width, 1280u);
  EXPECT_EQ(p.height, 720u);
}

TEST(Announce, required_attribute_missing_or_bad_gives_400) {
  for (const auto& [key, value] : base_attributes()) {
    // The empty string stands for a missing attribute. The others fail as unsigned 32-bit
    // integers: negative, one past the maximum of 4294967295, and a fraction.
    for (const std::string bad : {"", "-1", "4294967296", "1.5"}) {
      auto attrs = base_attributes();
      if (bad.empty()) {
        attrs.erase(key);
      } else {
        attrs[key] = bad;
      }
      auto [reply, event] = handle_announce(announce(attrs), SdpSettings{});
      EXPECT_EQ(reply.status, 400) << key << "=" << bad;
      EXPECT_FALSE(event.has_value());
      EXPECT_EQ(reply.headers.size(), 1u);
    }
  }
}

// Beyond what the encoders and displays serve: refused like a bad value, before any buffer is sized
// from it. The limits themselves are served.
TEST(Announce, stream_beyond_what_the_host_serves_gives_400) {
  struct Case {
    std::map<std::string, std::string> change;
    int status;
  };
  // Size is limited by area as well as by side: 8192x8192 is refused although 8192 is allowed for
  // either side, while 8192x4320 passes in both orientations. Height 1 is refused because rounding
  // down to even leaves 0, whereas 3 becomes 2 and passes. 4294967295 and 4000000000 fit in 32
  // bits, so they are refused by the limits and not by parsing. The configured bitrate has the
  // same ceiling of 1000000 but may exceed the announced maximum.
  const Case cases[] = {
      {{{"x-nv-video[0].clientViewportWd", "65535"}, {"x-nv-video[0].clientViewportHt", "65535"}}, 400},
      {{{"x-nv-video[0].clientViewportWd", "16384"}, {"x-nv-video[0].clientViewportHt", "16384"}}, 400},
      {{{"x-nv-video[0].clientViewportWd", "8193"}}, 400},
      {{{"x-nv-video[0].clientViewportHt", "8194"}}, 400},
      {{{"x-nv-video[0].clientViewportWd", "8192"}, {"x-nv-video[0].clientViewportHt", "8192"}}, 400},
      {{{"x-nv-video[0].clientViewportWd", "0"}}, 400},
      {{{"x-nv-video[0].clientViewportHt", "1"}}, 400},
      {{{"x-nv-video[0].maxFPS", "481"}}, 400},
      {{{"x-nv-video[0].maxFPS", "4294967295"}}, 400},
      {{{"x-nv-vqos[0].bw.maximumBitrateKbps", "1000001"}}, 400},
      {{{"x-ml-video.configuredBitrateKbps", "4000000000"}}, 400},
      {{{"x-nv-video[0].packetSize", "65001"}}, 400},
      {{{"x-nv-video[0].videoEncoderSlicesPerFrame", "33"}}, 400},
      {{{"x-nv-video[0].maxNumReferenceFrames", "17"}}, 400},
      {{{"x-nv-audio.surround.numChannels", "9"}}, 400},
      {{{"x-nv-audio.surround.numChannels", "65535"}}, 400},
      {{{"x-nv-video[0].clientViewportWd", "8192"}, {"x-nv-video[0].clientViewportHt", "4320"}}, 200},
      {{{"x-nv-video[0].clientViewportWd", "4320"}, {"x-nv-video[0].clientViewportHt", "8192"}}, 200},
      {{{"x-nv-video[0].clientViewportWd", "1"}, {"x-nv-video[0].clientViewportHt", "3"}}, 200},
      {{{"x-nv-video[0].maxFPS", "480"}}, 200},
      {{{"x-ml-video.configuredBitrateKbps", "1000000"}}, 200},
      {{{"x-nv-video[0].packetSize", "65000"}}, 200},
      {{{"x-nv-video[0].videoEncoderSlicesPerFrame", "32"}}, 200},
      {{{"x-nv-video[0].maxNumReferenceFrames", "16"}}, 200},
      {{{"x-nv-audio.surround.numChannels", "8"}}, 200},
  };
  for (const Case& c : cases) {
    auto attrs = base_attributes();
    std::string trace;
    for (const auto& [k, v] : c.change) {
      attrs[k] = v;
      trace += k + "=" + v + " ";
    }
    SCOPED_TRACE(trace);
    auto [reply, event] = handle_announce(announce(attrs), SdpSettings{});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(event.has_value(), c.status == 200);
  }
}

TEST(Announce, high_quality_audio_table) {
  struct Case {
    std::string channels, quality;
    std::optional<std::string> host;
    bool want;
  };
  for (const Case& c : {Case{"2", "1", std::nullopt, false}, Case{"2", "1", "0.0.0.0", false},
                       Case{"2", "0", "0.0.0.0:48010", false}, Case{"2", "0", "10.0.0.2", true},
                       Case{"2", "0", "::1", true}, Case{"1", "0", "host.local", true},
                       Case{"6", "0", "10.0.0.2", false}, Case{"6", "1", std::nullopt, true}}) {
    auto attrs = base_attributes();
    attrs["x-nv-audio.surround.numChannels"] = c.channels;
    attrs["x-nv-audio.surround.AudioQuality"] = c.quality;
    EXPECT_EQ(announced(attrs, c.host).high_quality_audio, c.want) << c.channels << c.quality << c.host.value_or("-");
  }
}

TEST(Announce, encryption_demand_matrix) {
  struct Case {
    std::string enabled;
    std::string features;
    int status;
    bool video, audio;
  };
  SdpSettings mandatory;
  mandatory.encryption_mandatory = true;
  // Bit 2 of encryptionEnabled covers video and bit 4 audio; feature flag 32 also counts as
  // encrypted audio. Under the demand both are needed: "2" with "32" passes, "2" with "0" lacks
  // audio, and "1" with "32" lacks video. The video and audio columns are compared only for
  // refused rows.
  for (const Case& c : {Case{"6", "0", 200, true, true}, Case{"7", "0", 200, true, true},
                       Case{"2", "32", 200, true, true}, Case{"2", "0", 403, true, false},
                       Case{"0", "0", 403, false, false}, Case{"4", "0", 403, false, true},
                       Case{"1", "32", 403, false, true}}) {
    auto attrs = base_attributes();
    attrs["x-ss-general.encryptionEnabled"] = c.enabled;
    attrs["x-nv-general.featureFlags"] = c.features;
    auto [reply, event] = handle_announce(announce(attrs), mandatory);
    EXPECT_EQ(reply.status, c.status) << c.enabled << "/" << c.features;
    // Unlike a 400, this refusal carries an event, which tells which of the two streams would have
    // been encrypted.
    ASSERT_TRUE(event.has_value());
    if (c.status == 403) {
      const auto& r = std::get<rtsp_event::EncryptionRefused>(*event);
      EXPECT_EQ(r.video_encrypted, c.video);
      EXPECT_EQ(r.audio_encrypted, c.audio);
    }
    // Without the demand everything passes.
    EXPECT_EQ(handle_announce(announce(attrs), SdpSettings{}).first.status, 200);
  }
}

TEST(Announce, extension_attributes_are_collected_in_body_order) {
  RtspRequest r = announce(base_attributes());
  // Appended by hand because the attribute map would sort frame-times before telemetry and hide
  // the order being tested. The x-nv line between them must not show up in the collected text.
  r.body += "a=x-qb-telemetry:1\r\n";
  r.body += "a=x-nv-general.other:1\r\n";
  r.body += "a=x-qb-frame-times:1  \r\n";
  auto [reply, event] = handle_announce(r, SdpSettings{});
  const auto& p = std::get<rtsp_event::Announced>(*event).params;
  EXPECT_TRUE(p.telemetry);
  EXPECT_EQ(p.frame_times, 1u);
  // Entries are joined by a middle dot, U+00B7, with a space on each side, and the trailing blanks
  // of the last line are trimmed.
  EXPECT_EQ(p.extensions, "x-qb-telemetry:1 \xC2\xB7 x-qb-frame-times:1");
}

}  // namespace
}  // namespace quorblend::host
