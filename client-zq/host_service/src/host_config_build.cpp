/*
 * Turns the user's settings and what was found on this PC into the HostConfig for the host, and
 * words the log lines about the encoder probe. derive_host_config sets the base capability bits
 * first, lets the probe add or clear some, then copies the settings, sorting out blanks, ranges
 * and fallbacks. encoder_probe_log_lines reads a probe report separately and changes no config.
 * Both take their answer on reference invalidation from probe_invalidation, so for one report the
 * log and the config agree. Either works without a probe.
 */
#include <algorithm>
#include <limits>

#include "host_config_build.hpp"
#include "core/text.hpp"

namespace quorblend::host {
namespace {

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// Values are limited before they are narrowed to 8 bits; cast first, 256 would wrap to 0 and look
// like a valid setting.
EncoderTuning tuning_from(const zq::UserConfig& u) {
  EncoderTuning t;
  t.preset = std::min<std::uint32_t>(u.host_enc_preset, 7);
  t.two_pass = static_cast<std::uint8_t>(std::min<std::uint32_t>(u.host_enc_two_pass, 3));
  t.aq = static_cast<std::uint8_t>(std::min<std::uint32_t>(u.host_enc_aq, 2));
  // Zero is kept apart from the range, since clamping would turn it into 100; 50 does become 100,
  // and 1000 becomes 400.
  t.vbv_percent = u.host_enc_vbv == 0 ? 0 : std::clamp<std::uint32_t>(u.host_enc_vbv, 100, 400);
  t.min_qp = static_cast<std::uint8_t>(std::min<std::uint32_t>(u.host_enc_min_qp, 51));
  return t;
}

bool passed_with_invalidation(const encode::ProbeOutcome& o) { return o.ok() && o.passed->ref_invalidation; }

// Reference-frame invalidation is offered only when every codec the host offers can do it.
bool probe_invalidation(const EncoderProbeReport& p) {
  // A codec that failed its probe cannot veto, but H.264 has to pass. With H.264 and HEVC both
  // passing and only H.264 able to invalidate, the answer is no.
  return passed_with_invalidation(p.h264) && (!p.hevc.ok() || passed_with_invalidation(p.hevc)) &&
         (!p.av1.ok() || passed_with_invalidation(p.av1));
}

void apply_probe(HostConfig& c, const EncoderProbeReport& probe, bool hdr_setting) {
  c.video_encoder = probe.chosen;
  // In qb_caps, HEVC starts out offered and is withdrawn on failure, while AV1 starts out absent
  // and is added on success. From 0x21, a failed HEVC alone leaves 0x01; with everything passing
  // and HDR on, the result is 0x171.
  if (!probe.hevc.ok()) {
    c.codec_modes &= ~std::uint32_t{0x100};
    c.qb_caps &= ~std::uint32_t{0x20};
  }
  if (probe.av1.ok()) {
    c.codec_modes |= 0x10000;
    c.qb_caps |= 0x10;
    c.av1_ten_bit = probe.av1_10bit.ok();
  }
  c.ref_pic_invalidation = probe_invalidation(probe);
  // HDR hangs on HEVC: a 10-bit AV1 encoder without a 10-bit HEVC one does not set these.
  if (hdr_setting && probe.hevc_10bit.ok()) {
    c.ten_bit_encoder = true;
    c.qb_caps |= 0x140;
  }
}

}  // namespace

HostConfig derive_host_config(const HostConfigInputs& in) {
  const zq::UserConfig& u = in.user;
  HostConfig c;
  c.local_ip = in.local_ip;
  c.apps_path = in.host_data_dir / "apps.json";
  c.paired_path = in.host_data_dir / "paired.json";

  c.desktop_title = in.desktop_title;
  if (auto mac = mac_for_local_ip(in.adapters, in.local_ip)) c.mac = std::move(*mac);
  // Must precede apply_probe, which edits these bits; assigned later, this would wipe its changes.
  c.qb_caps = 0x21;

  if (in.probe) apply_probe(c, *in.probe, u.host_hdr);

  // A name of spaces alone counts as unset and falls through to the computer name, then to the
  // fixed one.
  if (const std::string name = trimmed(u.host_name); !name.empty()) {
    c.hostname = name;
  } else if (in.computer_name) {
    c.hostname = *in.computer_name;
  } else {
    c.hostname = "Quorblend";
  }
  if (std::string device = trimmed(u.host_audio_device); !device.empty()) c.audio_device = std::move(device);
  c.audio_virtual_sink = u.host_audio_sink;
  // The settings page stores this text with its outer spaces, so they are removed here.
  c.capture_display = trimmed(u.host_display);
  c.virtual_display = u.host_virtual_display;
  c.virtual_display_device = trimmed(u.host_virtual_display_device);
  c.match_client_resolution = u.host_match_client_resolution;
  c.match_refresh = u.host_match_refresh;
  c.ipv6 = true;
  c.game_library = true;
  c.steam_big_picture = in.steam_found;
  c.gpu = trimmed(u.host_gpu);
  c.encoder = tuning_from(u);
  c.nv_realtime_hags = u.host_nv_realtime_hags;
  c.nv_split = u.host_nv_split;
  c.only_display = u.host_only_display;
  c.stream_audio = u.host_stream_audio;
  c.media_encryption = u.host_media_encryption;
  c.encryption_mandatory_outside = u.host_encryption_mandatory;
  c.right_alt_win = u.host_right_alt_win;
  c.hires_scroll = u.host_hires_scroll;
  c.native_pen_touch = u.host_native_pen_touch;
  c.key_repeat_delay_ms = u.host_key_repeat_delay;
  c.key_repeat_per_s = u.host_key_repeat_rate;
  c.public_address = normalize_public_address(u.host_public_address).value_or("");
  // The mouse setting fills both the first and the fourth flag.
  c.input = InputAllow{u.host_input_mouse, u.host_input_keyboard, u.host_input_gamepad, u.host_input_mouse};
  // Multiplied in 64 bits: 4294967295 times 1000 does not fit 32, so it is capped at the 32-bit
  // maximum, whereas 500 gives 500000 and 0 stays 0.
  const std::uint64_t kbps = std::uint64_t{u.host_max_mbps} * 1000;
  c.max_bitrate_kbps = static_cast<std::uint32_t>(std::min<std::uint64_t>(kbps, std::numeric_limits<std::uint32_t>::max()));
  c.rendezvous = parse_rendezvous_setting(u.host_rendezvous).value_or(Choice::quorblend());
  c.stream_gamepad = u.host_input_gamepad && in.pad_bus_available;
  return c;
}

// Gives one line about the probe when there is one, then exactly one line about HDR.
std::vector<std::string> encoder_probe_log_lines(const std::optional<EncoderProbeReport>& probe, bool host_hdr) {
  const std::string prefix = "host de streaming: ";
  std::vector<std::string> lines;
  if (probe) {
    std::string line = prefix;
    if (probe->chosen) {
      const std::string name = probe->h264.ok() ? probe->h264.passed->description
                                                : std::string(encode::backend_display_name(*probe->chosen));
      line += "codificador " + name + " [" + std::string(encode::backend_short_id(*probe->chosen)) + "]";
    } else {
      line += "NINGÚN codificador pasó la sonda";
    }
    if (!probe->failures.empty()) {
      line += " (no pasaron antes: ";
      for (std::size_t i = 0; i < probe->failures.size(); ++i) {
        if (i) line += " · ";
        line += std::string(encode::backend_display_name(probe->failures[i].first)) + ": " + probe->failures[i].second;
      }
      line += ")";
    }
    if (probe->chosen) {
      line += " · " + encode::describe_codec_probe("H.264", probe->h264) + " · " +
              encode::describe_codec_probe("HEVC", probe->hevc) + " · " + encode::describe_codec_probe("AV1", probe->av1);
      if (probe->hevc_10bit.probed()) line += " · " + encode::describe_codec_probe("HEVC 10 bits", probe->hevc_10bit);
      if (probe->av1_10bit.probed()) line += " · " + encode::describe_codec_probe("AV1 10 bits", probe->av1_10bit);
      line += std::string(" · reparación sin clave: ") + (probe_invalidation(*probe) ? "sí" : "no");
    }
    lines.push_back(std::move(line));
  }
  // The first matching reason wins, so the order matters: a missing probe is ruled out before the
  // later branches read through it, and a missing H.264 encoder is reported ahead of any 10-bit
  // result.
  if (!host_hdr) {
    lines.push_back(prefix + "HDR apagado en los ajustes: no se anuncia ni se pregunta al codificador por los 10 bits");
  } else if (!probe) {
    lines.push_back(prefix + "la sonda no terminó: no se anunciará HDR");
  } else if (!probe->h264.ok()) {
    lines.push_back(prefix + "sin codificador (" + probe->h264.failure.value_or("") + "): no se anunciará HDR");
  } else if (probe->hevc_10bit.failure) {
    lines.push_back(prefix + "el codificador NO produce 10 bits (" + *probe->hevc_10bit.failure +
                    "): no se anunciará HDR");
  } else if (!probe->hevc_10bit.probed()) {
    lines.push_back(prefix + "el codificador no tiene HEVC, que es por donde va el HDR: no se anunciará HDR");
  } else {
    lines.push_back(prefix +
                    "el codificador produce 10 bits (HEVC Main 10): se anunciará HDR cuando haya una pantalla que lo dé");
  }
  return lines;
}

}  // namespace quorblend::host
