/*
 * Turns two user-entered settings, the rendezvous choice and the public address, into checked
 * values, and renders the host configuration as text. Both parsers trim first, try the more
 * specific forms before a plain host name, and return nullopt for input they cannot accept. They
 * share the label and port helpers in the anonymous namespace. The debug_text overloads build on
 * each other: the one for HostConfig embeds those for the encoder, input and rendezvous parts.
 */
#include "stream_host/host_config.hpp"

#include <charconv>
#include <vector>

#include "debug_text.hpp"
#include "platform/folders.hpp"
#include "stream_host/text.hpp"

namespace quorblend::host {
namespace debug {

// Escapes quotes, backslashes and control characters, so the result stays on one line. Bytes from
// 0x20 up, UTF-8 sequences included, are copied unchanged.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kDigits[] = "0123456789abcdef";
          out += "\\u{";
          out.push_back(kDigits[(c >> 4) & 0xF]);
          out.push_back(kDigits[c & 0xF]);
          out += "}";
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace debug

namespace {

// A host name label: 1-63 ASCII letters, digits and "-", not starting or ending with "-".
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Splits at each dot and keeps empty pieces: "a..b" gives "a", "" and "b", and an empty name gives
// one empty label. valid_label then refuses the empty ones. The views point into name, so its text
// must outlive the result.
std::vector<std::string_view> labels_of(std::string_view name) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (;;) {
    const auto dot = name.find('.', start);
    labels.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels;
}

bool valid_host_name(std::string_view host) {
  // 253 characters is the DNS limit for a whole name. A trailing dot leaves an empty last label
  // and is therefore refused here; normalize_public_address removes it beforehand.
  if (host.empty() || host.size() > 253) return false;
  for (const auto label : labels_of(host)) {
    if (!valid_label(label)) return false;
  }
  return true;
}

// An optional "+" and decimal digits that fit in 16 bits, not 0.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused as well as empty text.
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after every digit keeps value from overflowing however long the text is: it is at
    // most 65535 before the next step, which yields at most 655359. Leading zeros are harmless, so
    // "0080" is 80.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Compares the first prefix bits of the address with a network whose last byte is 0. The prefix
// must be 1 to 32, because shifting a 32-bit value by 32 is undefined. With 172, 16, 0 and prefix
// 12 the mask is 0xFFF00000, so second bytes 16 to 31 match.
bool in_v4(const boost::asio::ip::address_v4::bytes_type& b, unsigned a0, unsigned a1, unsigned a2, int prefix) {
  const std::uint32_t addr = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  const std::uint32_t net = (a0 << 24) | (a1 << 16) | (a2 << 8);
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
  return (addr & mask) == (net & mask);
}

// Lists what cannot serve as a public address: all zeros, broadcast, private, loopback,
// link-local, multicast and the documentation ranges. An address outside the list passes.
bool refused_public_v4(const boost::asio::ip::address_v4& v4) {
  const auto b = v4.to_bytes();
  const std::uint32_t all = v4.to_uint();
  return all == 0 || all == 0xFFFFFFFFu || in_v4(b, 10, 0, 0, 8) || in_v4(b, 127, 0, 0, 8) ||
         in_v4(b, 169, 254, 0, 16) || in_v4(b, 172, 16, 0, 12) || in_v4(b, 192, 168, 0, 16) ||
         in_v4(b, 224, 0, 0, 4) || in_v4(b, 192, 0, 2, 24) || in_v4(b, 198, 51, 100, 24) ||
         in_v4(b, 203, 0, 113, 24);
}

// Works the other way round from the IPv4 check: an address must lie in the global unicast block
// and outside the exceptions below. Loopback, link-local and IPv4-mapped addresses fail the first
// test already.
bool accepted_public_v6(const boost::asio::ip::address_v6& v6) {
  const auto b = v6.to_bytes();
  if ((b[0] & 0xE0) != 0x20) return false;  // 2000::/3
  if (b[0] == 0x20 && b[1] == 0x02) return false;  // 6to4
  if (b[0] == 0x20 && b[1] == 0x01) {
    // The second 16-bit group tells the two excluded blocks from the other addresses that start
    // with 2001.
    const unsigned second = (unsigned{b[2]} << 8) | b[3];
    if (second == 0 || second == 0x0db8) return false;  // Teredo, documentation
  }
  return true;
}

}  // namespace

std::string_view backend_kind_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::Nvenc: return "nvenc";
    case BackendKind::Amf: return "amf";
    case BackendKind::Qsv: return "qsv";
    case BackendKind::MfHardware: return "mft-hw";
    case BackendKind::MfSoftware: return "mft-sw";
  }
  // Reached just for a value that matches no enumerator. The switch has no default, which lets the
  // compiler warn when a new kind is not handled.
  return "nvenc";
}

// Writes the form that parse_rendezvous_setting reads. The port is written even when it is the
// default one.
std::string format_rendezvous_setting(const Choice& choice) {
  if (std::holds_alternative<Choice::Quorblend>(choice.value)) return "quorblend";
  if (std::holds_alternative<Choice::Off>(choice.value)) return "off";
  const auto& own = std::get<Choice::Own>(choice.value);
  const std::string port = std::to_string(own.port);
  // A colon in the host means an IPv6 address; the brackets keep its colons apart from the one
  // before the port.
  if (own.host.find(':') != std::string::npos) return "[" + own.host + "]:" + port;
  return own.host + ":" + port;
}

// Empty text selects the built-in Quorblend choice, while nullopt means the text is malformed, so
// callers can tell the two apart.
std::optional<Choice> parse_rendezvous_setting(std::string_view text) {
  text = trim_unicode(text);
  if (text.empty()) return Choice{Choice::Quorblend{}};
  // The lowered copy serves the keyword tests alone; an own host keeps the case it was typed in.
  // Keywords win over host names, so "off" switches the feature off, but "off:443" is a host
  // called "off".
  const std::string lowered = ascii_lower(text);
  if (lowered == "off") return Choice{Choice::Off{}};
  if (lowered == "quorblend") return Choice{Choice::Quorblend{}};

  if (text.front() == '[') {
    const auto close = text.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inner = text.substr(1, close - 1);
    if (!parse_ipv6_text(inner)) return std::nullopt;
    std::uint16_t port = kDefaultRendezvousPort;
    // When "]" is the last character the default port stays. Otherwise a colon and a valid port
    // must follow, so "]:" with nothing after it is refused.
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return std::nullopt;
      const auto parsed = parse_port(text.substr(close + 2));
      if (!parsed) return std::nullopt;
      port = *parsed;
    }
    return Choice{Choice::Own{std::string(inner), port}};
  }

  std::string_view host = text;
  std::uint16_t port = kDefaultRendezvousPort;
  // Splitting at the last colon leaves at least one colon in the host part of an IPv6 address
  // without brackets, and valid_label refuses that. Such an address therefore has to be written in
  // brackets.
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    const auto parsed = parse_port(text.substr(colon + 1));
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  if (!valid_host_name(host)) return std::nullopt;
  return Choice{Choice::Own{std::string(host), port}};
}

// Returns one canonical spelling per address or name. A literal IP address in a refused range ends
// the search at once and is not tried as a name.
std::optional<std::string> normalize_public_address(std::string_view text) {
  text = trim_unicode(text);
  if (const auto v4 = parse_ipv4_text(text)) {
    if (refused_public_v4(*v4)) return std::nullopt;
    return v4->to_string();
  }
  if (const auto v6 = parse_ipv6_text(text)) {
    if (!accepted_public_v6(*v6)) return std::nullopt;
    return ipv6_text(*v6);
  }
  std::string_view name = text;
  // One closing dot, the mark of a fully qualified name, is dropped: "Game.Example." becomes
  // "game.example". With two dots an empty label remains and the name is refused.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  const std::string lowered = ascii_lower(name);
  if (lowered.empty() || lowered.size() > 253) return std::nullopt;
  const auto labels = labels_of(lowered);
  // A single label such as "localhost" has no meaning outside the local network.
  if (labels.size() < 2) return std::nullopt;
  for (const auto label : labels) {
    if (!valid_label(label)) return std::nullopt;
  }
  const auto last = labels.back();
  // A last label made of digits alone marks a mistyped IPv4 address, such as one ending in 999, so
  // it is not accepted as a name.
  bool has_non_digit = false;
  for (const char c : last) has_non_digit = has_non_digit || c < '0' || c > '9';
  if (!has_non_digit) return std::nullopt;
  return lowered;
}

// The choices without data print as bare names; Own prints as a record with its host and port.
std::string debug_text(const Choice& choice, bool pretty) {
  if (std::holds_alternative<Choice::Quorblend>(choice.value)) return "Quorblend";
  if (std::holds_alternative<Choice::Off>(choice.value)) return "Off";
  const auto& own = std::get<Choice::Own>(choice.value);
  return debug::Record("Own", pretty).field("host", debug::quoted(own.host)).field("port", std::to_string(own.port)).finish();
}

std::string debug_text(const EncoderTuning& t, bool pretty) {
  return debug::Record("EncoderTuning", pretty)
      .field("preset", std::to_string(t.preset))
      .field("two_pass", std::to_string(t.two_pass))
      .field("aq", std::to_string(t.aq))
      .field("vbv_percent", std::to_string(t.vbv_percent))
      .field("min_qp", std::to_string(t.min_qp))
      .finish();
}

std::string debug_text(const InputAllow& i, bool pretty) {
  return debug::Record("InputAllow", pretty)
      .field("mouse", debug::flag(i.mouse))
      .field("keyboard", debug::flag(i.keyboard))
      .field("gamepad", debug::flag(i.gamepad))
      .field("touch", debug::flag(i.touch))
      .finish();
}

// The pretty flag is handed on to the nested records, so the whole text uses one layout. Strings
// and paths go through quoted.
std::string debug_text(const HostConfig& c, bool pretty) {
  const auto path = [](const std::filesystem::path& p) { return debug::quoted(platform::path_to_utf8(p)); };
  const auto num = [](auto v) { return std::to_string(v); };
  // Indexed by the numeric value of BackendKind, so the order must follow the enumerators and a
  // new kind needs an entry here.
  static constexpr std::string_view kBackendNames[] = {"Nvenc", "Amf", "Qsv", "MfHardware", "MfSoftware"};
  return debug::Record("HostConfig", pretty)
      .field("hostname", debug::quoted(c.hostname))
      .field("local_ip", ip_text(c.local_ip))
      .field("mac", debug::quoted(c.mac))
      .field("http_port", num(c.http_port))
      .field("https_port", num(c.https_port))
      .field("rtsp_port", num(c.rtsp_port))
      .field("video_port", num(c.video_port))
      .field("control_port", num(c.control_port))
      .field("audio_port", num(c.audio_port))
      .field("codec_modes", num(c.codec_modes))
      .field("ten_bit_encoder", debug::flag(c.ten_bit_encoder))
      .field("av1_ten_bit", debug::flag(c.av1_ten_bit))
      .field("video_encoder", debug::optional_of(c.video_encoder, [](BackendKind k) {
               return std::string(kBackendNames[static_cast<int>(k)]);
             }))
      .field("steam_big_picture", debug::flag(c.steam_big_picture))
      .field("game_library", debug::flag(c.game_library))
      .field("max_luma_pixels_hevc", num(c.max_luma_pixels_hevc))
      .field("apps_path", path(c.apps_path))
      .field("desktop_title", debug::quoted(c.desktop_title))
      .field("audio_device", debug::optional_of(c.audio_device, [](const std::string& s) { return debug::quoted(s); }))
      .field("audio_virtual_sink", debug::flag(c.audio_virtual_sink))
      .field("capture_display", debug::quoted(c.capture_display))
      .field("virtual_display", debug::flag(c.virtual_display))
      .field("virtual_display_device", debug::quoted(c.virtual_display_device))
      .field("match_client_resolution", debug::flag(c.match_client_resolution))
      .field("match_refresh", debug::flag(c.match_refresh))
      .field("ipv6", debug::flag(c.ipv6))
      .field("gpu", debug::quoted(c.gpu))
      .field("encoder", debug_text(c.encoder, pretty))
      .field("nv_realtime_hags", debug::flag(c.nv_realtime_hags))
      .field("nv_split", num(c.nv_split))
      .field("only_display", debug::flag(c.only_display))
      .field("stream_audio", debug::flag(c.stream_audio))
      .field("media_encryption", debug::flag(c.media_encryption))
      .field("encryption_mandatory_outside", debug::flag(c.encryption_mandatory_outside))
      .field("right_alt_win", debug::flag(c.right_alt_win))
      .field("hires_scroll", debug::flag(c.hires_scroll))
      .field("native_pen_touch", debug::flag(c.native_pen_touch))
      .field("key_repeat_delay_ms", num(c.key_repeat_delay_ms))
      .field("key_repeat_per_s", num(c.key_repeat_per_s))
      .field("public_address", debug::quoted(c.public_address))
      .field("input", debug_text(c.input, pretty))
      .field("max_bitrate_kbps", num(c.max_bitrate_kbps))
      .field("max_packet_size", num(c.max_packet_size))
      .field("paired_path", path(c.paired_path))
      .field("qb_caps", num(c.qb_caps))
      .field("rendezvous", debug_text(c.rendezvous, pretty))
      .field("stream_gamepad", debug::flag(c.stream_gamepad))
      .field("ref_pic_invalidation", debug::flag(c.ref_pic_invalidation))
      .finish();
}

}  // namespace quorblend::host
