/*
 * Renders the host's settings as debug text. The debug_text overloads feed fields one by one into
 * a debug::Record and return what finish gives, so the order of the calls sets the order of the
 * output. The HostConfig overload calls others for its nested parts and hands pretty on to them,
 * so inner records get the same layout choice as the outer one. Strings and paths go through
 * debug::quoted first, which keeps quotes and control characters in a value from being mistaken
 * for the record's own syntax.
 */
#include "stream_host/state/host_config.hpp"

#include "debug_text.hpp"
#include "platform/folders.hpp"

namespace quorblend::host {
namespace debug {

// Wraps the text in double quotes and escapes byte by byte. Bytes from 0x80 up are copied as they
// are, so UTF-8 text stays readable; an empty input gives just the two quotes.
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
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
        // there, compare below 0x20 and be escaped as a control character.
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

std::string_view backend_kind_name(BackendKind kind) { return encode::backend_short_id(kind); }

// Own is the one kind written here, since it carries a host and a port; the other kinds are passed
// to the platform overload.
std::string debug_text(const Choice& choice, bool pretty) {
  if (choice.kind != Choice::Kind::Own) return platform::debug_text(choice);
  return debug::Record("Own", pretty).field("host", debug::quoted(choice.host)).field("port", std::to_string(choice.port)).finish();
}

// two_pass goes through to_string like its neighbours, so it prints as a number and not in the
// form debug::flag gives.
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

std::string debug_text(const HostConfig& c, bool pretty) {
  // Quoting doubles backslashes, so a Windows path like C:\a comes out as "C:\\a".
  const auto path = [](const std::filesystem::path& p) { return debug::quoted(platform::path_to_utf8(p)); };
  // Works for the integer fields whatever their width: to_string promotes a small type to int, so
  // an 8-bit 5 prints as the digit 5 and not as a character.
  const auto num = [](auto v) { return std::to_string(v); };
  // Indexed by the numeric value of BackendKind, so the order here must follow the enum. A new
  // enumerator needs its name at the matching position, because the lookup below has no range
  // check.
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
               // Runs when an encoder is set; a kind whose value is 2, for example, prints as Qsv.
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
