/*
 * Builds host configs from hand-made inputs and compares the fields, and the Spanish log lines
 * about the encoder probe, with fixed expected values. Each test starts from the same base inputs
 * and sometimes a full probe report, then changes the few fields under test. derive_host_config
 * gets what it needs through its argument: user settings, machine facts and an optional probe
 * report. The log tests call encoder_probe_log_lines directly with a report and the HDR setting.
 */
#include <gtest/gtest.h>

#include "host_config_build.hpp"

namespace quorblend::host {
namespace {

// A PC with one working network adapter and everything else left at its default. No probe report,
// launcher or pad bus is set, so a test that needs one must add it.
HostConfigInputs base_inputs() {
  HostConfigInputs in;
  in.computer_name = "SOBREMESA";
  in.local_ip = boost::asio::ip::make_address("192.168.1.40");
  // The adapter holds the same address as local_ip, and its six bytes come back as the mac text
  // "10:20:30:40:50:60".
  in.adapters = {NetworkAdapter{kIfOperStatusUp, kIfTypeEthernet, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60},
                                {UnicastAddress{boost::asio::ip::make_address("192.168.1.40")}}}};
  in.desktop_title = "Escritorio";
  in.host_data_dir = "/datos/Quorblend/host";
  return in;
}

using encode::ProbeOutcome;

// The name and the 8-bit depth are fixed whatever codec the result stands for. That is why the
// expected log below reads "HEVC 10 bits (Main 10, 8 bits)".
ProbeOutcome passed(bool ref_invalidation, std::string profile = "High") {
  return ProbeOutcome::pass(encode::CodecProbe{"NVENC H.264", std::move(profile), std::nullopt, 8, ref_invalidation});
}

// H.264, HEVC and 10-bit HEVC pass with reference invalidation, and AV1 fails. av1_10bit keeps its
// default until a test sets it.
EncoderProbeReport full_probe() {
  EncoderProbeReport p;
  p.chosen = BackendKind::Nvenc;
  p.h264 = passed(true);
  p.hevc = passed(true, "Main");
  p.av1 = ProbeOutcome::fail("encode.error.unsupportedCodec (Av1)");
  p.hevc_10bit = passed(true, "Main 10");
  return p;
}

TEST(HostConfigBuild, defaults_and_machine_facts) {
  const HostConfig c = derive_host_config(base_inputs());
  EXPECT_EQ(c.hostname, "SOBREMESA");
  EXPECT_EQ(c.mac, "10:20:30:40:50:60");
  // With no probe report the config still offers H.264 and HEVC, but names no encoder and claims
  // no 10-bit support.
  EXPECT_EQ(c.qb_caps, 0x21u);
  EXPECT_EQ(c.codec_modes, 0x101u);
  EXPECT_FALSE(c.video_encoder);
  // The port numbers run on from 7577 but skip 7580.
  EXPECT_EQ(std::make_tuple(c.http_port, c.https_port, c.rtsp_port, c.video_port, c.control_port, c.audio_port),
            std::make_tuple(7577, 7578, 7579, 7581, 7582, 7583));
  EXPECT_EQ(c.apps_path, std::filesystem::path("/datos/Quorblend/host") / "apps.json");
  EXPECT_EQ(c.paired_path, std::filesystem::path("/datos/Quorblend/host") / "paired.json");
  EXPECT_EQ(c.max_packet_size, 1392u);
  EXPECT_EQ(c.max_luma_pixels_hevc, 1869449984u);
  EXPECT_TRUE(c.ipv6 && c.game_library);
  EXPECT_FALSE(c.steam_big_picture);
  EXPECT_FALSE(c.stream_gamepad);  // no pad bus
  EXPECT_EQ(c.rendezvous, Choice::quorblend());
  EXPECT_EQ(c.input, (InputAllow{true, true, true, true}));
  EXPECT_TRUE(c.media_encryption && c.stream_audio && c.hires_scroll && c.native_pen_touch);
  EXPECT_FALSE(c.audio_device);

  // With neither a computer name nor an adapter the config is still usable: a fixed host name and
  // an all-zero mac. The capabilities stay as they were.
  HostConfigInputs no_name = base_inputs();
  no_name.computer_name.reset();
  no_name.adapters.clear();
  const HostConfig fallback = derive_host_config(no_name);
  EXPECT_EQ(fallback.hostname, "Quorblend");
  EXPECT_EQ(fallback.mac, "00:00:00:00:00:00");
  EXPECT_EQ(fallback.qb_caps, 0x21u);
}

TEST(HostConfigBuild, the_encoder_probe_sets_codecs_and_capabilities) {
  struct Case {
    const char* what;
    std::optional<EncoderProbeReport> probe;
    bool hdr_setting;
    std::uint32_t codec_modes;
    std::uint32_t qb_caps;
    bool ten_bit;
    bool av1_ten_bit;
    bool rfi;
  };
  // When plain HEVC fails, its 10-bit variant counts as not probed, not as failed; the log test
  // below shows that the two read differently.
  EncoderProbeReport no_hevc = full_probe();
  no_hevc.hevc = ProbeOutcome::fail("x");
  no_hevc.hevc_10bit = ProbeOutcome::not_probed();
  EncoderProbeReport with_av1 = full_probe();
  // AV1 passes without reference invalidation while H.264 and HEVC keep it, which is enough to
  // turn ref_pic_invalidation off for the whole config.
  with_av1.av1 = passed(false, "Main");
  with_av1.av1_10bit = passed(false, "Main");
  EncoderProbeReport av1_without_rfi = with_av1;
  av1_without_rfi.av1_10bit = ProbeOutcome::fail("y");
  EncoderProbeReport no_main10 = full_probe();
  no_main10.hevc_10bit = ProbeOutcome::fail("z");
  no_main10.hevc = passed(false, "Main");
  // Comparing rows gives the bits. In codec_modes H.264 is 0x1, HEVC adds 0x100 and AV1 0x10000.
  // In qb_caps HEVC adds 0x20 and AV1 0x10, and usable 10-bit HEVC with HDR on adds 0x140, so 0x21
  // + 0x140 + 0x10 = 0x171. A codec that failed the probe does not count against invalidation, as
  // the "no HEVC" row shows.
  const Case cases[] = {
      {"no report", std::nullopt, true, 0x101, 0x21, false, false, false},
      {"HEVC Main 10 with HDR on", full_probe(), true, 0x101, 0x161, true, false, true},
      {"HEVC Main 10 with HDR off", full_probe(), false, 0x101, 0x21, false, false, true},
      {"no HEVC", no_hevc, true, 0x001, 0x01, false, false, true},
      {"AV1 with 10 bits", with_av1, true, 0x10101, 0x171, true, true, false},
      {"AV1 without 10 bits", av1_without_rfi, false, 0x10101, 0x31, false, false, false},
      {"HEVC without invalidation", no_main10, true, 0x101, 0x21, false, false, false},
  };
  for (const auto& c : cases) {
    HostConfigInputs in = base_inputs();
    in.probe = c.probe;
    in.user.host_hdr = c.hdr_setting;
    const HostConfig config = derive_host_config(in);
    EXPECT_EQ(config.codec_modes, c.codec_modes) << c.what;
    EXPECT_EQ(config.qb_caps, c.qb_caps) << c.what;
    EXPECT_EQ(config.ten_bit_encoder, c.ten_bit) << c.what;
    EXPECT_EQ(config.av1_ten_bit, c.av1_ten_bit) << c.what;
    EXPECT_EQ(config.ref_pic_invalidation, c.rfi) << c.what;
  }
  HostConfigInputs in = base_inputs();
  in.probe = full_probe();
  EXPECT_EQ(derive_host_config(in).video_encoder, BackendKind::Nvenc);
}

TEST(HostConfigBuild, probe_and_hdr_lines) {
  EncoderProbeReport p = full_probe();
  // A back end that failed before the chosen one passed is listed in brackets on the first line
  // with its reason.
  p.failures = {{BackendKind::Amf, "no abre: encode.error.unavailable"}};
  auto lines = encoder_probe_log_lines(p, true);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "host de streaming: codificador NVENC H.264 [nvenc] (no pasaron antes: AMF: no abre: encode.error.unavailable)"
            " · H.264 (High, 8 bits) · HEVC (Main, 8 bits) · AV1 NO (encode.error.unsupportedCodec (Av1))"
            " · HEVC 10 bits (Main 10, 8 bits) · reparación sin clave: sí");
  EXPECT_EQ(lines[1], "host de streaming: el codificador produce 10 bits (HEVC Main 10): se anunciará HDR cuando haya "
                      "una pantalla que lo dé");
  // The general reason for a failed probe appears in the HDR line, not in the encoder line.
  lines = encoder_probe_log_lines(encode::failed_probe_report({}, "sin tarjeta: capture.error.noSuchOutput"), true);
  EXPECT_EQ(lines[0], "host de streaming: NINGÚN codificador pasó la sonda");
  EXPECT_EQ(lines[1], "host de streaming: sin codificador (sin tarjeta: capture.error.noSuchOutput): no se anunciará HDR");
  // A missing report with HDR on gives a single line, since there is no encoder to describe.
  lines = encoder_probe_log_lines(std::nullopt, true);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "host de streaming: la sonda no terminó: no se anunciará HDR");
  EXPECT_EQ(encoder_probe_log_lines(std::nullopt, false)[0],
            "host de streaming: HDR apagado en los ajustes: no se anuncia ni se pregunta al codificador por los 10 bits");
  EncoderProbeReport no_hevc = full_probe();
  no_hevc.hevc = ProbeOutcome::fail("x");
  no_hevc.hevc_10bit = ProbeOutcome::not_probed();
  EXPECT_EQ(encoder_probe_log_lines(no_hevc, true)[1],
            "host de streaming: el codificador no tiene HEVC, que es por donde va el HDR: no se anunciará HDR");
  // HEVC itself is still failed here. A 10-bit probe that ran and failed takes precedence, and its
  // own reason is printed.
  no_hevc.hevc_10bit = ProbeOutcome::fail("declara 8 bits (Main), se pidieron 10");
  EXPECT_EQ(encoder_probe_log_lines(no_hevc, true)[1],
            "host de streaming: el codificador NO produce 10 bits (declara 8 bits (Main), se pidieron 10): no se "
            "anunciará HDR");
}

TEST(HostConfigBuild, user_settings_with_their_limits) {
  HostConfigInputs in = base_inputs();
  // A reference into the inputs, so the assignments further down change what the next
  // derive_host_config call sees.
  zq::UserConfig& u = in.user;
  u.host_name = "  Sala  ";
  u.host_audio_device = "  ";
  u.host_display = " \\\\.\\DISPLAY2 ";
  u.host_enc_preset = 9;
  u.host_enc_two_pass = 7;
  u.host_enc_aq = 5;
  u.host_enc_vbv = 1;
  u.host_enc_min_qp = 99;
  u.host_input_mouse = false;
  // 4294968 Mbps is 4294968000 kbps, just over the 32-bit maximum. It must stop at 4294967295;
  // wrapping round would leave a limit of 704 kbps.
  u.host_max_mbps = 4294968;
  u.host_rendezvous = "no:es:valido";
  u.host_public_address = "Casa.Example.";
  u.host_key_repeat_delay = 250;
  u.host_nv_split = 2;
  in.steam_found = true;
  in.pad_bus_available = true;
  const HostConfig c = derive_host_config(in);
  EXPECT_EQ(c.hostname, "Sala");
  EXPECT_FALSE(c.audio_device);
  EXPECT_EQ(c.capture_display, "\\\\.\\DISPLAY2");
  // Each value is pulled to its nearest limit: 9 to 7, 7 to 3, 5 to 2, 1 up to 100 and 99 down to
  // 51.
  EXPECT_EQ(c.encoder, (EncoderTuning{7, 3, 2, 100, 51}));
  // Only the mouse was switched off, yet the first and the last flag both go false.
  EXPECT_EQ(c.input, (InputAllow{false, true, true, false}));
  EXPECT_EQ(c.max_bitrate_kbps, 4294967295u);
  // An unusable rendezvous text falls back to the default choice, not to off.
  EXPECT_EQ(c.rendezvous, Choice::quorblend());
  EXPECT_EQ(c.public_address, "casa.example");
  EXPECT_EQ(c.key_repeat_delay_ms, 250u);
  EXPECT_EQ(c.nv_split, 2u);
  EXPECT_TRUE(c.steam_big_picture);
  EXPECT_TRUE(c.stream_gamepad);

  u.host_enc_vbv = 5000;
  u.host_max_mbps = 0;
  u.host_rendezvous = "OFF";
  // A private address is no use as a public one, so the result is empty.
  u.host_public_address = "10.0.0.1";
  u.host_audio_device = " Altavoces ";
  // The pad bus is still available here; the user's setting alone is enough to stop the gamepad.
  u.host_input_gamepad = false;
  const HostConfig d = derive_host_config(in);
  EXPECT_EQ(d.encoder.vbv_percent, 400u);
  EXPECT_EQ(d.max_bitrate_kbps, 0u);
  EXPECT_EQ(d.rendezvous, Choice::off());
  EXPECT_EQ(d.public_address, "");
  EXPECT_EQ(d.audio_device, "Altavoces");
  EXPECT_FALSE(d.stream_gamepad);
  // Zero passes through unchanged, although 1 was raised to 100 above.
  u.host_enc_vbv = 0;
  EXPECT_EQ(derive_host_config(in).encoder.vbv_percent, 0u);
}

}  // namespace
}  // namespace quorblend::host
