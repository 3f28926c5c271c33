#include <gtest/gtest.h>

#include <cmath>

#include "stream_capture/capture.hpp"
#include "stream_capture/compose.hpp"
#include "stream_capture/sim_screen.hpp"
#include "stream_capture/vblank.hpp"

namespace quorblend::capture {
namespace {

TEST(CaptureErrors, texts_and_the_hresult_mapping) {
  struct Case {
    std::uint32_t hr;
    std::string text;
  };
  const Case cases[] = {
      {0x887A0002, "capture.error.noSuchOutput"},  {0x80070057, "capture.error.noSuchOutput"},
      {0x887A0004, "capture.error.unsupported"},   {0x887A0022, "capture.error.outputBusy"},
      {0x887A0026, "capture.error.accessLost"},    {0x80070005, "capture.error.accessDenied"},
      {0x887A0005, "capture.error.system (0x887a0005)"}, {0, "capture.error.system (0x00000000)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture_error_text(capture_error_from_hresult(static_cast<std::int32_t>(c.hr))), c.text) << std::hex << c.hr;
  }
  EXPECT_EQ(capture_error_text({CaptureErrorKind::UnsupportedFormat, texture_format_from_dxgi(28)}),
            "capture.error.unsupportedFormat (Other(28))");
  EXPECT_EQ(capture_error_text(CaptureErrorKind::ModeChanged), "capture.error.accessLost");
  EXPECT_EQ(capture_error_key({CaptureErrorKind::System, {}, 5}), "capture.error.system");
  EXPECT_EQ(texture_format_text(texture_format_from_dxgi(87)), "Bgra8");
  EXPECT_EQ(texture_format_text(texture_format_from_dxgi(10)), "Rgba16Float");
  EXPECT_EQ(texture_format_text(texture_format_from_dxgi(24)), "Rgb10A2");
  EXPECT_EQ(pointer_kind_from_dxgi(1), PointerShapeKind::Monochrome);
  EXPECT_EQ(pointer_kind_from_dxgi(4), PointerShapeKind::MaskedColor);
  EXPECT_EQ(pointer_kind_from_dxgi(7), PointerShapeKind::Color);
}

TEST(CscConstants, bt709_limited_8_bit_matches_the_published_values) {
  const auto k = build_csc_constants(CscParams{80.0f, 1, false, false, false}, 1.0f);
  const float y[] = {0.18259f, 0.61423f, 0.06201f, 0.06275f};
  const float u[] = {-0.10064f, -0.33857f, 0.43922f, 0.50196f};
  const float v[] = {0.43922f, -0.39894f, -0.04027f, 0.50196f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(k.y_coef[i], y[i], 1e-5);
    EXPECT_NEAR(k.u_coef[i], u[i], 1e-5);
    EXPECT_NEAR(k.v_coef[i], v[i], 1e-5);
  }
  EXPECT_EQ(k.opts[1], 255.0f);
  EXPECT_EQ(k.opts[2], 1.0f);
  const auto hdr = build_csc_constants(CscParams{200.0f, 2, false, true, true}, 1.0f);
  EXPECT_EQ(hdr.opts[1], 1023.0f);
  EXPECT_FLOAT_EQ(hdr.opts[2], 2.5f);
  EXPECT_NEAR(hdr.y_coef[3], 64.0f / 1023.0f, 1e-6);
}

TEST(CscConstants, dither_amplitude_text) {
  EXPECT_EQ(parse_dither_amplitude(std::nullopt), 1.0f);
  EXPECT_EQ(parse_dither_amplitude("abc"), 1.0f);
  EXPECT_EQ(parse_dither_amplitude("0"), 0.0f);
  EXPECT_EQ(parse_dither_amplitude("0.5"), 0.5f);
  EXPECT_EQ(parse_dither_amplitude("nan"), 1.0f);
}

TEST(Placement, letterbox_and_even_sizes) {
  const auto p = place_image(1920, 1200, 1280, 720);
  EXPECT_FLOAT_EQ(p.scale, 0.6f);
  EXPECT_EQ(p.scaled_width, 1152);
  EXPECT_EQ(p.scaled_height, 720);
  EXPECT_EQ(p.x_offset, 64);
  EXPECT_EQ(p.y_offset, 0);
  EXPECT_EQ(even_target_side(1), 2u);
  EXPECT_EQ(even_target_side(3), 2u);
  EXPECT_EQ(even_target_side(1081), 1080u);
}

CpuImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  CpuImage img{w, h, w * 4, {}, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = b;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = r;
    img.pixels[i + 3] = 255;
  }
  return img;
}

TEST(CpuCompositor, black_is_16_and_never_dithered) {
  CpuCompositor c(16, 16, {}, 16, 16, CscParams{}, 1.0f);
  std::vector<std::uint8_t> out(16 * 16 * 3 / 2);
  ASSERT_TRUE(c.compose_frame(solid(16, 16, 0, 0, 0), {out, 16, 16, false}));
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(out[i], 16);
  for (std::size_t i = 256; i < out.size(); ++i) ASSERT_EQ(out[i], 128);
}

TEST(CpuCompositor, fast_path_is_within_one_code_of_the_reference_on_a_gradient) {
  const std::uint32_t w = 64, h = 32;
  CpuImage img = solid(w, h, 0, 0, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.pixels[(y * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 4);
      p[1] = static_cast<std::uint8_t>(100 + y);
      p[2] = static_cast<std::uint8_t>(255 - x * 3);
    }
  }
  for (float amp : {0.0f, 1.0f}) {
    for (std::uint8_t matrix : {0, 1}) {
      for (bool full : {false, true}) {
        CpuCompositor c(w, h, {}, w, h, CscParams{80.0f, matrix, full, false, false}, amp);
        std::vector<std::uint8_t> fast(w * h * 3 / 2), ref(w * h * 3 / 2);
        ASSERT_TRUE(c.compose_frame(img, {fast, w, h, false}));
        ASSERT_TRUE(c.compose_frame_reference(img, {ref, w, h, false}));
        for (std::size_t i = 0; i < fast.size(); ++i) {
          ASSERT_LE(std::abs(int(fast[i]) - int(ref[i])), 1) << i << " amp " << amp << " m " << int(matrix);
        }
      }
    }
  }
}

// The fast path scales in fixed point as the conversion reads each row, on several threads for a
// big frame: down, up, letterboxed and pillarboxed, at odd widths and from a source narrower than
// the scaler's 8-texel window, with the pointer drawn over a scaled band.
TEST(CpuCompositor, scaled_fast_path_is_within_one_code_of_the_reference) {
  struct Case {
    std::uint32_t sw, sh, w, h;
  };
  const Case cases[] = {{1920, 1080, 1280, 720}, {640, 360, 1920, 1080}, {1920, 1200, 1280, 720},
                        {800, 600, 1280, 720}, {333, 187, 98, 66}, {1366, 768, 1280, 720},
                        {1280, 720, 1366, 768}, {1920, 1080, 3840, 2160}, {6, 4, 40, 26}};
  for (const auto& k : cases) {
    CpuImage img = solid(k.sw, k.sh, 0, 0, 0);
    for (std::uint32_t y = 0; y < k.sh; ++y) {
      for (std::uint32_t x = 0; x < k.sw; ++x) {
        auto* p = &img.pixels[(std::size_t{y} * k.sw + x) * 4];
        p[0] = static_cast<std::uint8_t>(x * 7 + y);
        p[1] = static_cast<std::uint8_t>((x / 16 + y / 16) % 2 ? 230 : 20);  // hard edges
        p[2] = static_cast<std::uint8_t>(255 - y * 3);
      }
    }
    CpuCompositor c(k.sw, k.sh, {}, k.w, k.h, CscParams{80.0f, 1, false, false, false}, 1.0f);
    c.update_cursor_layers(sim::make_pointer_shape(PointerShapeKind::Color), static_cast<std::int32_t>(k.sw / 3),
                           static_cast<std::int32_t>(k.sh / 2), true);
    std::vector<std::uint8_t> fast(std::size_t{k.w} * k.h * 3 / 2), ref(fast.size());
    ASSERT_TRUE(c.compose_frame(img, {fast, k.w, k.h, false}));
    ASSERT_TRUE(c.compose_frame_reference(img, {ref, k.w, k.h, false}));
    int worst = 0;
    std::size_t off = 0;
    for (std::size_t i = 0; i < fast.size(); ++i) {
      const int d = std::abs(int(fast[i]) - int(ref[i]));
      if (d > worst) {
        worst = d;
        off = i;
      }
    }
    EXPECT_LE(worst, 1) << k.sw << "x" << k.sh << " -> " << k.w << "x" << k.h << " at " << off;
    // The band under the pointer went through the canvas, and the borders are black (Y 16, C 128).
    EXPECT_EQ(c.cursor_draws(), 2u);
    const Placement& p = c.placement();
    if (p.x_offset >= 1) {
      EXPECT_EQ(fast[std::size_t{k.h / 2} * k.w], 16);
    }
    if (p.y_offset >= 2) {
      EXPECT_EQ(fast[std::size_t{k.w} * k.h + k.w / 2], 128);
    }
  }
}

// The HDR path stays off the fast loops: scRGB white (1.0, the 80-nit SDR white) is PQ 0.4859 of
// 10 000 nits, limited-range 10-bit luma 64 + 876 × 0.4859 = 490, grey chroma 512, the same when the
// image is scaled, with black (64) around it.
TEST(CpuCompositor, hdr_p010_white_is_the_pq_code_of_80_nits_scaled_or_not) {
  CpuImage white{8, 8, 8 * 8, {TextureFormat::Kind::Rgba16Float}, std::vector<std::uint8_t>(8 * 8 * 8)};
  for (std::size_t i = 0; i < white.pixels.size(); i += 2) white.pixels[i + 1] = 0x3C;  // half 1.0
  struct Case {
    std::uint32_t w, h, x_offset;
  };
  for (const Case& k : {Case{8, 8, 0}, Case{16, 12, 2}}) {
    CpuCompositor c(8, 8, {TextureFormat::Kind::Rgba16Float}, k.w, k.h, CscParams{80.0f, 2, false, true, true}, 0.0f);
    std::vector<std::uint8_t> out(std::size_t{k.w} * k.h * 3);
    ASSERT_TRUE(c.compose_frame(white, {out, k.w, k.h, true}));
    auto code = [&](std::size_t i) { return (out[i * 2] | (out[i * 2 + 1] << 8)) >> 6; };
    const std::size_t mid = std::size_t{k.h / 2} * k.w + k.w / 2;
    EXPECT_EQ(code(mid), 490) << k.w;
    EXPECT_EQ(code(std::size_t{k.w} * k.h + (k.h / 4) * k.w + k.w / 2), 512) << k.w;
    EXPECT_EQ(code(std::size_t{k.w} * k.h + (k.h / 4) * k.w + k.w / 2 + 1), 512) << k.w;
    if (k.x_offset > 0) {
      EXPECT_EQ(code(std::size_t{k.h / 2} * k.w), 64);
    }
  }
}

TEST(CursorLayers, the_three_shape_kinds) {
  const auto color = cursor_layers_for(sim::make_pointer_shape(PointerShapeKind::Color));
  ASSERT_EQ(color.size(), 1u);
  EXPECT_EQ(color[0].mode, BlendMode::Over);
  const auto mono = cursor_layers_for(sim::make_pointer_shape(PointerShapeKind::Monochrome));
  ASSERT_EQ(mono.size(), 2u);
  EXPECT_EQ(mono[0].mode, BlendMode::Multiply);
  EXPECT_EQ(mono[1].mode, BlendMode::Invert);
  const auto masked = cursor_layers_for(sim::make_pointer_shape(PointerShapeKind::MaskedColor));
  ASSERT_EQ(masked.size(), 2u);
  EXPECT_EQ(masked[0].mode, BlendMode::Over);
  EXPECT_EQ(masked[1].mode, BlendMode::Invert);
  // A masked shape whose mask bytes are all 0xFF inverts only.
  PointerShape all_invert{std::vector<std::uint8_t>(4 * 4 * 4, 0xFF), 4, 4, 16, 0, 0, PointerShapeKind::MaskedColor};
  const auto inv = cursor_layers_for(all_invert);
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv[0].mode, BlendMode::Invert);
  // Premultiplied colour: (200 × 128 + 127) / 255 = 100.
  PointerShape half{{200, 200, 200, 128}, 1, 1, 4, 0, 0, PointerShapeKind::Color};
  EXPECT_EQ(cursor_layers_for(half)[0].bgra[0], 100);
  EXPECT_TRUE(cursor_layers_for(PointerShape{}).empty());
}

TEST(CpuCompositor, monochrome_pointer_inverts_under_its_xor_bits_only) {
  // A 1 × 1 white-on-grey frame with a monochrome pointer whose only pixel has AND 0, XOR 1 (white),
  // and a second pixel AND 1, XOR 1 (inverts the screen).
  PointerShape s;
  s.kind = PointerShapeKind::Monochrome;
  s.width = 2;
  s.height = 1;
  s.pitch = 1;
  s.bytes = {0x40, 0xC0};  // AND row: pixel 1 set; XOR row: pixels 0 and 1 set
  CpuCompositor c(4, 2, {}, 4, 2, CscParams{80.0f, 1, true, false, false}, 0.0f);
  c.update_cursor_layers(s, 0, 0, true);
  std::vector<std::uint8_t> out(4 * 2 * 3 / 2);
  ASSERT_TRUE(c.compose_frame(solid(4, 2, 64, 64, 64), {out, 4, 2, false}));
  EXPECT_EQ(out[0], 255);      // AND 0 then XOR 1 over black: white
  EXPECT_EQ(out[1], 255 - 64); // AND 1 keeps grey, XOR 1 inverts it
  EXPECT_EQ(out[2], 64);       // outside the pointer
  EXPECT_EQ(c.cursor_draws(), 1u);
}

// SMPTE ST 2084 of a luminance in nits, and the limited-range 10-bit luma of a grey of that luminance
// (BT.2020 keeps a grey grey).
double pq_of_nits(double nits) {
  const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  const double p = std::pow(std::max(nits, 0.0) / 10000.0, m1);
  return std::pow((c1 + c2 * p) / (1 + c3 * p), m2);
}
int grey_luma_code(double nits) { return static_cast<int>(std::lround(64 + 876 * pq_of_nits(nits))); }

// A half-float scRGB image (1.0 = 80 nits) of two identical rows with these grey values.
CpuImage scrgb_greys(const std::vector<std::uint16_t>& halves) {
  const auto w = static_cast<std::uint32_t>(halves.size());
  CpuImage img{w, 2, w * 8, {TextureFormat::Kind::Rgba16Float}, std::vector<std::uint8_t>(std::size_t{w} * 2 * 8)};
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixels.data() + y * img.pitch + x * 8;
      for (int c = 0; c < 3; ++c) {
        p[c * 2] = static_cast<std::uint8_t>(halves[x] & 0xFF);
        p[c * 2 + 1] = static_cast<std::uint8_t>(halves[x] >> 8);
      }
      p[7] = 0x3C;  // alpha 1.0
    }
  }
  return img;
}

// On an HDR stream with Windows' SDR white at 240 nits (scRGB 3): the AND mask leaves the screen as it
// is (not three times brighter) and the XOR mask turns it over around SDR white, a screen brighter
// than white becoming black; a masked-colour pointer's inverting pixels do the same.
TEST(CpuCompositor, hdr_pointer_masks_keep_the_screen_and_invert_around_sdr_white) {
  constexpr std::uint16_t k05 = 0x3800, k1 = 0x3C00, k3 = 0x4200, k4 = 0x4400;
  struct Column {
    std::uint16_t screen;
    bool and_bit, xor_bit;
    double nits;  // what the stream shows
  };
  const std::vector<Column> columns = {
      {k1, true, false, 80},    // kept
      {k1, false, false, 0},    // black
      {k1, false, true, 240},   // SDR white
      {k1, true, true, 160},    // 240 − 80
      {k4, true, true, 0},      // brighter than white: black
      {k4, true, false, 320},   // kept above white
      {k05, true, true, 200},   // 240 − 40
      {k3, true, true, 0},      // white itself: black
  };
  const auto w = static_cast<std::uint32_t>(columns.size());
  std::vector<std::uint16_t> greys;
  PointerShape mono;
  mono.kind = PointerShapeKind::Monochrome;
  mono.width = w;
  mono.height = 2;
  mono.pitch = 1;
  mono.bytes.assign(4, 0);
  for (std::uint32_t x = 0; x < w; ++x) {
    greys.push_back(columns[x].screen);
    const auto bit = static_cast<std::uint8_t>(0x80u >> x);
    for (std::uint32_t y = 0; y < 2; ++y) {
      if (columns[x].and_bit) mono.bytes[y] |= bit;
      if (columns[x].xor_bit) mono.bytes[2 + y] |= bit;
    }
  }
  // The same columns as a masked-colour shape: mask 0 replaces the screen with the colour (black, or
  // white at SDR white); mask 0xFF with white inverts, with black keeps.
  PointerShape masked{std::vector<std::uint8_t>(std::size_t{w} * 2 * 4, 0), w, 2, w * 4, 0, 0, PointerShapeKind::MaskedColor};
  for (std::uint32_t x = 0; x < w; ++x) {
    for (std::uint32_t y = 0; y < 2; ++y) {
      std::uint8_t* p = masked.bytes.data() + y * masked.pitch + x * 4;
      const std::uint8_t c = columns[x].xor_bit ? 0xFF : 0;
      p[0] = p[1] = p[2] = c;
      p[3] = columns[x].and_bit ? 0xFF : 0;
    }
  }
  const CpuImage screen = scrgb_greys(greys);
  for (const PointerShape* shape : {&mono, &masked}) {
    CpuCompositor c(w, 2, {TextureFormat::Kind::Rgba16Float}, w, 2, CscParams{240.0f, 2, false, true, true}, 0.0f);
    c.update_cursor_layers(*shape, 0, 0, true);
    std::vector<std::uint8_t> out(std::size_t{w} * 2 * 3);
    ASSERT_TRUE(c.compose_frame(screen, {out, w, 2, true}));
    for (std::uint32_t x = 0; x < w; ++x) {
      const int code = (out[x * 2] | (out[x * 2 + 1] << 8)) >> 6;
      EXPECT_EQ(code, grey_luma_code(columns[x].nits)) << "column " << x << (shape == &mono ? " mono" : " masked");
    }
  }
}

TEST(SimScreen, counter_survives_a_round_trip_and_polls_follow_the_script) {
  auto screen = std::make_shared<sim::SimScreen>(sim::SimScreenSettings{640, 360, {}});
  auto cap = screen->open();
  ASSERT_TRUE(cap);
  auto f = (*cap)->next_frame();
  ASSERT_TRUE(f && *f);
  EXPECT_NE((*f)->present_time, 0u);
  EXPECT_TRUE(std::holds_alternative<PointerShape>((*f)->pointer));
  EXPECT_EQ(sim::read_counter(*(*f)->image), 1u);
  screen->set_still(true);
  auto none = (*cap)->next_frame();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ((*cap)->empty_polls(), 1u);
  screen->move_pointer(10, 10, true);
  auto pointer_only = (*cap)->next_frame();
  ASSERT_TRUE(pointer_only && *pointer_only);
  EXPECT_EQ((*pointer_only)->present_time, 0u);
  EXPECT_TRUE(std::holds_alternative<PointerPosition>((*pointer_only)->pointer));
  screen->fail_polls({CaptureErrorKind::AccessLost});
  auto lost = (*cap)->next_frame();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, CaptureErrorKind::AccessLost);
  EXPECT_TRUE((*cap)->reopen());
  screen->resize(800, 600);
  auto changed = (*cap)->reopen();
  ASSERT_FALSE(changed);
  EXPECT_EQ(capture_error_text(changed.error()), "capture.error.accessLost");
  for (std::uint64_t v : {0ull, 7ull, 12345678ull, 99999999ull}) {
    CpuImage img = solid(640, 200, 10, 200, 30);
    sim::draw_counter(img, v);
    EXPECT_EQ(sim::read_counter(img), v);
  }
}

// A ring slot drawn again keeps what did not change since its last image: every polled image is still
// the picture a whole new drawing gives (another screen's snapshot of the same image number), also
// after a black image and at a width whose bars do not divide it.
TEST(SimScreen, images_drawn_over_a_slot_equal_whole_drawings) {
  for (const auto& [w, h] : {std::pair{640u, 360u}, std::pair{1001u, 200u}}) {
    auto polled = std::make_shared<sim::SimScreen>(sim::SimScreenSettings{w, h, {}});
    auto whole = std::make_shared<sim::SimScreen>(sim::SimScreenSettings{w, h, {}});
    auto a = polled->open();
    auto b = whole->open();
    ASSERT_TRUE(a && b);
    for (std::uint64_t n = 1; n <= 40; ++n) {
      polled->set_black(n == 17);
      whole->set_black(n == 17);
      auto f = (*a)->next_frame();
      auto g = (*b)->next_frame();
      ASSERT_TRUE(f && *f && g && *g);
      auto picture = (*b)->snapshot(80.0f);
      ASSERT_TRUE(picture);
      if (n == 17) continue;
      EXPECT_EQ(sim::read_counter(*(*f)->image), n);
      ASSERT_EQ((*f)->image->pixels, picture->image->pixels) << "image " << n << " at " << w << "x" << h;
    }
  }
}

TEST(Vblank, history_keeps_16_and_the_first_instant) {
  VblankShared s;
  for (int i = 1; i <= 17; ++i) s.record(i * 1000);
  const auto h = s.history_copy();
  ASSERT_EQ(h.size(), 16u);
  EXPECT_EQ(h.front(), 2000);
  EXPECT_EQ(s.first_instant(), 1000);
  EXPECT_EQ(s.count.load(), 17u);
  EXPECT_EQ(latest_vblank(s), 17000);
}

}  // namespace
}  // namespace quorblend::capture
