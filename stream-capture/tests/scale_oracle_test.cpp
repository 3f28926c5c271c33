// The compositor's scaler against an independent one: libswscale's bilinear scale and BGRA → NV12
// with the same matrix and range, from the same picture. The two filters are not the same (libswscale
// widens its filter when it shrinks and sites chroma its own way), so they are compared by PSNR over
// the placed image, and by the mean of each plane, which a colour shift or a drifting weight moves.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "stream_capture/compose.hpp"

namespace quorblend::capture {
namespace {

// Smooth content (ramps, slow waves and a soft disc) that any bilinear scaler renders alike, in all
// three channels apart, so a swapped or shifted channel shows.
CpuImage picture(std::uint32_t w, std::uint32_t h) {
  CpuImage img;
  img.width = w;
  img.height = h;
  img.pitch = w * 4;
  img.pixels.resize(std::size_t{w} * h * 4);
  const double pi = 3.14159265358979;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const double u = (x + 0.5) / w, v = (y + 0.5) / h;
      const double disc = std::hypot(u - 0.6, v - 0.4) < 0.2 ? 60 : 0;
      // Waves of 12 texels across and down (the finest the two filters still agree on) in the
      // channel luma weighs most.
      const double r = 40 + 150 * u + 30 * std::sin(2 * pi * 3 * v) + disc;
      const double g = 170 - 100 * v + 25 * std::cos(2 * pi * 4 * u) + 15 * std::sin(2 * pi * x / 12.0) +
                       15 * std::cos(2 * pi * y / 12.0);
      const double b = 90 + 80 * std::sin(2 * pi * (u + v)) + disc / 2;
      std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(std::clamp(b, 0.0, 255.0)));
      p[1] = static_cast<std::uint8_t>(std::lround(std::clamp(g, 0.0, 255.0)));
      p[2] = static_cast<std::uint8_t>(std::lround(std::clamp(r, 0.0, 255.0)));
      p[3] = 255;
    }
  }
  return img;
}

// libswscale's NV12 of `img` at w × h (BT.709, limited range, bilinear, accurate rounding).
std::vector<std::uint8_t> swscale_nv12(const CpuImage& img, int w, int h) {
  std::unique_ptr<SwsContext, void (*)(SwsContext*)> sws(sws_alloc_context(), sws_freeContext);
  av_opt_set_int(sws.get(), "srcw", img.width, 0);
  av_opt_set_int(sws.get(), "srch", img.height, 0);
  av_opt_set_int(sws.get(), "src_format", AV_PIX_FMT_BGRA, 0);
  av_opt_set_int(sws.get(), "dstw", w, 0);
  av_opt_set_int(sws.get(), "dsth", h, 0);
  av_opt_set_int(sws.get(), "dst_format", AV_PIX_FMT_NV12, 0);
  av_opt_set_int(sws.get(), "sws_flags", SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, 0);
  if (sws_init_context(sws.get(), nullptr, nullptr) < 0) return {};
  const int* coefs = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(sws.get(), coefs, 1, coefs, 0, 0, 1 << 16, 1 << 16);
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<std::uint8_t> out(std::size_t(w) * h + std::size_t(cw) * ch * 2);
  const std::uint8_t* src[4] = {img.pixels.data(), nullptr, nullptr, nullptr};
  const int src_stride[4] = {static_cast<int>(img.pitch), 0, 0, 0};
  std::uint8_t* dst[4] = {out.data(), out.data() + std::size_t(w) * h, nullptr, nullptr};
  const int dst_stride[4] = {w, cw * 2, 0, 0};
  if (sws_scale(sws.get(), src, src_stride, 0, static_cast<int>(img.height), dst, dst_stride) != h) return {};
  return out;
}

struct PlaneMatch {
  double psnr_db;
  double mean_shift;  // ours − theirs, in codes
};
// Samples [0, w) × [0, h) of one plane: ours with its row length and origin, theirs with its own.
PlaneMatch compare(const std::uint8_t* ours, std::size_t ours_stride, const std::uint8_t* theirs,
                   std::size_t theirs_stride, std::size_t w, std::size_t h, std::size_t step) {
  double squares = 0, shift = 0;
  std::size_t n = 0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const double d = double(ours[y * ours_stride + x * step]) - double(theirs[y * theirs_stride + x * step]);
      squares += d * d;
      shift += d;
      ++n;
    }
  }
  const double mse = squares / static_cast<double>(n);
  return {mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse), shift / static_cast<double>(n)};
}

// Down, up (the 1080p screen streamed at 720p and 4K), and odd sizes both ways: a 1366 × 768 source
// into 720p, and 720p into a 1366 × 768 stream, which leaves one black column at the right.
TEST(ScalerOracle, scaled_nv12_matches_libswscale_bilinear) {
  struct Case {
    std::uint32_t sw, sh, w, h;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 720}, {1920, 1080, 3840, 2160}, {1366, 768, 1280, 720}, {1280, 720, 1366, 768}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.sw << "x" << k.sh << " -> " << k.w << "x" << k.h);
    const CpuImage img = picture(k.sw, k.sh);
    CpuCompositor c(k.sw, k.sh, {}, k.w, k.h, CscParams{80.0f, 1, false, false, false}, 0.0f);
    std::vector<std::uint8_t> ours(std::size_t{k.w} * k.h * 3 / 2);
    ASSERT_TRUE(c.compose_frame(img, {ours, k.w, k.h, false}));
    // libswscale fills exactly the placed image; ours places it in the stream (at an even origin
    // in these cases, so the chroma grids line up).
    const Placement& p = c.placement();
    const auto pw = static_cast<int>(p.scaled_width), ph = static_cast<int>(p.scaled_height);
    const auto ox = static_cast<std::size_t>(p.x_offset), oy = static_cast<std::size_t>(p.y_offset);
    ASSERT_EQ(ox % 2, 0u);
    ASSERT_EQ(oy % 2, 0u);
    const std::vector<std::uint8_t> theirs = swscale_nv12(img, pw, ph);
    ASSERT_FALSE(theirs.empty());
    const std::size_t cw = (static_cast<std::size_t>(pw) + 1) / 2;
    const std::uint8_t* our_uv = ours.data() + std::size_t{k.w} * k.h;
    const std::uint8_t* their_uv = theirs.data() + std::size_t(pw) * ph;
    const PlaneMatch y = compare(ours.data() + oy * k.w + ox, k.w, theirs.data(), std::size_t(pw), std::size_t(pw),
                                 std::size_t(ph), 1);
    // Whole chroma samples only: an odd placed width leaves the last one half over the border.
    const std::size_t cols = static_cast<std::size_t>(pw) / 2, rows = static_cast<std::size_t>(ph) / 2;
    const std::size_t our_c = (oy / 2) * k.w + ox;
    const PlaneMatch u = compare(our_uv + our_c, k.w, their_uv, cw * 2, cols, rows, 2);
    const PlaneMatch v = compare(our_uv + our_c + 1, k.w, their_uv + 1, cw * 2, cols, rows, 2);
    // Sound scalers meet here at 53 dB of luma or more and 46 of chroma; either pass's weights the
    // wrong way round gives 43 or less.
    EXPECT_GE(y.psnr_db, 48.0);
    EXPECT_GE(u.psnr_db, 42.0);
    EXPECT_GE(v.psnr_db, 42.0);
    EXPECT_LT(std::abs(y.mean_shift), 0.25);
    EXPECT_LT(std::abs(u.mean_shift), 0.25);
    EXPECT_LT(std::abs(v.mean_shift), 0.25);
    std::printf("%ux%u -> %ux%u: PSNR Y %.1f U %.1f V %.1f dB, shift Y %.2f U %.2f V %.2f\n", k.sw, k.sh, k.w, k.h,
                y.psnr_db, u.psnr_db, v.psnr_db, y.mean_shift, u.mean_shift, v.mean_shift);
    // Outside the placed image the stream is black.
    for (std::size_t x = ox + static_cast<std::size_t>(pw); x < k.w; ++x) EXPECT_EQ(ours[x], 16);
  }
}

}  // namespace
}  // namespace quorblend::capture
