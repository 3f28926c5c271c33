/*
 * Pins down the encoder layer's texts, buffer arithmetic, back end names and order, and the test
 * picture, none of which needs a GPU. FakeDevice makes that possible: its vendor id can be set,
 * and it refuses every texture, which drives the failure path. QUORBLEND_ENCODER is state of the
 * whole process and is read by the code under test, so the tests that set it remove it again. On
 * Windows more tests run the real probe and back ends, and skip themselves where a driver or
 * transform turns out to be present.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>

#include "platform/environment.hpp"
#include "stream_encode/encoder_choice.hpp"

namespace quorblend::encode {
namespace {

TEST(EncodeError, texts_carry_their_details) {
  // Driver versions print as plain hex and back end codes in decimal. System codes print as eight
  // hex digits, so a negative 32-bit value shows its bit pattern and not a minus sign.
  struct Case {
    EncodeError error;
    const char* text;
  } cases[] = {
      {EncodeError::unavailable(), "encode.error.unavailable"},
      {EncodeError::driver_too_old(0xC0, 0xD1), "encode.error.driverTooOld (driver 0xc0 < required 0xd1)"},
      {EncodeError::unsupported_codec(Codec::Hevc), "encode.error.unsupportedCodec (Hevc)"},
      {EncodeError::unsupported_codec(Codec::Av1), "encode.error.unsupportedCodec (Av1)"},
      {EncodeError::invalid_config(), "encode.error.invalidConfig"},
      {EncodeError::busy(), "encode.error.busy"},
      {EncodeError::backend(10), "encode.error.backend (10)"},
      {EncodeError::system(static_cast<std::int32_t>(0x80004005u)), "encode.error.system (0x80004005)"},
      {EncodeError::system(1), "encode.error.system (0x00000001)"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_encode_error(c.error), c.text);
}

TEST(Vbv, one_frame_share_times_the_clamped_percentage) {
  // 8,000,000 / 60 is 133,333.3 bits for one frame; 110 % of that is 146,666.7, and the fraction
  // is dropped.
  EXPECT_EQ(vbv_buffer_bits(8'000'000, 60, 1, 110), 146'666u);
  // The result does not go below 1, even when there is no bitrate at all.
  EXPECT_EQ(vbv_buffer_bits(0, 60, 1, 110), 1u);
  EXPECT_EQ(vbv_buffer_bits(6000, 0, 1, 100), 6000u);          // numerator 0 divides by 1
  EXPECT_EQ(vbv_buffer_bits(6000, 60, 0, 100), 100u);          // denominator 0 read as 1
  EXPECT_EQ(vbv_buffer_bits(6000, 60, 1, 50), 100u);           // clamped up to 100 %
  EXPECT_EQ(vbv_buffer_bits(6000, 60, 1, 900), 400u);          // and down to 400 %
  EXPECT_EQ(vbv_buffer_bits(59, 60, 1, 100), 1u);              // below one bit per frame
  // Four times the largest 32-bit number does not fit the result, which must stop at the maximum
  // and not wrap to a small buffer.
  EXPECT_EQ(vbv_buffer_bits(0xFFFFFFFF, 1, 1, 400), 0xFFFFFFFFu);  // saturates
}

TEST(Vbv, the_buffer_is_capped_so_a_key_frame_fits_the_packetiser) {
  EncoderSettings s;
  s.bitrate = 8'000'000;
  s.fps_num = 60;
  s.vbv_percent = 110;
  EXPECT_EQ(capped_vbv_buffer_bits(s), 146'666u);
  EXPECT_FALSE(vbv_cap_note(s));
  s.bitrate = 150'000'000;
  s.vbv_percent = 400;  // 10 Mbit for one frame
  // 150,000,000 / 60 x 4 is 10,000,000 bits, above the cap. The note names that uncapped figure,
  // and there is no note when the cap does not apply.
  EXPECT_EQ(capped_vbv_buffer_bits(s), kMaxFrameBytes * 8);
  ASSERT_TRUE(vbv_cap_note(s));
  EXPECT_NE(vbv_cap_note(s)->find("10000000"), std::string::npos);
}

TEST(BackendKind, names_and_short_ids) {
  // Both arrays are indexed by the numeric value of BackendKind, so their order has to follow the
  // enumerators.
  const char* names[] = {"NVENC", "AMF", "Quick Sync", "Media Foundation (tarjeta)", "Media Foundation (software)"};
  const char* ids[] = {"nvenc", "amf", "qsv", "mft-hw", "mft-sw"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(backend_display_name(static_cast<BackendKind>(i)), names[i]);
    EXPECT_EQ(backend_short_id(static_cast<BackendKind>(i)), ids[i]);
  }
}

TEST(EncoderChoice, words_of_the_environment_variable) {
  // The whole word must match after trimming and case folding: nvenc2 is unknown, and the blank
  // inside "mf sw" is not trimmed away. An unknown word gives no kind, which leaves the decision
  // to the caller.
  struct Case {
    const char* word;
    std::optional<BackendKind> kind;
  } cases[] = {
      {"nvenc", BackendKind::Nvenc},         {"  NVidia \t", BackendKind::Nvenc},
      {"amf", BackendKind::Amf},             {"AMD", BackendKind::Amf},
      {"qsv", BackendKind::QuickSync},       {"intel", BackendKind::QuickSync},
      {"QuickSync", BackendKind::QuickSync}, {"mf", BackendKind::MfHardware},
      {"windows", BackendKind::MfHardware},  {"mft-hw", BackendKind::MfHardware},
      {"MediaFoundation", BackendKind::MfHardware}, {"software", BackendKind::MfSoftware},
      {"MF-SW", BackendKind::MfSoftware},    {"mft-sw", BackendKind::MfSoftware},
      {"\u3000mft-sw\u00a0", BackendKind::MfSoftware},  // Unicode White_Space is trimmed too
      {"nvenc2", std::nullopt},              {"", std::nullopt},
      {"mf sw", std::nullopt},               {"NVİDIA", std::nullopt},  // only ASCII letters fold
  };
  for (const Case& c : cases) EXPECT_EQ(parse_encoder_word(c.word), c.kind) << c.word;
}

struct FakeDevice final : GpuDevice {
  std::uint32_t vendor = 0;
  std::uint32_t vendor_id() const override { return vendor; }
  void* native() const override { return nullptr; }
  std::expected<std::shared_ptr<Texture>, std::string> create_texture(const TextureDesc&,
                                                                     std::span<const std::uint8_t>) override {
    // The text is what the texture test further down expects to find behind its prefix.
    return std::unexpected(std::string("Error no especificado (0x80004005)"));
  }
};

TEST(EncoderChoice, order_by_vendor_unless_the_variable_names_one) {
  // A value inherited from the shell would override the vendor order.
  ASSERT_TRUE(platform::set_env_var("QUORBLEND_ENCODER", std::nullopt));
  using K = BackendKind;
  FakeDevice d;
  // A known word gives a chain of one with no fallback, even against the vendor: 0x1002 with "
  // NVidia " tries Nvenc alone. An unknown or empty word counts as not set. Quick Sync is reached
  // by name only, not through vendor 0x8086.
  struct Case {
    std::uint32_t vendor;
    std::optional<const char*> env;
    std::vector<BackendKind> order;
  } cases[] = {
      {0x10DE, std::nullopt, {K::Nvenc, K::MfHardware, K::MfSoftware}},
      {0x1002, std::nullopt, {K::Amf, K::MfHardware, K::MfSoftware}},
      {0x8086, std::nullopt, {K::MfHardware, K::MfSoftware}},
      {0, std::nullopt, {K::MfHardware, K::MfSoftware}},
      {0x1002, " NVidia ", {K::Nvenc}},
      {0x10DE, "MF-SW", {K::MfSoftware}},
      {0x10DE, "nvenc2", {K::Nvenc, K::MfHardware, K::MfSoftware}},
      {0x1002, "", {K::Amf, K::MfHardware, K::MfSoftware}},
      {0x10DE, "qsv", {K::QuickSync}},
  };
  for (const Case& c : cases) {
    d.vendor = c.vendor;
    // Set or removed for each case, since the value of the case before would otherwise remain in
    // force.
    ASSERT_TRUE(platform::set_env_var("QUORBLEND_ENCODER", c.env ? std::optional<std::string_view>(*c.env) : std::nullopt));
    EXPECT_EQ(choose_encoder_order(d), c.order) << c.vendor << " " << c.env.value_or("-");
  }
  // No KJ_ twin for this one.
  ASSERT_TRUE(platform::set_env_var("QUORBLEND_ENCODER", std::nullopt));
  ASSERT_TRUE(platform::set_env_var("KJ_ENCODER", "nvenc"));
  // The default order for vendor 0 has no Nvenc, so any effect of KJ_ENCODER would show.
  d.vendor = 0;
  EXPECT_EQ(choose_encoder_order(d), (std::vector<BackendKind>{K::MfHardware, K::MfSoftware}));
  ASSERT_TRUE(platform::set_env_var("KJ_ENCODER", std::nullopt));
}

TEST(EncoderChoice, quick_sync_never_opens) {
  FakeDevice d;
  // The variable can still name this kind, so opening it has to end in a proper error that the
  // fallback chain can report.
  auto r = open_encoder_backend(BackendKind::QuickSync, d, EncoderSettings{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EncodeError::unavailable());
}

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes.
  char hex[3];
  for (unsigned char b : digest) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

// Digests from an independent script that follows the picture's definition step by step.
TEST(TestPicture, matches_the_xorshift_definition_byte_for_byte) {
  // Two seeds and both depths are pinned. The digests carry weight because they come from outside:
  // one copied from this function's own output would accept any picture.
  EXPECT_EQ(sha256_hex(make_test_picture(false, 1)), "fb3481215335fc93f69f33a2f9d9a1d5b2680314ed668c85e9fdd428ec1d7309");
  EXPECT_EQ(sha256_hex(make_test_picture(false, 2)), "3c9fbc92e742e0f44bc597447439462bc4f9c4acc02834b9b65989c387e1a025");
  EXPECT_EQ(sha256_hex(make_test_picture(true, 1)), "9d02358a68a70c9a5facbb3d22a3cca85d7209190698c4a591f13c23cbfb5c70");
}

TEST(TestPicture, same_seed_same_picture_and_ten_bit_is_the_upper_byte) {
  const auto a = make_test_picture(false, 7);
  EXPECT_EQ(a, make_test_picture(false, 7));
  EXPECT_NE(make_test_picture(false, 1), make_test_picture(false, 2));
  // 4:2:0 layout: 921,600 bytes of luma and half as many of chroma, 1,382,400 together.
  ASSERT_EQ(a.size(), 1280u * 720 * 3 / 2);
  const auto t = make_test_picture(true, 7);
  ASSERT_EQ(t.size(), a.size() * 2);
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Each sample is 16 bits with the low byte first, and the 8-bit value sits in the upper byte:
    // 235 is stored as 00 EB, or 0xEB00.
    ASSERT_EQ(t[2 * i], 0);
    ASSERT_EQ(t[2 * i + 1], a[i]);
  }
  // Luma stays in the limited video range, 16 to 235, and chroma in a narrower band around 128.
  // ASSERT ends the test at the first bad sample, so a broken picture does not print a million
  // failures.
  for (std::size_t i = 0; i < 1280u * 720; ++i) ASSERT_TRUE(a[i] >= 16 && a[i] <= 235);
  for (std::size_t i = 1280u * 720; i < a.size(); ++i) ASSERT_TRUE(a[i] >= 64 && a[i] <= 191);
}

TEST(TestPicture, a_failing_device_gives_the_prefixed_text) {
  FakeDevice d;
  auto r = make_test_texture(d, false, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "textura de prueba: Error no especificado (0x80004005)");
}

TEST(FallbackChain, one_piece_per_failure_then_the_closing_text) {
  EXPECT_EQ(format_encoder_fallback_chain({{BackendKind::Nvenc, "x"}}, "ninguno"),
            "codificador NVENC falló (x) → ninguno");
  // With no failures there is no arrow, just the closing text.
  EXPECT_EQ(format_encoder_fallback_chain({}, "fin"), "fin");
  EXPECT_EQ(format_encoder_fallback_chain({{BackendKind::Amf, "a"}, {BackendKind::MfHardware, "b"}}, "c"),
            "codificador AMF falló (a) → codificador Media Foundation (tarjeta) falló (b) → c");
}

}  // namespace
}  // namespace quorblend::encode

#ifdef _WIN32
#include "stream_encode/probe.hpp"

namespace quorblend::encode {
namespace {

// Under Wine there is no GPU encoder and no encoder transform: the probe must end with texts that say
// so, not hang or crash.
TEST(WindowsProbe, reports_what_it_found_in_words) {
  const EncoderProbeReport r = run_encoder_probe(true);
  std::printf("elegido: %s\n", r.chosen ? std::string(backend_display_name(*r.chosen)).c_str() : "ninguno");
  for (const auto& [kind, text] : r.failures) {
    std::printf("  %s: %s\n", std::string(backend_display_name(kind)).c_str(), text.c_str());
    EXPECT_FALSE(text.empty());
  }
  std::printf("  %s\n", describe_codec_probe("H.264", r.h264).c_str());
  // When nothing was chosen, the H.264 result has to say why, and the 10-bit HEVC probe must not
  // have run.
  if (!r.chosen) {
    ASSERT_TRUE(r.h264.failure);
    EXPECT_FALSE(r.h264.failure->empty());
    EXPECT_FALSE(r.hevc_10bit.probed());
  }
}

// Without the NVIDIA or AMD driver their libraries are missing: both back ends say so, and a probe told
// to use NVENC alone reports exactly that, without a chosen encoder.
TEST(WindowsProbe, gpu_back_ends_without_their_driver_are_unavailable) {
  FakeDevice device;
  for (BackendKind kind : {BackendKind::Nvenc, BackendKind::Amf}) {
    auto r = open_encoder_backend(kind, device, probe_settings(Codec::H264, false));
    // With the driver installed the outcome depends on the machine, so there is nothing fixed to
    // compare.
    if (r) GTEST_SKIP() << "this Windows has the " << backend_display_name(kind) << " driver";
    EXPECT_EQ(r.error(), EncodeError::unavailable());
  }
  std::printf("AMF: %s\n", last_amf_open_note().c_str());
  // rfind with position 0 tests for a prefix. What follows the colon is left open, as it comes
  // from the system.
  EXPECT_EQ(last_amf_open_note().rfind("amfrt64.dll no está en System32 (sin driver de AMD): ", 0), 0u);
  // Naming nvenc cuts the chain to one entry, which is why exactly one failure is expected below.
  ASSERT_TRUE(platform::set_env_var("QUORBLEND_ENCODER", "nvenc"));
  const EncoderProbeReport r = run_encoder_probe(false);
  // Removed right after the probe, ahead of the early return and of any check that could end the
  // test.
  ASSERT_TRUE(platform::set_env_var("QUORBLEND_ENCODER", std::nullopt));
  EXPECT_FALSE(r.chosen);
  if (r.h264.failure && r.h264.failure->rfind("sin tarjeta: ", 0) == 0) {
    // No desktop output to put the probe's device on (a display-less Wine): nothing was tried.
    EXPECT_TRUE(r.failures.empty());
    return;
  }
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].first, BackendKind::Nvenc);
  // The reason is the stage that failed, "no abre", followed by the text of the error that
  // open_encoder_backend returned.
  EXPECT_EQ(r.failures[0].second, "no abre: encode.error.unavailable");
  EXPECT_EQ(r.h264.failure, "ninguno de la cadena pasó H.264");
}

// Without a GPU the software transform is still enumerated; under Wine none exists, which must be
// reported as an unsupported codec with an empty note.
TEST(WindowsProbe, media_foundation_enumeration_reports_its_outcome) {
  FakeDevice device;
  auto r = open_encoder_backend(BackendKind::MfSoftware, device, probe_settings(Codec::H264, false));
  if (r) GTEST_SKIP() << "this Windows has a usable software encoder transform";
  std::printf("%s — nota: %s\n", display_encode_error(r.error()).c_str(), last_mf_open_note(false).c_str());
  // The failure depends on how far the system gets: no matching transform, or an error from the
  // transform or from the platform. Other kinds would mean that the settings or the device were
  // misjudged.
  EXPECT_TRUE(r.error().kind == EncodeErrorKind::UnsupportedCodec || r.error().kind == EncodeErrorKind::Backend ||
              r.error().kind == EncodeErrorKind::System);
  // HEVC on the software back end has one definite answer, unlike the H.264 attempt above.
  EXPECT_EQ(open_encoder_backend(BackendKind::MfSoftware, device, probe_settings(Codec::Hevc, false)).error(),
            EncodeError::unsupported_codec(Codec::Hevc));
  EXPECT_EQ(open_encoder_backend(BackendKind::MfHardware, device, probe_settings(Codec::Hevc, true)).error(),
            EncodeError::invalid_config());
}

}  // namespace
}  // namespace quorblend::encode
#endif
