#pragma once
// The streaming host's configuration: built once per host start, moved into the shared host record
// and never changed afterwards. A changed setting takes effect at the next host start.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "stream_encode/video_encoder.hpp"
#include "core/net_address.hpp"
#include "platform/host_settings.hpp"

namespace quorblend::host {

// The encoder back end that the probe opened; serverinfo names them "nvenc", "amf", "qsv", "mft-hw"
// and "mft-sw".
using encode::BackendKind;

std::string_view backend_kind_name(BackendKind kind);

// Input kinds accepted from clients. There is no touch setting: touch follows the mouse setting.
struct InputAllow {
  bool mouse = true;
  bool keyboard = true;
  bool gamepad = true;
  bool touch = true;
  friend bool operator==(const InputAllow&, const InputAllow&) = default;
};

// Encoder tuning; 0 in any field leaves the encoder's own default.
using encode::EncoderTuning;

// The meeting-point setting, with its text form and the public-address rule: the same rules as
// config.ini and the page use, so a value is judged alike everywhere.
using Choice = platform::Choice;
using platform::format_rendezvous_setting;
using platform::kDefaultRendezvousPort;
using platform::normalize_public_address;
using platform::parse_rendezvous_setting;

struct HostConfig {
  std::string hostname;
  IpAddress local_ip = boost::asio::ip::address_v4::loopback();
  std::string mac = "00:00:00:00:00:00";
  std::uint16_t http_port = 7577;
  std::uint16_t https_port = 7578;
  std::uint16_t rtsp_port = 7579;
  std::uint16_t video_port = 7581;
  std::uint16_t control_port = 7582;
  std::uint16_t audio_port = 7583;
  std::uint32_t codec_modes = 0x101;  // GameStream ServerCodecModeSupport bits
  bool ten_bit_encoder = false;
  bool av1_ten_bit = false;
  std::optional<BackendKind> video_encoder;
  bool steam_big_picture = false;
  bool game_library = true;
  std::uint64_t max_luma_pixels_hevc = 1869449984;
  std::filesystem::path apps_path;
  std::string desktop_title;
  std::optional<std::string> audio_device;  // none: the default output
  bool audio_virtual_sink = false;
  std::string capture_display;  // empty: automatic
  bool virtual_display = false;
  std::string virtual_display_device;
  bool match_client_resolution = false;
  bool match_refresh = false;
  bool ipv6 = false;
  std::string gpu;
  EncoderTuning encoder;
  bool nv_realtime_hags = false;
  std::uint32_t nv_split = 0;
  bool only_display = false;
  bool stream_audio = true;
  bool media_encryption = false;
  bool encryption_mandatory_outside = false;
  bool right_alt_win = false;
  bool hires_scroll = true;
  bool native_pen_touch = true;
  std::uint32_t key_repeat_delay_ms = 0;
  std::uint32_t key_repeat_per_s = 0;
  std::string public_address;  // empty: none written by the owner
  InputAllow input;
  std::uint32_t max_bitrate_kbps = 0;  // 0: no ceiling
  std::uint32_t max_packet_size = 1392;
  std::filesystem::path paired_path;
  std::uint32_t qb_caps = 0x20;
  Choice rendezvous = Choice::off();
  bool stream_gamepad = false;
  bool ref_pic_invalidation = false;
};

// The diagnostic text forms, fields by name in declaration order. `pretty` gives one field per line.
std::string debug_text(const HostConfig& config, bool pretty = false);
std::string debug_text(const Choice& choice, bool pretty = false);
std::string debug_text(const EncoderTuning& tuning, bool pretty = false);
std::string debug_text(const InputAllow& input, bool pretty = false);

}  // namespace quorblend::host
