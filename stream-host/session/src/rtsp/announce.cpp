/*
 * Turns the attribute lines of an ANNOUNCE body into the StreamParams of a session. The lines
 * become a map, from which required values are read first and optional ones with defaults; the
 * adjusted result is then held against the host's limits and the encryption rule. Each outcome is
 * a reply paired with an optional event: 400 carries none, 403 reports which encryption was on,
 * and 200 carries the finished parameters. Nothing is kept between calls.
 */
#include <map>
#include <optional>
#include <utility>

#include "stream_host/session/rtsp.hpp"

namespace quorblend::host {

namespace {

using AttributeMap = std::map<std::string, std::string, std::less<>>;

// Body lines: split at LF, one CR before it removed, trailing white space removed.
std::vector<std::string_view> body_lines(std::string_view body) {
  std::vector<std::string_view> out;
  while (!body.empty()) {
    const auto lf = body.find('\n');
    std::string_view line = body.substr(0, lf);
    // A last line without LF is still taken whole, and a body that ends in LF yields no extra
    // empty line.
    body = lf == std::string_view::npos ? std::string_view{} : body.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto trimmed = trim_unicode_space(line);
    // Only the end is trimmed: leading white space makes the line not an attribute.
    line = line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
    out.push_back(line);
  }
  return out;
}

// A repeated name keeps its last value. Lines without the "a=" prefix or without a colon are
// skipped.
AttributeMap attribute_map(std::string_view body) {
  AttributeMap map;
  for (auto line : body_lines(body)) {
    if (!line.starts_with("a=")) continue;
    line.remove_prefix(2);
    // Only the first colon splits, so a value may contain colons itself.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    map[std::string(line.substr(0, colon))] = std::string(trim_unicode_space(line.substr(colon + 1)));
  }
  return map;
}

// Missing and unparsable both come back empty, so a caller's value_or default covers either case.
std::optional<std::uint32_t> attr_u32(const AttributeMap& map, std::string_view key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return parse_u32_decimal(it->second);
}

// The attributes every ANNOUNCE carries; one that is missing or not a number refuses it.
struct RequiredAttributes {
  std::uint32_t viewport_width = 0;
  std::uint32_t viewport_height = 0;
  std::uint32_t max_fps = 0;
  std::uint32_t packet_size = 0;
  std::uint32_t max_bitrate_kbps = 0;
  std::uint32_t slices_per_frame = 0;
  std::uint32_t max_reference_frames = 0;
  std::uint32_t audio_channels = 0;
  std::uint32_t audio_channel_mask = 0;
  std::uint32_t audio_quality = 0;
};

std::optional<RequiredAttributes> required_attributes(const AttributeMap& map) {
  RequiredAttributes r;
  // Each key is paired with the address of its field in r, so a new required attribute needs one
  // field and one row here.
  const std::pair<std::string_view, std::uint32_t*> fields[] = {
      {"x-nv-video[0].clientViewportWd", &r.viewport_width},
      {"x-nv-video[0].clientViewportHt", &r.viewport_height},
      {"x-nv-video[0].maxFPS", &r.max_fps},
      {"x-nv-video[0].packetSize", &r.packet_size},
      {"x-nv-vqos[0].bw.maximumBitrateKbps", &r.max_bitrate_kbps},
      {"x-nv-video[0].videoEncoderSlicesPerFrame", &r.slices_per_frame},
      {"x-nv-video[0].maxNumReferenceFrames", &r.max_reference_frames},
      {"x-nv-audio.surround.numChannels", &r.audio_channels},
      {"x-nv-audio.surround.channelMask", &r.audio_channel_mask},
      {"x-nv-audio.surround.AudioQuality", &r.audio_quality}};
  for (const auto& [key, value] : fields) {
    const auto got = attr_u32(map, key);
    // One failure discards the whole struct; callers never see it half filled.
    if (!got) return std::nullopt;
    *value = *got;
  }
  return r;
}

// Reads the body again instead of the map, which keeps the client's order, repeated names and
// lines without a colon. The "a=" is cut off.
std::vector<std::string> collect_ext_attributes(std::string_view body) {
  std::vector<std::string> out;
  for (auto line : body_lines(body)) {
    if (line.starts_with("a=x-qb-")) out.emplace_back(line.substr(2));
  }
  return out;
}

// The largest stream the encoders and displays serve. Every buffer of the session is sized from these
// numbers, so a value beyond them is refused here rather than trusted: a 65535-pixel viewport alone
// would ask for gigabytes of frames.
constexpr std::uint32_t kMaxViewportSide = 8192;
// Tighter than the side limit alone: 8192 x 8192 passes on both sides but has 67,108,864 pixels,
// above the 35,389,440 allowed here.
constexpr std::uint64_t kMaxViewportPixels = 8192ull * 4320;
constexpr std::uint32_t kMaxFps = 480;
constexpr std::uint32_t kMaxBitrateKbps = 1'000'000;
constexpr std::uint32_t kMaxPacketSize = 65000;  // one UDP datagram with its headers
constexpr std::uint32_t kMaxSlices = 32;
constexpr std::uint32_t kMaxReferenceFrames = 16;
constexpr std::uint32_t kMaxAudioChannels = 8;

// Expects the values after handle_announce has adjusted them. The minimum height is 2 because
// clearing the lowest bit turns a requested 1 into 0.
bool within_what_the_host_serves(const StreamParams& p) {
  return p.width >= 1 && p.width <= kMaxViewportSide && p.height >= 2 && p.height <= kMaxViewportSide &&
         std::uint64_t{p.width} * p.height <= kMaxViewportPixels && p.fps <= kMaxFps &&
         p.bitrate_kbps <= kMaxBitrateKbps && p.packet_size <= kMaxPacketSize && p.slices_per_frame <= kMaxSlices &&
         p.max_ref_frames <= kMaxReferenceFrames && p.audio_channels <= kMaxAudioChannels;
}

}  // namespace

std::pair<RtspReply, std::optional<RtspEvent>> handle_announce(const RtspRequest& request, const SdpSettings& settings) {
  const AttributeMap map = attribute_map(request.body);
  const auto required = required_attributes(map);
  if (!required) return {rtsp_status(request.cseq, 400), std::nullopt};
  const RequiredAttributes& r = *required;
  StreamParams p;
  p.width = r.viewport_width;
  // Rounds an odd height down to even: 1081 becomes 1080.
  p.height = r.viewport_height & ~1u;
  p.fps = r.max_fps == 0 ? 1 : r.max_fps;
  // Values that are too small are raised, as with a zero frame rate or slice count, while values
  // that are too large get the request refused below.
  p.packet_size = r.packet_size < 64 ? 64 : r.packet_size;
  const auto configured = attr_u32(map, "x-ml-video.configuredBitrateKbps");
  // The configured bitrate wins over the required maximum unless it is missing, unparsable or 0.
  p.bitrate_kbps = configured && *configured != 0 ? *configured : r.max_bitrate_kbps;
  p.slices_per_frame = r.slices_per_frame == 0 ? 1 : r.slices_per_frame;
  p.max_ref_frames = r.max_reference_frames;
  p.audio_channels = r.audio_channels;
  p.channel_mask = r.audio_channel_mask;
  p.min_fec_packets = attr_u32(map, "x-nv-vqos[0].fec.minRequiredFecPackets").value_or(2);
  p.frame_times = attr_u32(map, "x-qb-frame-times").value_or(0);
  p.encryption_enabled = attr_u32(map, "x-ss-general.encryptionEnabled").value_or(0);
  p.audio_packet_ms = attr_u32(map, "x-nv-aqos.packetDuration").value_or(5);
  p.csc_mode = attr_u32(map, "x-nv-video[0].encoderCscMode").value_or(0);
  p.client_feature_flags = attr_u32(map, "x-nv-general.featureFlags").value_or(0);
  p.hdr = attr_u32(map, "x-nv-video[0].dynamicRangeMode").value_or(0) != 0;
  p.telemetry = attr_u32(map, "x-qb-telemetry").value_or(0) != 0;
  const auto format = attr_u32(map, "x-nv-vqos[0].bitStreamFormat");
  // An absent format compares unequal to both numbers, so it ends up as 0 like any unlisted value.
  p.codec = format == 1u ? 1 : format == 2u ? 2 : 0;
  // From three channels up the client's quality attribute decides. Below that it is ignored,
  // though it must still be present, and the Host header decides instead.
  if (p.audio_channels >= 3) {
    p.high_quality_audio = r.audio_quality != 0;
  } else if (const auto host = request.headers.find("host"); host == request.headers.end()) {
    p.high_quality_audio = false;
  } else {
    p.high_quality_audio = host->second.size() < 7 || host->second.compare(0, 7, "0.0.0.0") != 0;
  }
  // Comes before the encryption check, so a request that breaks both rules gets 400 and no event.
  if (!within_what_the_host_serves(p)) return {rtsp_status(request.cseq, 400), std::nullopt};
  const auto ext = collect_ext_attributes(request.body);
  for (std::size_t i = 0; i < ext.size(); ++i) {
    // The bytes are the UTF-8 form of a middle dot; it stands between entries, not before the
    // first.
    if (i) p.extensions += " \xC2\xB7 ";
    p.extensions += ext[i];
  }
  // Both video and audio must be encrypted; one of them alone is still refused.
  if (settings.encryption_mandatory && !(p.video_encrypted() && p.audio_encrypted())) {
    return {rtsp_status(request.cseq, 403), rtsp_event::EncryptionRefused{p.video_encrypted(), p.audio_encrypted()}};
  }
  return {rtsp_ok(request.cseq), rtsp_event::Announced{std::move(p)}};
}

}  // namespace quorblend::host
