#include "stream_capture/compose.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

// QB_COMPOSE_PLAIN_ROWS builds the row loops for processors without AVX2 only (a test build).
#if (defined(__x86_64__) || defined(__i386__)) && !defined(QB_COMPOSE_PLAIN_ROWS)
#define QB_COMPOSE_AVX2 1
#include <immintrin.h>
#endif

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/environment.hpp"

namespace quorblend::capture {

// The threads beside the video thread that convert the other bands of a frame's rows.
class RowWorkers {
 public:
  explicit RowWorkers(unsigned threads) : pool_(threads) {}
  ~RowWorkers() { pool_.join(); }
  // job(band) for every band, band 0 on the calling thread; returns when all are done.
  // The count is a mutex and a condition variable rather than std::latch: g++ 12's library waits on
  // atomics through its own proxy where the system has no futex (Windows), and a band's count-down
  // could go unseen there, leaving the video thread waiting for good.
  template <class Job>
  void run(unsigned bands, const Job& job) {
    std::mutex mutex;
    std::condition_variable all_done;
    unsigned left = bands - 1;
    for (unsigned b = 1; b < bands; ++b) {
      boost::asio::post(pool_, [&job, &mutex, &all_done, &left, b] {
        job(b);
        std::lock_guard lock(mutex);
        if (--left == 0) all_done.notify_one();
      });
    }
    job(0);
    std::unique_lock lock(mutex);
    all_done.wait(lock, [&left] { return left == 0; });
  }

 private:
  boost::asio::thread_pool pool_;
};

namespace {

// About a quarter of a 1080p frame per band, counting the source's pixels too when the frame is
// scaled (each source row is scaled across once): small frames stay on the caller, where waking a
// worker would cost more than it saves; at most 8 bands, and never more than the machine has cores.
unsigned band_count(std::uint64_t pixels, unsigned asked) {
  const std::uint64_t per_band = 518'400;
  const std::uint64_t wanted = asked > 0 ? asked : (pixels + per_band - 1) / per_band;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::clamp<std::uint64_t>(wanted, 1, std::min(8u, cores)));
}

constexpr std::array<int, 16> kBayer = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};

float srgb_eotf(float c) {
  c = std::clamp(c, 0.0f, 1.0f);
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}
float srgb_oetf(float l) {
  l = std::clamp(l, 0.0f, 1.0f);
  return l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1.0f / 2.4f) - 0.055f;
}
float pq_oetf(float l) {
  constexpr float m1 = 0.1593017578125f, m2 = 78.84375f, c1 = 0.8359375f, c2 = 18.8515625f, c3 = 18.6875f;
  const float p = std::pow(std::max(l, 0.0f), m1);
  return std::pow((c1 + c2 * p) / (1.0f + c3 * p), m2);
}
// The pointer is drawn as a GPU draws a quad: a pixel is covered when its centre lies in [edge0, edge1),
// with the edges on the rasteriser's 1/256 pixel grid; the first pixel of an edge is ceil(edge - 1/2).
std::int64_t first_covered(float edge) {
  return static_cast<std::int64_t>(std::ceil(std::round(edge * 256.0f) / 256.0f - 0.5f));
}
// The pointer's nearest texel takes 1/512 of a texel more, so that a pixel centre on a texel boundary
// takes the texel below it on every GPU as here (the GPU's interpolated coordinate is a little off).
constexpr float kTexelTieBias = 1.0f / 512.0f;

// An invert layer's value s (0 … 1) over the linear canvas value d, turned over around SDR white w as
// the 8-bit canvas turns over around 1: s (w − d) + (1 − s) d, where a screen brighter than white counts
// as white under a set value (it becomes black, never negative), and is kept under a clear one. In
// the steps of the GPU's blend passes: the clamp, d − 2 s d, then + s w.
float invert_linear(float d, float s, float w) {
  if (s > 0) d = std::min(d, w);
  d = d - 2 * s * d;
  return d + s * w;
}

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
  float v;
  if (exp == 0) {
    v = std::ldexp(static_cast<float>(mant), -24);
  } else if (exp == 31) {
    v = mant ? NAN : INFINITY;
  } else {
    v = std::ldexp(static_cast<float>(mant | 0x400), static_cast<int>(exp) - 25);
  }
  return sign ? -v : v;
}
float dot3(const std::array<float, 4>& c, float r, float g, float b) { return c[0] * r + c[1] * g + c[2] * b; }

std::int32_t fixed(double v) { return static_cast<std::int32_t>(std::lround(v * 65536.0)); }

void put_sample(YuvTarget& t, std::size_t index, std::uint32_t code) {
  if (t.ten_bit) {
    const std::uint16_t v = static_cast<std::uint16_t>(code << 6);
    t.bytes[index * 2] = static_cast<std::uint8_t>(v & 0xFF);
    t.bytes[index * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
  } else {
    t.bytes[index] = static_cast<std::uint8_t>(code);
  }
}


// The fast path's row loops, written once and built twice: for plain x86-64 and, used where the
// processor has it, for AVX2, where the vectoriser turns each into a few wide instructions a pixel.
struct FastCoefs {
  std::int32_t yr, yg, yb, yo;
  std::int32_t ur, ug, ub, uo;
  std::int32_t vr, vg, vb, vo;
  std::int32_t maxc;
};

// Branch-free, so the vectoriser takes them: the dither is masked off for black (never dithered), and
// the clamp is a min and a max.
[[gnu::always_inline]] inline std::uint8_t clamp_code(std::int32_t v, std::int32_t maxc) {
  v >>= 16;
  v = v < 0 ? 0 : v;
  return static_cast<std::uint8_t>(v > maxc ? maxc : v);
}
[[gnu::always_inline]] inline void luma_row_body(const std::uint8_t* __restrict row, std::uint8_t* __restrict out,
                                                 std::uint32_t w, const FastCoefs& k,
                                                 const std::int32_t* __restrict dither) {
  const std::int32_t yr = k.yr, yg = k.yg, yb = k.yb, yo = k.yo, maxc = k.maxc;
  for (std::size_t x = 0; x < w; ++x) {
    const std::int32_t b = row[x * 4], g = row[x * 4 + 1], r = row[x * 4 + 2];
    const std::int32_t lit = -static_cast<std::int32_t>((r | g | b) != 0);
    out[x] = clamp_code(yr * r + yg * g + yb * b + yo + (dither[x] & lit), maxc);
  }
}
[[gnu::always_inline]] inline void chroma_row_body(const std::uint8_t* __restrict r0, const std::uint8_t* __restrict r1,
                                                   std::uint8_t* __restrict uv, std::uint32_t half_w, const FastCoefs& k,
                                                   const std::int32_t* __restrict dither) {
  const std::int32_t ur = k.ur, ug = k.ug, ub = k.ub, uo = k.uo, vr = k.vr, vg = k.vg, vb = k.vb, vo = k.vo;
  const std::int32_t maxc = k.maxc;
  for (std::size_t cx = 0; cx < half_w; ++cx) {
    const std::int32_t b = r0[cx * 8] + r0[cx * 8 + 4] + r1[cx * 8] + r1[cx * 8 + 4];
    const std::int32_t g = r0[cx * 8 + 1] + r0[cx * 8 + 5] + r1[cx * 8 + 1] + r1[cx * 8 + 5];
    const std::int32_t r = r0[cx * 8 + 2] + r0[cx * 8 + 6] + r1[cx * 8 + 2] + r1[cx * 8 + 6];
    const std::int32_t d = dither[cx] & -static_cast<std::int32_t>((r | g | b) != 0);
    uv[cx * 2] = clamp_code(ur * r + ug * g + ub * b + uo + d, maxc);
    uv[cx * 2 + 1] = clamp_code(vr * r + vg * g + vb * b + vo + d, maxc);
  }
}
// The scaler, in two passes that share one layout. Across: each canvas column blends two source
// texels with weights of 255 that add up to 255, so every channel is an exact 16-bit sum (at most
// 255 × 255). Columns go in groups of eight, each group's 32 sums in the order the AVX2 unpacks
// leave them (texels 0, 1, 4, 5, then 2, 3, 6, 7), which the pack at the end of the second pass undoes.
// Down: two such rows blend with weights of 65536 and the sum is rounded to a code.
constexpr std::array<std::uint8_t, 8> kSlotColumn = {0, 1, 4, 5, 2, 3, 6, 7};  // the group column of each slot
constexpr std::array<std::uint8_t, 8> kColumnSlot = {0, 1, 4, 5, 2, 3, 6, 7};  // and back (the same swap)

// The view of a compositor's column taps the row loops read.
struct AcrossTaps {
  const std::uint32_t* a;
  const std::uint32_t* b;
  const std::uint8_t* weight;
  const std::uint32_t* base;
  const std::int32_t* offsets;
  const std::uint8_t* lanes;
  std::size_t groups;
  std::uint32_t window;
  std::size_t repeat_first, repeat_end;
};

[[gnu::always_inline]] inline void hscale_source_body(const std::uint8_t* __restrict row, const AcrossTaps& t,
                                                      std::uint16_t* __restrict out) {
  for (std::size_t g = 0; g < t.groups; ++g) {
    for (std::size_t slot = 0; slot < 8; ++slot) {
      const std::size_t col = g * 8 + kSlotColumn[slot];
      const std::uint8_t* a = row + std::size_t{t.a[col]} * 4;
      const std::uint8_t* b = row + std::size_t{t.b[col]} * 4;
      const std::uint32_t wb = t.weight[col], wa = 255 - wb;
      for (std::size_t c = 0; c < 4; ++c) out[g * 32 + slot * 4 + c] = static_cast<std::uint16_t>(a[c] * wa + b[c] * wb);
    }
  }
}
// The row weights as the pass multiplies them: 65536 does not fit 16 bits, and 65535 in its place
// loses a 65536th.
[[gnu::always_inline]] inline std::uint32_t weight_of_a(std::uint32_t wb) { return std::min<std::uint32_t>(65535, 65536 - wb); }
[[gnu::always_inline]] inline std::uint32_t weight_of_b(std::uint32_t wb) { return std::min<std::uint32_t>(65535, wb); }
// Both products truncate; the 1 puts the sum back in the middle. (s + 128) × 257 / 65536 is s / 255
// rounded for every s up to 65535 - 128.
[[gnu::always_inline]] inline std::uint8_t vblend_code(std::uint32_t h0, std::uint32_t h1, std::uint32_t wa,
                                                       std::uint32_t wb) {
  const std::uint32_t sum = ((h0 * wa) >> 16) + ((h1 * wb) >> 16) + 1;
  return static_cast<std::uint8_t>(((sum + 128) * 257) >> 16);
}
// `n` canvas texels from two rows of the across pass (laid out in groups) into BGRA.
[[gnu::always_inline]] inline void vblend_scaled_body(const std::uint16_t* __restrict h0,
                                                      const std::uint16_t* __restrict h1, std::uint8_t* __restrict out,
                                                      std::size_t n, std::uint32_t weight) {
  const std::uint32_t wa = weight_of_a(weight), wb = weight_of_b(weight);
  for (std::size_t x = 0; x < n; ++x) {
    const std::size_t i = (x / 8) * 32 + std::size_t{kColumnSlot[x % 8]} * 4;
    for (std::size_t c = 0; c < 4; ++c) out[x * 4 + c] = vblend_code(h0[i + c], h1[i + c], wa, wb);
  }
}

// The coefficients of the wide row loops fit 16 bits: the chroma ones as they are, the luma ones
// halved.
bool wide_fits(const FastCoefs& k) {
  const auto fits = [](std::int32_t c) { return c >= -32768 && c <= 32767; };
  const auto half = [](std::int32_t c) { return (c + 1) >> 1; };
  return fits(k.ur) && fits(k.ug) && fits(k.ub) && fits(k.vr) && fits(k.vg) && fits(k.vb) && fits(half(k.yr)) &&
         fits(half(k.yg)) && fits(half(k.yb));
}

// Two canvas rows of the scaler, each the blend of two rows of the across pass, and where their
// luma and chroma go.
struct ScaledPair {
  const std::uint16_t *a0, *b0, *a1, *b1;
  std::uint32_t weight0, weight1;
  std::uint8_t *luma0, *luma1, *uv;
  // Per pixel of each row, half its luma offset and dither, rounded down (luma_bias_rows_).
  const std::int32_t *luma_bias0, *luma_bias1;
  const std::int32_t* dither_chroma;
};

// Two canvas rows (BGRA) and where their luma and chroma go.
struct RowPair {
  const std::uint8_t *r0, *r1;
  std::uint8_t *luma0, *luma1, *uv;
  const std::int32_t *dither0, *dither1, *dither_chroma;
  // The two rows the next pair reads (or null), fetched into the cache while these are worked on.
  const std::uint8_t *next0 = nullptr, *next1 = nullptr;
};

struct RowKernels {
  void (*luma)(const std::uint8_t*, std::uint8_t*, std::uint32_t, const FastCoefs&, const std::int32_t*);
  void (*chroma)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint32_t, const FastCoefs&,
                 const std::int32_t*);
  void (*hscale_source)(const std::uint8_t*, const std::uint8_t*, const AcrossTaps&, std::uint16_t*);
  void (*vblend_scaled)(const std::uint16_t*, const std::uint16_t*, std::uint8_t*, std::size_t, std::uint32_t);
  // The first multiple of 16 pixels of a scaled pair (where the coefficients fit wide_fits and every
  // luma one is above zero); null where the rows go through bytes.
  void (*scaled_pair)(const ScaledPair&, std::size_t, const FastCoefs&);
  // Two rows of pixels into their luma rows and their chroma row.
  void (*pair)(const RowPair&, std::uint32_t, const FastCoefs&);
};

void pair_plain(const RowPair& p, std::uint32_t w, const FastCoefs& k) {
  luma_row_body(p.r0, p.luma0, w, k, p.dither0);
  luma_row_body(p.r1, p.luma1, w, k, p.dither1);
  chroma_row_body(p.r0, p.r1, p.uv, w / 2, k, p.dither_chroma);
}

#define QB_ROW_KERNELS(attr, suffix)                                                                                     \
  attr void luma_##suffix(const std::uint8_t* row, std::uint8_t* out, std::uint32_t w, const FastCoefs& k,             \
                          const std::int32_t* d) {                                                                     \
    luma_row_body(row, out, w, k, d);                                                                                  \
  }                                                                                                                    \
  attr void chroma_##suffix(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* uv, std::uint32_t half_w,    \
                            const FastCoefs& k, const std::int32_t* d) {                                               \
    chroma_row_body(r0, r1, uv, half_w, k, d);                                                                         \
  }                                                                                                                    \
  attr void hscale_source_##suffix(const std::uint8_t* row, const std::uint8_t*, const AcrossTaps& t,                 \
                                   std::uint16_t* out) {                                                               \
    hscale_source_body(row, t, out);                                                                                   \
  }                                                                                                                    \
  attr void vblend_scaled_##suffix(const std::uint16_t* h0, const std::uint16_t* h1, std::uint8_t* out, std::size_t n, \
                                   std::uint32_t wb) {                                                                 \
    vblend_scaled_body(h0, h1, out, n, wb);                                                                            \
  }
QB_ROW_KERNELS(, plain)
#if defined(QB_COMPOSE_AVX2)
QB_ROW_KERNELS([[maybe_unused]] __attribute__((target("avx2"))), avx2)

// The across pass: a group's sixteen texels (eight a, eight b) come out of 32-byte loads of the source
// row through a lane permute where the texels lie close together (one load for the group in an
// upscale, one for each half of it in a downscale to a half), else from sixteen plain loads (the gather instruction is slower than that
// since the processors' own security fixes). The channels of a and b are then interleaved and
// multiplied by their weight pairs in one step; that step takes unsigned weights and signed
// texels, so the texels are read as (texel − 128) and 128 × 255 is added back.
__attribute__((target("avx2"))) inline void hscale_group_avx2(__m256i a, __m256i b, __m256i lanes_lo, __m256i lanes_hi,
                                                              std::uint16_t* out) {
  const __m256i back = _mm256_set1_epi16(128 * 255);
  const __m256i lo = _mm256_maddubs_epi16(lanes_lo, _mm256_unpacklo_epi8(a, b));
  const __m256i hi = _mm256_maddubs_epi16(lanes_hi, _mm256_unpackhi_epi8(a, b));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_add_epi16(lo, back));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm256_add_epi16(hi, back));
}
__attribute__((target("avx2"))) inline void hscale_group_avx2(__m256i a, __m256i b, const std::uint8_t* lanes,
                                                              std::uint16_t* out) {
  hscale_group_avx2(a, b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes)),
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 32)), out);
}

// Groups [from, to) of a pass with one window a group, each reading its offsets and weights from the
// tables. A lambda would not take the processor target of the function it is in.
__attribute__((target("avx2"))) void hscale_window_groups_avx2(const std::uint8_t* row, const std::uint8_t* ahead,
                                                                const AcrossTaps& t, std::size_t from, std::size_t to,
                                                                std::uint16_t* out) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const std::uint32_t* base = t.base;
  const std::int32_t* offsets = t.offsets;
  const std::uint8_t* lanes = t.lanes;
  for (std::size_t g = from; g < to; ++g) {
    const __m256i ia = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + g * 16));
    const __m256i ib = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + g * 16 + 8));
    _mm_prefetch(reinterpret_cast<const char*>(ahead + std::size_t{base[g * 2]} * 4), _MM_HINT_T0);
    const __m256i w = _mm256_xor_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + std::size_t{base[g * 2]} * 4)), flip);
    hscale_group_avx2(_mm256_permutevar8x32_epi32(w, ia), _mm256_permutevar8x32_epi32(w, ib), lanes + g * 64,
                      out + g * 32);
  }
}

// `next` is the source row after this one (or null), fetched into the cache while this one is worked
// on: the processor's own prefetcher stops at page ends, and a row is two pages.
__attribute__((target("avx2"))) void hscale_source_avx2_permute(const std::uint8_t* row, const std::uint8_t* next,
                                                                 const AcrossTaps& t, std::uint16_t* out) {
  const std::uint8_t* ahead = next ? next : row;
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  // The tables into locals: the wide stores may alias anything, and the loop would reload them.
  const std::uint32_t* base = t.base;
  const std::int32_t* offsets = t.offsets;
  const std::uint8_t* lanes = t.lanes;
  const std::size_t groups = t.groups;
  if (t.window == 0) {
    const auto* texels = reinterpret_cast<const int*>(row);
    const std::uint32_t* column_a = t.a;
    const std::uint32_t* column_b = t.b;
    for (std::size_t g = 0; g < groups; ++g) {
      const std::uint32_t* ia = column_a + g * 8;
      const std::uint32_t* ib = column_b + g * 8;
      const __m256i a = _mm256_setr_epi32(texels[ia[0]], texels[ia[1]], texels[ia[2]], texels[ia[3]], texels[ia[4]],
                                          texels[ia[5]], texels[ia[6]], texels[ia[7]]);
      const __m256i b = _mm256_setr_epi32(texels[ib[0]], texels[ib[1]], texels[ib[2]], texels[ib[3]], texels[ib[4]],
                                          texels[ib[5]], texels[ib[6]], texels[ib[7]]);
      hscale_group_avx2(_mm256_xor_si256(a, flip), _mm256_xor_si256(b, flip), lanes + g * 64, out + g * 32);
    }
    return;
  }
  if (t.window == 8) {
    const std::size_t first = std::min(t.repeat_first, groups), end = std::clamp(t.repeat_end, first, groups);
    hscale_window_groups_avx2(row, ahead, t, 0, first, out);
    if (first < end) {
      const __m256i ia = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + first * 16));
      const __m256i ib = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + first * 16 + 8));
      const __m256i lanes_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + first * 64));
      const __m256i lanes_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + first * 64 + 32));
      for (std::size_t g = first; g < end; ++g) {
        _mm_prefetch(reinterpret_cast<const char*>(ahead + std::size_t{base[g * 2]} * 4), _MM_HINT_T0);
        const __m256i w = _mm256_xor_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + std::size_t{base[g * 2]} * 4)), flip);
        hscale_group_avx2(_mm256_permutevar8x32_epi32(w, ia), _mm256_permutevar8x32_epi32(w, ib), lanes_lo, lanes_hi,
                          out + g * 32);
      }
    }
    hscale_window_groups_avx2(row, ahead, t, end, groups, out);
    return;
  }
  // Columns 4 to 7 from a second window of their own.
  for (std::size_t g = 0; g < groups; ++g) {
    const __m256i ia = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + g * 16));
    const __m256i ib = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + g * 16 + 8));
    _mm_prefetch(reinterpret_cast<const char*>(ahead + std::size_t{base[g * 2]} * 4), _MM_HINT_T0);
    const __m256i w0 = _mm256_xor_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + std::size_t{base[g * 2]} * 4)), flip);
    const __m256i w1 = _mm256_xor_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + std::size_t{base[g * 2 + 1]} * 4)), flip);
    const __m256i a =
        _mm256_blend_epi32(_mm256_permutevar8x32_epi32(w0, ia), _mm256_permutevar8x32_epi32(w1, ia), 0xF0);
    const __m256i b =
        _mm256_blend_epi32(_mm256_permutevar8x32_epi32(w0, ib), _mm256_permutevar8x32_epi32(w1, ib), 0xF0);
    hscale_group_avx2(a, b, lanes + g * 64, out + g * 32);
  }
}

// Down: a group at a time, the products' high halves, then the rounding to a code, and the pack that
// puts the texels back in order.
__attribute__((target("avx2"))) inline __m256i vblend_codes_avx2(const std::uint16_t* p0, const std::uint16_t* p1,
                                                                 __m256i wa, __m256i wb) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1));
  // The 1 of vblend_code and its rounding's 128 in one add.
  const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(_mm256_mulhi_epu16(a, wa), _mm256_mulhi_epu16(b, wb)),
                                       _mm256_set1_epi16(1 + 128));
  return _mm256_mulhi_epu16(sum, _mm256_set1_epi16(257));
}
__attribute__((target("avx2"))) void vblend_scaled_avx2_groups(const std::uint16_t* h0, const std::uint16_t* h1,
                                                                std::uint8_t* out, std::size_t n, std::uint32_t weight) {
  const __m256i wa = _mm256_set1_epi16(static_cast<short>(weight_of_a(weight)));
  const __m256i wb = _mm256_set1_epi16(static_cast<short>(weight_of_b(weight)));
  const std::size_t groups = n / 8;
  for (std::size_t g = 0; g < groups; ++g) {
    const __m256i lo = vblend_codes_avx2(h0 + g * 32, h1 + g * 32, wa, wb);
    const __m256i hi = vblend_codes_avx2(h0 + g * 32 + 16, h1 + g * 32 + 16, wa, wb);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + g * 32), _mm256_packus_epi16(lo, hi));
  }
  vblend_scaled_body(h0 + groups * 32, h1 + groups * 32, out + groups * 32, n - groups * 8, weight);
}

__attribute__((target("avx2"))) inline __m256i channel_weights(std::int32_t b, std::int32_t g, std::int32_t r) {
  const auto b16 = static_cast<short>(b), g16 = static_cast<short>(g), r16 = static_cast<short>(r);
  return _mm256_setr_epi16(b16, g16, r16, 0, b16, g16, r16, 0, b16, g16, r16, 0, b16, g16, r16, 0);
}
// Eight block sums of one weighting, in block order, from the pixel pairs of two 32-byte loads.
__attribute__((target("avx2"))) inline __m256i block_sums(__m256i lo0, __m256i hi0, __m256i lo1, __m256i hi1,
                                                          __m256i weights) {
  const __m256i h0 = _mm256_hadd_epi32(_mm256_madd_epi16(lo0, weights), _mm256_madd_epi16(hi0, weights));
  const __m256i h1 = _mm256_hadd_epi32(_mm256_madd_epi16(lo1, weights), _mm256_madd_epi16(hi1, weights));
  return _mm256_permute4x64_epi64(_mm256_hadd_epi32(h0, h1), 0xD8);
}
__attribute__((target("avx2"))) inline __m256i chroma_code(__m256i sum, __m256i offset, __m256i dither, __m256i maxc) {
  const __m256i v = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(sum, offset), dither), 16);
  return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), maxc);
}

// The chroma of eight 2 × 2 blocks at a time: the two rows summed in 16 bits, each pixel's channels
// weighted and summed in 32 bits (the coefficients fit 16 bits: a quarter of at most 0.5 of 2^16),
// the four pixels of a block added up, then offset, dither, clamp and Cb/Cr interleaved.
struct WideChroma {
  __m256i cu, cv, ones, uo, vo, maxc;
};
__attribute__((target("avx2"))) inline WideChroma wide_chroma(const FastCoefs& k) {
  return {channel_weights(k.ub, k.ug, k.ur), channel_weights(k.vb, k.vg, k.vr), channel_weights(1, 1, 1),
          _mm256_set1_epi32(k.uo),          _mm256_set1_epi32(k.vo),          _mm256_set1_epi32(k.maxc)};
}
// Eight Cb/Cr pairs from the two rows' channel sums of sixteen pixels: per 128-bit half, lo has
// pixels 0, 1 (and 4, 5), hi 2, 3 (and 6, 7), of the first eight pixels (0) and of the next (1).
__attribute__((target("avx2"))) inline void chroma_blocks_avx2(__m256i lo0, __m256i hi0, __m256i lo1, __m256i hi1,
                                                              const std::int32_t* dither, std::uint8_t* uv,
                                                              const WideChroma& c) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lit = _mm256_cmpgt_epi32(block_sums(lo0, hi0, lo1, hi1, c.ones), zero);  // black is never dithered
  const __m256i d = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(dither)), lit);
  const __m256i u = chroma_code(block_sums(lo0, hi0, lo1, hi1, c.cu), c.uo, d, c.maxc);
  const __m256i v = chroma_code(block_sums(lo0, hi0, lo1, hi1, c.cv), c.vo, d, c.maxc);
  const __m256i pairs = _mm256_packus_epi32(_mm256_or_si256(u, _mm256_slli_epi32(v, 8)), zero);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(uv), _mm256_castsi256_si128(_mm256_permute4x64_epi64(pairs, 0x08)));
}

__attribute__((target("avx2"))) void chroma_avx2_wide(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* uv,
                                                       std::uint32_t half_w, const FastCoefs& k,
                                                       const std::int32_t* dither) {
  if (!wide_fits(k)) {
    chroma_row_body(r0, r1, uv, half_w, k, dither);
    return;
  }
  const WideChroma c = wide_chroma(k);
  const __m256i zero = _mm256_setzero_si256();
  std::size_t cx = 0;
  for (; cx + 8 <= half_w; cx += 8) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + cx * 8));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + cx * 8 + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + cx * 8));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + cx * 8 + 32));
    chroma_blocks_avx2(_mm256_add_epi16(_mm256_unpacklo_epi8(a0, zero), _mm256_unpacklo_epi8(b0, zero)),
                       _mm256_add_epi16(_mm256_unpackhi_epi8(a0, zero), _mm256_unpackhi_epi8(b0, zero)),
                       _mm256_add_epi16(_mm256_unpacklo_epi8(a1, zero), _mm256_unpacklo_epi8(b1, zero)),
                       _mm256_add_epi16(_mm256_unpackhi_epi8(a1, zero), _mm256_unpackhi_epi8(b1, zero)), dither + cx,
                       uv + cx * 2, c);
  }
  chroma_row_body(r0 + cx * 8, r1 + cx * 8, uv + cx * 2, static_cast<std::uint32_t>(half_w - cx), k, dither + cx);
}

// The same from the two rows' channel sums of a scaled pair, with `lit` in the order the blocks come
// out of the horizontal adds here (0, 1, 4, 5, then 2, 3, 6, 7) and `order` the 32-bit permute that
// puts them back. Each block's channels are summed in words first (at most 4 × 255), which leaves one
// horizontal add per weighting where the block sums above take three.
__attribute__((target("avx2"))) inline void chroma_boxes_avx2(__m256i lo0, __m256i hi0, __m256i lo1, __m256i hi1,
                                                             __m256i lit, __m256i order, const std::int32_t* dither,
                                                             std::uint8_t* uv, const WideChroma& c) {
  // A block's two pixels sit in the same 64-bit places of lo and hi: blocks 0, 1 | 2, 3, then 4, 5 | 6, 7.
  const __m256i box0 = _mm256_add_epi16(_mm256_unpacklo_epi64(lo0, hi0), _mm256_unpackhi_epi64(lo0, hi0));
  const __m256i box1 = _mm256_add_epi16(_mm256_unpacklo_epi64(lo1, hi1), _mm256_unpackhi_epi64(lo1, hi1));
  const __m256i su = _mm256_hadd_epi32(_mm256_madd_epi16(box0, c.cu), _mm256_madd_epi16(box1, c.cu));
  const __m256i sv = _mm256_hadd_epi32(_mm256_madd_epi16(box0, c.cv), _mm256_madd_epi16(box1, c.cv));
  const __m256i d = _mm256_and_si256(
      _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(dither)), 0xD8), lit);
  const __m256i u = chroma_code(su, c.uo, d, c.maxc);
  const __m256i v = chroma_code(sv, c.vo, d, c.maxc);
  const __m256i pairs = _mm256_packus_epi32(_mm256_or_si256(u, _mm256_slli_epi32(v, 8)), _mm256_setzero_si256());
  _mm_storeu_si128(reinterpret_cast<__m128i*>(uv), _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(pairs, order)));
}

// The luma of sixteen pixels at a time: each pixel's channels widened to 16 bits and weighted in
// pairs, the pairs added (the 16.16 coefficients are halved to fit 16 bits, and the sum doubled
// back: a 65536th of a code per channel), then offset, dither, clamp and narrowing to bytes.
struct WideLuma {
  __m256i weights, offset, maxc;
};
__attribute__((target("avx2"))) inline WideLuma wide_luma(const FastCoefs& k) {
  const auto half = [](std::int32_t c) { return (c + 1) >> 1; };
  return {channel_weights(half(k.yb), half(k.yg), half(k.yr)), _mm256_set1_epi32(k.yo), _mm256_set1_epi32(k.maxc)};
}
// The weighted sums of eight pixels, in pixel order, from their channels as words (lo: pixels 0, 1, 4,
// 5; hi: 2, 3, 6, 7).
__attribute__((target("avx2"))) inline __m256i luma_sums_avx2(__m256i lo, __m256i hi, const WideLuma& c) {
  return _mm256_hadd_epi32(_mm256_madd_epi16(lo, c.weights), _mm256_madd_epi16(hi, c.weights));
}
// Eight codes from their sums where every luma coefficient is above zero: a sum is zero exactly where
// the pixel is black, which takes half the offset alone (`black_bias`) in place of its bias. For whole
// numbers s and t, (2s + t) >> 16 is (s + (t >> 1)) >> 15: the doubling of the halved coefficients'
// sum is left out.
__attribute__((target("avx2"))) inline __m256i luma_codes_of_sums_avx2(__m256i sum, const std::int32_t* bias,
                                                                       __m256i black_bias, const WideLuma& c) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i black = _mm256_cmpeq_epi32(sum, zero);
  const __m256i b = _mm256_blendv_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bias)), black_bias, black);
  const __m256i v = _mm256_srai_epi32(_mm256_add_epi32(sum, b), 15);
  return _mm256_min_epi32(_mm256_max_epi32(v, zero), c.maxc);
}
// Eight codes from the pixels' channels as words (lo: pixels 0, 1, 4, 5; hi: 2, 3, 6, 7) and as bytes
// in pixel order (which says which are black).
__attribute__((target("avx2"))) inline __m256i luma_codes_avx2(__m256i lo, __m256i hi, __m256i pixels,
                                                               const std::int32_t* dither, const WideLuma& c) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i sum = _mm256_hadd_epi32(_mm256_madd_epi16(lo, c.weights), _mm256_madd_epi16(hi, c.weights));
  const __m256i black = _mm256_cmpeq_epi32(_mm256_and_si256(pixels, _mm256_set1_epi32(0x00FFFFFF)), zero);
  const __m256i d = _mm256_andnot_si256(black, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dither)));
  const __m256i v = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(sum, 1), c.offset), d), 16);
  return _mm256_min_epi32(_mm256_max_epi32(v, zero), c.maxc);
}
__attribute__((target("avx2"))) inline __m256i luma_codes_avx2(const std::uint8_t* row, const std::int32_t* dither,
                                                               const WideLuma& c) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
  // Per 128-bit half, pixels 0, 1 (4, 5) and 2, 3 (6, 7): the pair sums come out in pixel order.
  return luma_codes_avx2(_mm256_unpacklo_epi8(p, zero), _mm256_unpackhi_epi8(p, zero), p, dither, c);
}
// Sixteen codes as bytes.
__attribute__((target("avx2"))) inline void store_luma_avx2(__m256i v0, __m256i v1, std::uint8_t* out) {
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(v0, v1), 0xD8);
  const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
}
__attribute__((target("avx2"))) void luma_avx2_wide(const std::uint8_t* row, std::uint8_t* out, std::uint32_t w,
                                                     const FastCoefs& k, const std::int32_t* dither) {
  if (!wide_fits(k)) {
    luma_row_body(row, out, w, k, dither);
    return;
  }
  const WideLuma c = wide_luma(k);
  std::size_t x = 0;
  for (; x + 16 <= w; x += 16) {
    store_luma_avx2(luma_codes_avx2(row + x * 4, dither + x, c), luma_codes_avx2(row + x * 4 + 32, dither + x + 8, c),
                    out + x);
  }
  luma_row_body(row + x * 4, out + x, static_cast<std::uint32_t>(w - x), k, dither + x);
}

// Two rows straight into their luma and chroma, sixteen pixels at a time: the pixels are read and
// widened to words once for both (what the luma and the chroma loops above each do on their own).
__attribute__((target("avx2"))) void pair_avx2_wide(const RowPair& p, std::uint32_t w, const FastCoefs& k) {
  if (!wide_fits(k)) {
    pair_plain(p, w, k);
    return;
  }
  const WideLuma cl = wide_luma(k);
  const WideChroma cc = wide_chroma(k);
  const __m256i zero = _mm256_setzero_si256();
  const std::uint8_t* ahead0 = p.next0 ? p.next0 : p.r0;
  const std::uint8_t* ahead1 = p.next1 ? p.next1 : p.r1;
  std::size_t x = 0;
  for (; x + 16 <= w; x += 16) {
    _mm_prefetch(reinterpret_cast<const char*>(ahead0 + x * 4), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(ahead1 + x * 4), _MM_HINT_T0);
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.r0 + x * 4));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.r0 + x * 4 + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.r1 + x * 4));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.r1 + x * 4 + 32));
    const __m256i la0 = _mm256_unpacklo_epi8(a0, zero), ha0 = _mm256_unpackhi_epi8(a0, zero);
    const __m256i la1 = _mm256_unpacklo_epi8(a1, zero), ha1 = _mm256_unpackhi_epi8(a1, zero);
    const __m256i lb0 = _mm256_unpacklo_epi8(b0, zero), hb0 = _mm256_unpackhi_epi8(b0, zero);
    const __m256i lb1 = _mm256_unpacklo_epi8(b1, zero), hb1 = _mm256_unpackhi_epi8(b1, zero);
    store_luma_avx2(luma_codes_avx2(la0, ha0, a0, p.dither0 + x, cl), luma_codes_avx2(la1, ha1, a1, p.dither0 + x + 8, cl),
                    p.luma0 + x);
    store_luma_avx2(luma_codes_avx2(lb0, hb0, b0, p.dither1 + x, cl), luma_codes_avx2(lb1, hb1, b1, p.dither1 + x + 8, cl),
                    p.luma1 + x);
    chroma_blocks_avx2(_mm256_add_epi16(la0, lb0), _mm256_add_epi16(ha0, hb0), _mm256_add_epi16(la1, lb1),
                       _mm256_add_epi16(ha1, hb1), p.dither_chroma + x / 2, p.uv + x, cc);
  }
  const auto rest = static_cast<std::uint32_t>(w - x);
  luma_row_body(p.r0 + x * 4, p.luma0 + x, rest, k, p.dither0 + x);
  luma_row_body(p.r1 + x * 4, p.luma1 + x, rest, k, p.dither1 + x);
  chroma_row_body(p.r0 + x * 4, p.r1 + x * 4, p.uv + x, rest / 2, k, p.dither_chroma + x / 2);
}

// Two canvas rows of the scaler straight into their luma and chroma, sixteen pixels at a time: the
// rows' blend leaves each pixel's channels as words in the order the luma and chroma steps read them,
// so they never go through bytes in memory. Every luma coefficient is above zero here (the caller
// sees to it), so the luma sums also say which pixels, and which 2 × 2 blocks, are black.
__attribute__((target("avx2"))) void scaled_pair_avx2(const ScaledPair& p, std::size_t n, const FastCoefs& k) {
  const WideLuma cl = wide_luma(k);
  const WideChroma cc = wide_chroma(k);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i wa0 = _mm256_set1_epi16(static_cast<short>(weight_of_a(p.weight0)));
  const __m256i wb0 = _mm256_set1_epi16(static_cast<short>(weight_of_b(p.weight0)));
  const __m256i wa1 = _mm256_set1_epi16(static_cast<short>(weight_of_a(p.weight1)));
  const __m256i wb1 = _mm256_set1_epi16(static_cast<short>(weight_of_b(p.weight1)));
  // The pointers into locals: the byte stores may alias anything, and the loop would reload them.
  const std::uint16_t *a0 = p.a0, *b0 = p.b0, *a1 = p.a1, *b1 = p.b1;
  std::uint8_t *luma0 = p.luma0, *luma1 = p.luma1, *uv = p.uv;
  const std::int32_t *bias0 = p.luma_bias0, *bias1 = p.luma_bias1, *dither_chroma = p.dither_chroma;
  const __m256i black_bias = _mm256_set1_epi32(k.yo >> 1);
  // After the packs each 128-bit half holds four codes of the first row's first eight pixels, four of
  // its next eight, then the same of the second row: the 32-bit pieces in row order.
  const __m256i pack_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (std::size_t x = 0; x + 16 <= n; x += 16) {
    const std::size_t i = x * 4;  // the words of the two groups start here
    const __m256i lo00 = vblend_codes_avx2(a0 + i, b0 + i, wa0, wb0);
    const __m256i hi00 = vblend_codes_avx2(a0 + i + 16, b0 + i + 16, wa0, wb0);
    const __m256i lo01 = vblend_codes_avx2(a0 + i + 32, b0 + i + 32, wa0, wb0);
    const __m256i hi01 = vblend_codes_avx2(a0 + i + 48, b0 + i + 48, wa0, wb0);
    const __m256i lo10 = vblend_codes_avx2(a1 + i, b1 + i, wa1, wb1);
    const __m256i hi10 = vblend_codes_avx2(a1 + i + 16, b1 + i + 16, wa1, wb1);
    const __m256i lo11 = vblend_codes_avx2(a1 + i + 32, b1 + i + 32, wa1, wb1);
    const __m256i hi11 = vblend_codes_avx2(a1 + i + 48, b1 + i + 48, wa1, wb1);
    const __m256i s00 = luma_sums_avx2(lo00, hi00, cl), s01 = luma_sums_avx2(lo01, hi01, cl);
    const __m256i s10 = luma_sums_avx2(lo10, hi10, cl), s11 = luma_sums_avx2(lo11, hi11, cl);
    // The four runs of eight codes narrowed together.
    const __m256i bytes = _mm256_packus_epi16(
        _mm256_packus_epi32(luma_codes_of_sums_avx2(s00, bias0 + x, black_bias, cl),
                            luma_codes_of_sums_avx2(s01, bias0 + x + 8, black_bias, cl)),
        _mm256_packus_epi32(luma_codes_of_sums_avx2(s10, bias1 + x, black_bias, cl),
                            luma_codes_of_sums_avx2(s11, bias1 + x + 8, black_bias, cl)));
    const __m256i rows = _mm256_permutevar8x32_epi32(bytes, pack_order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(luma0 + x), _mm256_castsi256_si128(rows));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(luma1 + x), _mm256_extracti128_si256(rows, 1));
    // A block's four sums added up (no sum is below zero), in the order chroma_boxes_avx2 takes.
    const __m256i blocks = _mm256_hadd_epi32(_mm256_add_epi32(s00, s10), _mm256_add_epi32(s01, s11));
    chroma_boxes_avx2(_mm256_add_epi16(lo00, lo10), _mm256_add_epi16(hi00, hi10), _mm256_add_epi16(lo01, lo11),
                      _mm256_add_epi16(hi01, hi11), _mm256_cmpgt_epi32(blocks, zero), pack_order,
                      dither_chroma + x / 2, uv + x, cc);
  }
}
#endif
#undef QB_ROW_KERNELS

const RowKernels& row_kernels() {
  static const RowKernels kernels = [] {
#if defined(QB_COMPOSE_AVX2)
    if (__builtin_cpu_supports("avx2")) {
      return RowKernels{luma_avx2_wide,           chroma_avx2_wide, hscale_source_avx2_permute,
                        vblend_scaled_avx2_groups, scaled_pair_avx2, pair_avx2_wide};
    }
#endif
    return RowKernels{luma_plain, chroma_plain, hscale_source_plain, vblend_scaled_plain, nullptr, pair_plain};
  }();
  return kernels;
}
}  // namespace

float parse_dither_amplitude(std::optional<std::string> text) {
  if (!text) return 1.0f;
  const char* begin = text->c_str();
  char* end = nullptr;
  const float v = std::strtof(begin, &end);
  if (end == begin || *end != '\0' || std::isnan(v)) return 1.0f;
  return v;
}

float dither_amplitude_from_env() {
  return parse_dither_amplitude(platform::env_var_exact("QUORBLEND_DITHER"));
}

CscConstants build_csc_constants(const CscParams& p, float dither_amplitude) {
  float kr = 0.299f, kb = 0.114f;
  if (p.matrix == 1) {
    kr = 0.2126f;
    kb = 0.0722f;
  } else if (p.matrix == 2) {
    kr = 0.2627f;
    kb = 0.0593f;
  }
  const float kg = 1.0f - kr - kb;
  const bool ten = p.hdr || p.ten_bit;
  const float m = ten ? 1023.0f : 255.0f, k = ten ? 4.0f : 1.0f;
  const float ys = p.full_range ? 1.0f : 219.0f * k / m;
  const float yo = p.full_range ? 0.0f : 16.0f * k / m;
  const float cs = p.full_range ? 1.0f : 224.0f * k / m;
  const float co = 128.0f * k / m;
  CscConstants c;
  c.y_coef = {kr * ys, kg * ys, kb * ys, yo};
  c.u_coef = {-kr * cs / (2 * (1 - kb)), -kg * cs / (2 * (1 - kb)), cs / 2, co};
  c.v_coef = {cs / 2, -kg * cs / (2 * (1 - kr)), -kb * cs / (2 * (1 - kr)), co};
  const bool white_ok = std::isfinite(p.sdr_white_nits) && p.sdr_white_nits > 0;
  c.opts = {dither_amplitude, m, white_ok ? p.sdr_white_nits / 80.0f : 1.0f, 0};
  c.m2020_r = {0.6274f, 0.3293f, 0.0433f, 0};
  c.m2020_g = {0.0691f, 0.9195f, 0.0114f, 0};
  c.m2020_b = {0.0164f, 0.0880f, 0.8956f, 0};
  return c;
}

CscParams csc_params_for(std::uint32_t csc_mode, bool hdr, float sdr_white_nits) {
  CscParams p;
  p.hdr = p.ten_bit = hdr;
  p.matrix = hdr ? 2 : ((csc_mode >> 1) >= 1 ? 1 : 0);
  p.full_range = (csc_mode & 1) != 0;
  p.sdr_white_nits = hdr ? sdr_white_nits : 80.0f;
  return p;
}

std::uint32_t even_target_side(std::uint32_t side) {
  if (side < 3) side = 2;
  return side & ~1u;
}

Placement place_image(std::uint32_t sw, std::uint32_t sh, std::uint32_t w, std::uint32_t h) {
  Placement p;
  const float fw = static_cast<float>(w) / static_cast<float>(sw);
  const float fh = static_cast<float>(h) / static_cast<float>(sh);
  float s = std::min(fw, fh);
  if (std::isnan(s)) s = fw;
  p.scale = s;
  p.scaled_width = std::round(static_cast<float>(sw) * s);
  p.scaled_height = std::round(static_cast<float>(sh) * s);
  p.x_offset = std::floor((static_cast<float>(w) - p.scaled_width) * 0.5f);
  p.y_offset = std::floor((static_cast<float>(h) - p.scaled_height) * 0.5f);
  return p;
}

std::vector<CursorLayer> cursor_layers_for(const PointerShape& shape) {
  std::vector<CursorLayer> layers;
  const std::uint32_t w = shape.width, h = shape.height;
  if (w == 0 || h == 0) return layers;
  auto byte_at = [&](std::size_t i) -> std::uint8_t { return i < shape.bytes.size() ? shape.bytes[i] : 0; };
  const std::size_t n = std::size_t{w} * h * 4;
  switch (shape.kind) {
    case PointerShapeKind::Color: {
      CursorLayer l{std::vector<std::uint8_t>(n), BlendMode::Over};
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          const std::size_t src = std::size_t{y} * shape.pitch + x * 4, dst = (std::size_t{y} * w + x) * 4;
          const unsigned a = byte_at(src + 3);
          for (int c = 0; c < 3; ++c) l.bgra[dst + c] = static_cast<std::uint8_t>((byte_at(src + c) * a + 127) / 255);
          l.bgra[dst + 3] = static_cast<std::uint8_t>(a);
        }
      }
      layers.push_back(std::move(l));
      break;
    }
    case PointerShapeKind::MaskedColor: {
      CursorLayer replace{std::vector<std::uint8_t>(n), BlendMode::Over};
      CursorLayer invert{std::vector<std::uint8_t>(n), BlendMode::Invert};
      bool any_replace = false, any_invert = false;
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          const std::size_t src = std::size_t{y} * shape.pitch + x * 4, dst = (std::size_t{y} * w + x) * 4;
          const bool inverts = byte_at(src + 3) == 0xFF;
          auto& img = inverts ? invert.bgra : replace.bgra;
          for (int c = 0; c < 3; ++c) img[dst + c] = byte_at(src + c);
          img[dst + 3] = inverts ? 0 : 0xFF;
          (inverts ? any_invert : any_replace) = true;
        }
      }
      if (any_replace) layers.push_back(std::move(replace));
      if (any_invert) layers.push_back(std::move(invert));
      break;
    }
    case PointerShapeKind::Monochrome: {
      CursorLayer and_layer{std::vector<std::uint8_t>(n), BlendMode::Multiply};
      CursorLayer xor_layer{std::vector<std::uint8_t>(n), BlendMode::Invert};
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          const std::uint8_t bit = static_cast<std::uint8_t>(1u << (7 - x % 8));
          const bool a = byte_at(std::size_t{y} * shape.pitch + x / 8) & bit;
          const bool xo = byte_at(std::size_t{y + h} * shape.pitch + x / 8) & bit;
          const std::size_t dst = (std::size_t{y} * w + x) * 4;
          std::memset(&and_layer.bgra[dst], a ? 255 : 0, 3);
          and_layer.bgra[dst + 3] = 255;
          std::memset(&xor_layer.bgra[dst], xo ? 255 : 0, 3);
          xor_layer.bgra[dst + 3] = 255;
        }
      }
      layers.push_back(std::move(and_layer));
      layers.push_back(std::move(xor_layer));
      break;
    }
  }
  return layers;
}

CpuCompositor::CpuCompositor(std::uint32_t source_width, std::uint32_t source_height, TextureFormat source_format,
                             std::uint32_t stream_width, std::uint32_t stream_height, const CscParams& csc,
                             float dither_amplitude, unsigned threads)
    : source_width_(source_width),
      source_height_(source_height),
      source_format_(source_format),
      width_(even_target_side(stream_width)),
      height_(even_target_side(stream_height)),
      place_(place_image(source_width, source_height, width_, height_)),
      csc_(csc),
      k_(build_csc_constants(csc, dither_amplitude)) {
  if (csc_.hdr) {
    canvas_f_.assign(std::size_t{width_} * height_ * 3, 0.0f);
  } else {
    canvas8_.assign(std::size_t{width_} * height_ * 4, 0);
  }
  const double m = k_.opts[1];
  for (int c = 0; c < 3; ++c) {
    yq_[c] = fixed(k_.y_coef[c] * m / 255.0);
    uq_[c] = fixed(k_.u_coef[c] * m / 255.0 / 4.0);
    vq_[c] = fixed(k_.v_coef[c] * m / 255.0 / 4.0);
  }
  yo_ = fixed(k_.y_coef[3] * m + 0.5);
  uo_ = fixed(k_.u_coef[3] * m + 0.5);
  vo_ = fixed(k_.v_coef[3] * m + 0.5);
  for (int i = 0; i < 16; ++i) dq_[i] = fixed(k_.opts[0] * (kBayer[i] / 16.0 - 0.5));

  // The scaler's taps: the sample positions of the reference's bilinear pass.
  const auto xs = static_cast<std::int64_t>(place_.x_offset), ys = static_cast<std::int64_t>(place_.y_offset);
  x0_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(xs, 0, width_));
  x1_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(place_.x_offset + place_.scaled_width), x0_, width_));
  y0_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ys, 0, height_));
  y1_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(place_.y_offset + place_.scaled_height), y0_, height_));
  struct Sample {
    std::uint32_t a, b;
    float weight;  // of the second
  };
  auto taps = [](std::int64_t from, std::uint32_t to, std::int64_t origin, float scaled, std::uint32_t source) {
    std::vector<Sample> out;
    for (std::int64_t i = from; i < to; ++i) {
      const float u = (static_cast<float>(i - origin) + 0.5f) / scaled * static_cast<float>(source) - 0.5f;
      const float f = std::floor(u);
      out.push_back({static_cast<std::uint32_t>(std::clamp<float>(f, 0, static_cast<float>(source - 1))),
                     static_cast<std::uint32_t>(std::clamp<float>(f + 1, 0, static_cast<float>(source - 1))), u - f});
    }
    return out;
  };
  if (source_width_ > 0 && source_height_ > 0 && x1_ > x0_) {
    std::vector<Sample> across = taps(x0_, x1_, xs, place_.scaled_width, source_width_);
    across.resize((across.size() + 7) / 8 * 8, across.back());
    ColumnTaps& t = x_taps_;
    for (const Sample& c : across) {
      t.a.push_back(c.a);
      t.b.push_back(c.b);
      t.weight.push_back(static_cast<std::uint8_t>(std::lround(c.weight * 255.0f)));
    }
    // The windows a group loads: 8 texels from the first one of the group's columns, or of each half
    // of them, moved back from the row's end so the load stays inside the row.
    auto span = [&](std::size_t first, std::size_t count) {
      const std::uint32_t lo = *std::min_element(t.a.begin() + first, t.a.begin() + first + count);
      const std::uint32_t hi = std::max(*std::max_element(t.a.begin() + first, t.a.begin() + first + count),
                                        *std::max_element(t.b.begin() + first, t.b.begin() + first + count));
      return hi - lo + 1;
    };
    std::uint32_t whole = 0, halves = 0;
    for (std::size_t g = 0; g * 8 < across.size(); ++g) {
      whole = std::max(whole, span(g * 8, 8));
      halves = std::max({halves, span(g * 8, 4), span(g * 8 + 4, 4)});
    }
    t.window = source_width_ < 8 ? 0 : whole <= 8 ? 8 : halves <= 8 ? 4 : 0;
    for (std::size_t g = 0; g * 8 < across.size(); ++g) {
      for (std::size_t half = 0; half < 2; ++half) {
        const std::size_t first = t.window == 4 ? g * 8 + half * 4 : g * 8;
        std::uint32_t base = *std::min_element(t.a.begin() + first, t.a.begin() + first + (t.window == 4 ? 4 : 8));
        if (t.window > 0) base = std::min(base, source_width_ - 8);
        t.base.push_back(base);
      }
      for (const auto* side : {&t.a, &t.b}) {
        for (std::size_t i = 0; i < 8; ++i) {
          const std::uint32_t base = t.base[g * 2 + (t.window == 4 && i >= 4 ? 1 : 0)];
          t.offsets.push_back(static_cast<std::int32_t>((*side)[g * 8 + i] - base));
        }
      }
      for (std::size_t slot = 0; slot < 8; ++slot) {
        const std::uint8_t wb = t.weight[g * 8 + kSlotColumn[slot]];
        for (int c = 0; c < 4; ++c) {
          t.lanes.push_back(static_cast<std::uint8_t>(255 - wb));
          t.lanes.push_back(wb);
        }
      }
    }
    // The longest run of groups that read their windows alike.
    auto alike = [&](std::size_t g, std::size_t h) {
      return std::equal(t.offsets.begin() + g * 16, t.offsets.begin() + g * 16 + 16, t.offsets.begin() + h * 16) &&
             std::equal(t.lanes.begin() + g * 64, t.lanes.begin() + g * 64 + 64, t.lanes.begin() + h * 64);
    };
    for (std::size_t g = 0; t.window == 8 && g < t.groups();) {
      std::size_t end = g + 1;
      while (end < t.groups() && alike(g, end)) ++end;
      if (end - g > t.repeat_end - t.repeat_first) {
        t.repeat_first = g;
        t.repeat_end = end;
      }
      g = end;
    }
    for (const Sample& r : taps(y0_, y1_, ys, place_.scaled_height, source_height_)) {
      y_taps_.push_back({r.a, r.b, static_cast<std::uint32_t>(std::lround(r.weight * 65536.0f))});
    }
  }
  if (!csc_.hdr) {
    const bool scaled = source_width_ != width_ || source_height_ != height_ || place_.x_offset > 0 || place_.y_offset > 0;
    const unsigned bands = band_count(std::uint64_t{width_} * height_ +
                                          (scaled ? std::uint64_t{source_width_} * source_height_ : 0),
                                      threads);
    scratch_.resize(bands);
    for (auto& sc : scratch_) {
      sc.rows.assign(std::size_t{width_} * 8, 0);
      for (auto& r : sc.hrows) r.assign(x_taps_.groups() * 32, 0);
    }
    if (bands > 1) workers_ = std::make_unique<RowWorkers>(bands - 1);
    // The dither of each of the four row phases, spelled out along the row for the vectoriser.
    for (int phase = 0; phase < 4; ++phase) {
      dither_rows_[phase].resize(width_);
      for (std::uint32_t x = 0; x < width_; ++x) dither_rows_[phase][x] = dq_[phase * 4 + (x & 3)];
      luma_bias_rows_[phase].resize(width_);
      for (std::uint32_t x = 0; x < width_; ++x) luma_bias_rows_[phase][x] = (yo_ + dither_rows_[phase][x]) >> 1;
    }
  }
}

CpuCompositor::CpuCompositor(CpuCompositor&&) noexcept = default;
CpuCompositor& CpuCompositor::operator=(CpuCompositor&&) noexcept = default;
CpuCompositor::~CpuCompositor() = default;

void CpuCompositor::update_cursor_layers(const PointerUpdate& update, std::int32_t x, std::int32_t y, bool visible) {
  if (std::holds_alternative<std::monostate>(update)) return;
  pointer_x_ = x;
  pointer_y_ = y;
  pointer_visible_ = visible;
  if (const auto* shape = std::get_if<PointerShape>(&update)) {
    cursor_width_ = shape->width;
    cursor_height_ = shape->height;
    layers_ = cursor_layers_for(*shape);
  }
}

void CpuCompositor::build_canvas(const CpuImage& image, bool reference) {
  const bool border = place_.scaled_width < static_cast<float>(width_) ||
                      place_.scaled_height < static_cast<float>(height_) || place_.x_offset > 0 || place_.y_offset > 0;
  const bool linear_source = image.format.kind == TextureFormat::Kind::Rgba16Float;
  const float z = k_.opts[2];
  // The source texel (r, g, b) in the canvas' encoding.
  auto texel = [&](std::uint32_t sx, std::uint32_t sy, float out[3]) {
    const std::uint8_t* p = image.pixels.data() + std::size_t{sy} * image.pitch;
    if (linear_source) {
      const std::uint8_t* q = p + sx * 8;
      float rgb[3];
      for (int c = 0; c < 3; ++c) rgb[c] = half_to_float(static_cast<std::uint16_t>(q[c * 2] | (q[c * 2 + 1] << 8)));
      for (int c = 0; c < 3; ++c) out[c] = csc_.hdr ? rgb[c] : srgb_oetf(rgb[c] / z);
    } else {
      const std::uint8_t* q = p + sx * 4;
      const float rgb[3] = {q[2] / 255.0f, q[1] / 255.0f, q[0] / 255.0f};
      for (int c = 0; c < 3; ++c) out[c] = csc_.hdr ? srgb_eotf(rgb[c]) * z : rgb[c];
    }
  };
  auto store = [&](std::uint32_t x, std::uint32_t y, const float rgb[3]) {
    const std::size_t i = std::size_t{y} * width_ + x;
    if (csc_.hdr) {
      for (int c = 0; c < 3; ++c) canvas_f_[i * 3 + c] = rgb[c];
    } else {
      for (int c = 0; c < 3; ++c) {
        canvas8_[i * 4 + 2 - c] = static_cast<std::uint8_t>(std::lround(std::clamp(rgb[c], 0.0f, 1.0f) * 255.0f));
      }
      canvas8_[i * 4 + 3] = 255;
    }
  };

  const bool same = !border && place_.scale == 1.0f && image.width == width_ && image.height == height_;
  direct_ = nullptr;
  scaled_ = false;
  if (!csc_.hdr && !linear_source && !reference) {
    // The conversion reads the image itself (scaled row by row as it goes when the sizes differ);
    // only the rows under the pointer go through the canvas.
    direct_ = &image;
    scaled_ = !same;
    band0_ = band1_ = 0;
    for (auto& sc : scratch_) sc.row_of_slot.fill(~0u);  // a new image: nothing scaled across yet
    if (pointer_visible_ && !layers_.empty()) {
      const float top = place_.y_offset + static_cast<float>(pointer_y_) * place_.scale;
      const float rh = std::max(1.0f, static_cast<float>(cursor_height_) * place_.scale);
      const auto y0 = std::clamp<std::int64_t>(first_covered(top), 0, height_);
      const auto y1 = std::clamp<std::int64_t>(first_covered(top + rh), 0, height_);
      band0_ = static_cast<std::uint32_t>(y0) & ~1u;
      band1_ = std::min(height_, (static_cast<std::uint32_t>(y1) + 1) & ~1u);
      for (std::uint32_t y = band0_; y < band1_; ++y) {
        std::uint8_t* row = canvas8_.data() + std::size_t{y} * width_ * 4;
        if (scaled_) {
          scaled_row(y, row, scratch_[0]);
        } else {
          std::memcpy(row, image.pixels.data() + std::size_t{y} * image.pitch, std::size_t{width_} * 4);
        }
      }
    }
    return;
  }
  if (border) {
    std::fill(canvas8_.begin(), canvas8_.end(), 0);
    for (std::size_t i = 3; i < canvas8_.size(); i += 4) canvas8_[i] = 255;
    std::fill(canvas_f_.begin(), canvas_f_.end(), 0.0f);
  }
  // Bilinear sampling with clamped edges, as the sampler of the GPU pass.
  const auto x0 = static_cast<std::int64_t>(place_.x_offset), y0 = static_cast<std::int64_t>(place_.y_offset);
  const auto x1 = static_cast<std::int64_t>(place_.x_offset + place_.scaled_width);
  const auto y1 = static_cast<std::int64_t>(place_.y_offset + place_.scaled_height);
  for (std::int64_t y = std::max<std::int64_t>(0, y0); y < std::min<std::int64_t>(height_, y1); ++y) {
    const float v = (static_cast<float>(y - y0) + 0.5f) / place_.scaled_height * image.height - 0.5f;
    const float fy = std::floor(v);
    const float wy = v - fy;
    const auto ya = static_cast<std::uint32_t>(std::clamp<float>(fy, 0, image.height - 1));
    const auto yb = static_cast<std::uint32_t>(std::clamp<float>(fy + 1, 0, image.height - 1));
    for (std::int64_t x = std::max<std::int64_t>(0, x0); x < std::min<std::int64_t>(width_, x1); ++x) {
      const float u = (static_cast<float>(x - x0) + 0.5f) / place_.scaled_width * image.width - 0.5f;
      const float fx = std::floor(u);
      const float wx = u - fx;
      const auto xa = static_cast<std::uint32_t>(std::clamp<float>(fx, 0, image.width - 1));
      const auto xb = static_cast<std::uint32_t>(std::clamp<float>(fx + 1, 0, image.width - 1));
      float a[3], b[3], c[3], d[3], out[3];
      texel(xa, ya, a);
      texel(xb, ya, b);
      texel(xa, yb, c);
      texel(xb, yb, d);
      for (int k = 0; k < 3; ++k) {
        out[k] = (a[k] * (1 - wx) + b[k] * wx) * (1 - wy) + (c[k] * (1 - wx) + d[k] * wx) * wy;
      }
      store(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), out);
    }
  }
}

void CpuCompositor::scaled_row(std::uint32_t y, std::uint8_t* out, Scratch& scratch) const {
  // Black around the placed image, as the reference's border.
  if (y < y0_ || y >= y1_ || x_taps_.groups() == 0) {
    for (std::uint32_t x = 0; x < width_; ++x) std::memcpy(out + std::size_t{x} * 4, "\0\0\0\xff", 4);
    return;
  }
  for (std::uint32_t x = 0; x < x0_; ++x) std::memcpy(out + std::size_t{x} * 4, "\0\0\0\xff", 4);
  for (std::uint32_t x = x1_; x < width_; ++x) std::memcpy(out + std::size_t{x} * 4, "\0\0\0\xff", 4);
  const Tap& ty = y_taps_[y - y0_];
  const std::uint32_t need[2] = {ty.a, ty.b};
  const std::uint16_t* rows[2];
  across_rows(scratch, need, 2, rows);
  row_kernels().vblend_scaled(rows[0], rows[1], out + std::size_t{x0_} * 4, x1_ - x0_, ty.weight);
}

// Neighbouring rows share their source rows, so each source row is scaled across once (kept for the
// rows after it) and a canvas row is the vertical blend of two of them.
void CpuCompositor::across_rows(Scratch& scratch, const std::uint32_t* need, std::size_t count,
                                const std::uint16_t** rows) const {
  const ColumnTaps& xt = x_taps_;
  const AcrossTaps across{xt.a.data(),       xt.b.data(),     xt.weight.data(), xt.base.data(),
                          xt.offsets.data(), xt.lanes.data(), xt.groups(),      xt.window,
                          xt.repeat_first,   xt.repeat_end};
  const RowKernels& k = row_kernels();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t source_y = need[i];
    std::size_t slot = 0;
    while (slot < scratch.row_of_slot.size() && scratch.row_of_slot[slot] != source_y) ++slot;
    if (slot == scratch.row_of_slot.size()) {
      // Over an empty slot, else the lowest row not needed now: the rows go down the picture.
      slot = scratch.row_of_slot.size();
      for (std::size_t s = 0; s < scratch.row_of_slot.size(); ++s) {
        const std::uint32_t held = scratch.row_of_slot[s];
        if (std::find(need, need + count, held) != need + count) continue;
        if (slot == scratch.row_of_slot.size() || held == ~0u ||
            (scratch.row_of_slot[slot] != ~0u && held < scratch.row_of_slot[slot])) {
          slot = s;
        }
      }
      const std::uint8_t* row = direct_->pixels.data() + std::size_t{source_y} * direct_->pitch;
      k.hscale_source(row, source_y + 1 < source_height_ ? row + direct_->pitch : nullptr, across,
                      scratch.hrows[slot].data());
      scratch.row_of_slot[slot] = source_y;
    }
    rows[i] = scratch.hrows[slot].data();
  }
}

void CpuCompositor::draw_cursor_layers() {
  if (!pointer_visible_ || layers_.empty()) return;
  const float s = place_.scale;
  const float left = place_.x_offset + static_cast<float>(pointer_x_) * s;
  const float top = place_.y_offset + static_cast<float>(pointer_y_) * s;
  float rw = static_cast<float>(cursor_width_) * s, rh = static_cast<float>(cursor_height_) * s;
  if (rw < 1) rw = 1;
  if (rh < 1) rh = 1;
  const float z = k_.opts[2];
  const auto px0 = first_covered(left), py0 = first_covered(top);
  const auto px1 = first_covered(left + rw), py1 = first_covered(top + rh);
  for (const auto& layer : layers_) {
    for (std::int64_t y = std::max<std::int64_t>(0, py0); y < std::min<std::int64_t>(height_, py1); ++y) {
      const auto ty = std::min<std::uint32_t>(
          cursor_height_ - 1,
          static_cast<std::uint32_t>((static_cast<float>(y) + 0.5f - top) / rh * cursor_height_ + kTexelTieBias));
      for (std::int64_t x = std::max<std::int64_t>(0, px0); x < std::min<std::int64_t>(width_, px1); ++x) {
        const auto tx = std::min<std::uint32_t>(
            cursor_width_ - 1,
            static_cast<std::uint32_t>((static_cast<float>(x) + 0.5f - left) / rw * cursor_width_ + kTexelTieBias));
        const std::uint8_t* t = layer.bgra.data() + (std::size_t{ty} * cursor_width_ + tx) * 4;
        const float a = t[3] / 255.0f;
        float src[3] = {t[2] / 255.0f, t[1] / 255.0f, t[0] / 255.0f};
        // On the linear canvas only a colour is a light: the AND mask scales the screen by 0 or 1 as it
        // is, and an invert layer's values say how much of each channel turns over.
        if (csc_.hdr && layer.mode == BlendMode::Over) {
          for (auto& c : src) c = a > 0 ? srgb_eotf(c / a) * z * a : 0.0f;
        }
        const std::size_t i = static_cast<std::size_t>(y) * width_ + static_cast<std::size_t>(x);
        for (int c = 0; c < 3; ++c) {
          float dst = csc_.hdr ? canvas_f_[i * 3 + c] : canvas8_[i * 4 + 2 - c] / 255.0f;
          switch (layer.mode) {
            case BlendMode::Over: dst = src[c] + dst * (1 - a); break;
            case BlendMode::Multiply: dst = dst * src[c]; break;
            case BlendMode::Invert:
              if (csc_.hdr) {
                dst = invert_linear(dst, src[c], z);
              } else {
                dst = src[c] * (1 - dst) + dst * (1 - src[c]);
              }
              break;
          }
          if (csc_.hdr) {
            canvas_f_[i * 3 + c] = dst;
          } else {
            canvas8_[i * 4 + 2 - c] = static_cast<std::uint8_t>(std::lround(std::clamp(dst, 0.0f, 1.0f) * 255.0f));
          }
        }
      }
    }
  }
  cursor_draws_++;
}

void CpuCompositor::convert(YuvTarget t, bool reference) {
  const std::uint32_t w = width_, h = height_;
  const float amp = k_.opts[0], m = k_.opts[1];
  auto dither = [&](float r, float g, float b, std::uint32_t x, std::uint32_t y) -> float {
    if (amp == 0 || (r == 0 && g == 0 && b == 0)) return 0.0f;
    return amp * (kBayer[(y & 3) * 4 + (x & 3)] / 16.0f - 0.5f) / m;
  };
  auto quantize = [&](float v) { return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * m)); };
  const std::size_t luma = std::size_t{w} * h;

  if (csc_.hdr) {
    std::vector<float> pq(luma * 3);
    for (std::size_t i = 0; i < luma; ++i) {
      const float* l = &canvas_f_[i * 3];
      pq[i * 3 + 0] = pq_oetf(dot3(k_.m2020_r, l[0], l[1], l[2]) * 80.0f / 10000.0f);
      pq[i * 3 + 1] = pq_oetf(dot3(k_.m2020_g, l[0], l[1], l[2]) * 80.0f / 10000.0f);
      pq[i * 3 + 2] = pq_oetf(dot3(k_.m2020_b, l[0], l[1], l[2]) * 80.0f / 10000.0f);
    }
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const float* p = &pq[(std::size_t{y} * w + x) * 3];
        put_sample(t, std::size_t{y} * w + x, quantize(dot3(k_.y_coef, p[0], p[1], p[2]) + k_.y_coef[3] + dither(p[0], p[1], p[2], x, y)));
      }
    }
    for (std::uint32_t cy = 0; cy < h / 2; ++cy) {
      for (std::uint32_t cx = 0; cx < w / 2; ++cx) {
        float u = 0, v = 0, sum[3] = {0, 0, 0};
        for (std::uint32_t dy = 0; dy < 2; ++dy) {
          for (std::uint32_t dx = 0; dx < 2; ++dx) {
            const float* p = &pq[(std::size_t{cy * 2 + dy} * w + cx * 2 + dx) * 3];
            u += dot3(k_.u_coef, p[0], p[1], p[2]);
            v += dot3(k_.v_coef, p[0], p[1], p[2]);
            for (int c = 0; c < 3; ++c) sum[c] += p[c];
          }
        }
        const float d = dither(sum[0], sum[1], sum[2], cx, cy);
        const std::size_t i = luma + (std::size_t{cy} * (w / 2) + cx) * 2;
        put_sample(t, i, quantize(u * 0.25f + k_.u_coef[3] + d));
        put_sample(t, i + 1, quantize(v * 0.25f + k_.v_coef[3] + d));
      }
    }
    return;
  }

  const std::uint8_t* c8 = canvas8_.data();
  if (!reference && !t.ten_bit) {
    const std::uint32_t pairs = h / 2;
    const auto bands = static_cast<unsigned>(std::min<std::size_t>(scratch_.size(), std::max<std::uint32_t>(pairs, 1)));
    auto band = [&](unsigned b) {
      convert_rows_fast(t, static_cast<std::uint32_t>(std::uint64_t{pairs} * b / bands),
                        static_cast<std::uint32_t>(std::uint64_t{pairs} * (b + 1) / bands), scratch_[b]);
    };
    if (bands > 1 && workers_) {
      workers_->run(bands, band);
    } else {
      band(0);
    }
    return;
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = c8 + (std::size_t{y} * w + x) * 4;
      const float r = p[2] / 255.0f, g = p[1] / 255.0f, b = p[0] / 255.0f;
      put_sample(t, std::size_t{y} * w + x, quantize(dot3(k_.y_coef, r, g, b) + k_.y_coef[3] + dither(r, g, b, x, y)));
    }
  }
  for (std::uint32_t cy = 0; cy < h / 2; ++cy) {
    for (std::uint32_t cx = 0; cx < w / 2; ++cx) {
      float rgb[3] = {0, 0, 0};
      for (std::uint32_t dy = 0; dy < 2; ++dy) {
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          const std::uint8_t* p = c8 + (std::size_t{cy * 2 + dy} * w + cx * 2 + dx) * 4;
          for (int c = 0; c < 3; ++c) rgb[c] += p[2 - c] / 255.0f * 0.25f;
        }
      }
      const float d = dither(rgb[0], rgb[1], rgb[2], cx, cy);
      const std::size_t i = luma + (std::size_t{cy} * (w / 2) + cx) * 2;
      put_sample(t, i, quantize(dot3(k_.u_coef, rgb[0], rgb[1], rgb[2]) + k_.u_coef[3] + d));
      put_sample(t, i + 1, quantize(dot3(k_.v_coef, rgb[0], rgb[1], rgb[2]) + k_.v_coef[3] + d));
    }
  }
}

void CpuCompositor::convert_rows_fast(YuvTarget t, std::uint32_t first_pair, std::uint32_t end_pair, Scratch& scratch) {
  const std::uint32_t w = width_, h = height_;
  const std::size_t luma = std::size_t{w} * h;
  const std::uint8_t* c8 = canvas8_.data();
  auto row_of = [&](std::uint32_t y, std::uint8_t* buffer) -> const std::uint8_t* {
    if (direct_ && (y < band0_ || y >= band1_)) {
      if (!scaled_) return direct_->pixels.data() + std::size_t{y} * direct_->pitch;
      scaled_row(y, buffer, scratch);
      return buffer;
    }
    return c8 + std::size_t{y} * w * 4;
  };
  const FastCoefs k{yq_[0], yq_[1], yq_[2], yo_, uq_[0], uq_[1], uq_[2], uo_,
                    vq_[0], vq_[1], vq_[2], vo_, static_cast<std::int32_t>(k_.opts[1])};
  const RowKernels& kernels = row_kernels();
  // A pair of scaled rows across the whole stream goes straight from the scaler into the conversion.
  const bool straight = direct_ && scaled_ && kernels.scaled_pair && x0_ == 0 && x1_ == w && wide_fits(k) &&
                        k.yr > 0 && k.yg > 0 && k.yb > 0;
  const std::size_t wide = w / 16 * 16;
  auto straight_pair = [&](std::uint32_t cy, std::uint8_t* uv) {
    const Tap& t0 = y_taps_[cy * 2 - y0_];
    const Tap& t1 = y_taps_[cy * 2 + 1 - y0_];
    const std::uint32_t need[4] = {t0.a, t0.b, t1.a, t1.b};
    const std::uint16_t* rows[4];
    across_rows(scratch, need, 4, rows);
    std::uint8_t* luma0 = t.bytes.data() + std::size_t{cy * 2} * w;
    std::uint8_t* luma1 = luma0 + w;
    const std::int32_t* d0 = dither_rows_[(cy * 2) & 3].data();
    const std::int32_t* d1 = dither_rows_[(cy * 2 + 1) & 3].data();
    const std::int32_t* dc = dither_rows_[cy & 3].data();
    kernels.scaled_pair({rows[0], rows[1], rows[2], rows[3], t0.weight, t1.weight, luma0, luma1, uv,
                         luma_bias_rows_[(cy * 2) & 3].data(), luma_bias_rows_[(cy * 2 + 1) & 3].data(), dc},
                        wide, k);
    if (wide == w) return;
    // The last pixels through bytes (the rows' words are laid out in groups of eight from the start).
    std::uint8_t* b0 = scratch.rows.data();
    std::uint8_t* b1 = b0 + std::size_t{w} * 4;
    const std::size_t words = wide / 8 * 32, rest = w - wide;
    kernels.vblend_scaled(rows[0] + words, rows[1] + words, b0, rest, t0.weight);
    kernels.vblend_scaled(rows[2] + words, rows[3] + words, b1, rest, t1.weight);
    kernels.luma(b0, luma0 + wide, static_cast<std::uint32_t>(rest), k, d0 + wide);
    kernels.luma(b1, luma1 + wide, static_cast<std::uint32_t>(rest), k, d1 + wide);
    kernels.chroma(b0, b1, uv + wide, static_cast<std::uint32_t>(rest / 2), k, dc + wide / 2);
  };
  // Two luma rows and their chroma row together, so each source row is read from memory once.
  std::uint8_t* uv = t.bytes.data() + luma + std::size_t{first_pair} * w;
  for (std::uint32_t cy = first_pair; cy < end_pair; ++cy) {
    const std::uint32_t y = cy * 2;
    if (straight && y >= y0_ && y + 1 < y1_ && (y + 1 < band0_ || y >= band1_)) {
      straight_pair(cy, uv);
      uv += w;
      continue;
    }
    std::uint8_t* luma0 = t.bytes.data() + std::size_t{cy * 2} * w;
    // The image's next two rows, when the next pair reads them straight from it.
    const bool next_direct = direct_ && !scaled_ && cy + 1 < end_pair && y + 3 < h && (y + 3 < band0_ || y + 2 >= band1_);
    const std::uint8_t* next0 = next_direct ? direct_->pixels.data() + std::size_t{y + 2} * direct_->pitch : nullptr;
    const std::uint8_t* next1 = next_direct ? next0 + direct_->pitch : nullptr;
    kernels.pair({row_of(cy * 2, scratch.rows.data()), row_of(cy * 2 + 1, scratch.rows.data() + std::size_t{w} * 4),
                  luma0, luma0 + w, uv, dither_rows_[(cy * 2) & 3].data(), dither_rows_[(cy * 2 + 1) & 3].data(),
                  dither_rows_[cy & 3].data(), next0, next1},
                 w, k);
    uv += w;
  }
}

namespace {
std::expected<void, CaptureError> check(const CpuImage& image, std::uint32_t sw, std::uint32_t sh, const YuvTarget& t,
                                        std::uint32_t w, std::uint32_t h, bool hdr) {
  const std::size_t sample = t.ten_bit ? 2 : 1;
  const std::size_t bpp = image.format.kind == TextureFormat::Kind::Rgba16Float ? 8 : 4;
  const bool image_ok = image.width == sw && image.height == sh && image.pitch >= sw * bpp &&
                        image.pixels.size() >= std::size_t{image.pitch} * sh &&
                        (image.format.kind == TextureFormat::Kind::Bgra8 ||
                         image.format.kind == TextureFormat::Kind::Rgba16Float);
  const bool target_ok = t.width == w && t.height == h && t.ten_bit == hdr &&
                         t.bytes.size() >= std::size_t{w} * h * 3 / 2 * sample;
  if (!image_ok || !target_ok) return std::unexpected(CaptureError{CaptureErrorKind::Unsupported});
  return {};
}
}  // namespace

std::expected<void, CaptureError> CpuCompositor::compose_frame(const CpuImage& image, YuvTarget target) {
  if (auto ok = check(image, source_width_, source_height_, target, width_, height_, csc_.hdr); !ok) return ok;
  build_canvas(image, false);
  draw_cursor_layers();
  convert(target, false);
  return {};
}

std::expected<void, CaptureError> CpuCompositor::compose_frame_reference(const CpuImage& image, YuvTarget target) {
  if (auto ok = check(image, source_width_, source_height_, target, width_, height_, csc_.hdr); !ok) return ok;
  build_canvas(image, true);
  draw_cursor_layers();
  convert(target, true);
  return {};
}

}  // namespace quorblend::capture
